# shellcheck shell=bash
# floor: the HTTP layer alone (a 405 from the router) against nginx answering 204.
# Sourced by bench/run, which defines the options and globals used here.

floor_server() {
  local line
  line="$(wrk_run plain.lua "http://127.0.0.1:${SERVER_PORT[main]}/api/v1/signup" \
    "$connections" "$threads" "$duration" all-errors)" || return 1
  printf '%s %s\n' "$(field "$line" rps)" "$line"
}

floor_nginx() {
  local line
  line="$(wrk_run plain.lua "http://127.0.0.1:$NGINX_PORT/" "$connections" "$threads" \
    "$duration" ok)" || return 1
  field "$line" rps
}

section_floor() {
  local target=">= 0.8" code
  code="$(status_of "http://127.0.0.1:${SERVER_PORT[main]}/api/v1/signup")"
  [[ "$code" == 405 ]] || {
    record_error floor "$target" "GET /api/v1/signup answers $code, not 405"
    return 0
  }
  [[ -n "$NGINX_PID" ]] || start_nginx || {
    record_error floor "$target" "nginx did not start"
    return 0
  }
  wrk_run plain.lua "http://127.0.0.1:${SERVER_PORT[main]}/api/v1/signup" "$connections" \
    "$threads" "$warmup" any >/dev/null || true
  wrk_run plain.lua "http://127.0.0.1:$NGINX_PORT/" "$connections" "$threads" "$warmup" any \
    >/dev/null || true
  if paired floor floor_server floor_nginx; then
    record floor "$P_RATIO" ">=" 0.8 "GET /api/v1/signup (405): $(k "$P_SERVER") req/s" \
      "nginx return 204 ($IO workers): $(k "$P_REFERENCE") req/s"
  else
    record_error floor "$target" "$(last_problem)"
  fi
}
