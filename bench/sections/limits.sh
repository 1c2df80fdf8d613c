# shellcheck shell=bash
# limits: the check with the rate limits on against a twin with them off.
# Sourced by bench/run, which defines the options and globals used here.

# The check with the rate limits on, at a session rate no client reaches here, so that every
# request pays for the look-up and none is refused.
limits_server() {
  local line
  line="$(MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua \
    "http://127.0.0.1:${SERVER_PORT[limited]}/api/v1/auth/check" "$connections" "$threads" \
    "$duration" ok)" || return 1
  printf '%s %s\n' "$(field "$line" rps)" "$line"
}

# The same on a twin started with it, limits off: both fresh, so only the limits differ.
limits_off() {
  local line
  line="$(MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua \
    "http://127.0.0.1:${SERVER_PORT[unlimited]}/api/v1/auth/check" "$connections" "$threads" \
    "$duration" ok)" || return 1
  field "$line" rps
}

section_limits() {
  local target=">= 0.97" code name
  if ! start_server limited "$MAIN_DB" 4 RATE_LIMITS=on \
    RATE_LIMIT_SESSION=1000000000/1s,1000000000 || ! start_server unlimited "$MAIN_DB" 4; then
    record_error limits "$target" "the servers with and without limits did not start"
    stop_server limited
    return 0
  fi
  code="$(status_of "http://127.0.0.1:${SERVER_PORT[limited]}/api/v1/auth/check" \
    -b "session_token=$MAIN_COOKIE")"
  if [[ "$code" != 200 ]]; then
    record_error limits "$target" "GET /api/v1/auth/check answers $code, not 200"
  else
    for name in limited unlimited; do
      MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua \
        "http://127.0.0.1:${SERVER_PORT[$name]}/api/v1/auth/check" "$connections" "$threads" \
        "$warmup" any >/dev/null || true
    done
    if paired limits limits_server limits_off; then
      record limits "$P_RATIO" ">=" 0.97 "check, limits on: $(k "$P_SERVER") req/s" \
        "limits off (RATE_LIMITS=off): $(k "$P_REFERENCE") req/s"
    else
      record_error limits "$target" "$(last_problem)"
    fi
  fi
  stop_server limited
  stop_server unlimited
}
