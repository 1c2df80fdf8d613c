# shellcheck shell=bash
# check, check-composed, check-cpu, check-pgcpu: the session check against pgbench of its
# look-up, and against the composed limit of nginx and that look-up.
# Sourced by bench/run, which defines the options and globals used here.

check_server() {
  local line
  line="$(MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua \
    "http://127.0.0.1:${SERVER_PORT[main]}/api/v1/auth/check" "$connections" "$threads" \
    "$duration" ok)" || return 1
  printf '%s %s\n' "$(field "$line" rps)" "$line"
}
check_server_costed() { costed main check_server; }

check_pgbench() {
  pgbench_run check.sql "$connections" "$threads" "$duration" "$MAIN_DB" -D "sid=$MAIN_SID"
}
check_pgbench_costed() { PGBENCH_COSTS=1 check_pgbench; }

section_check() {
  local target=">= 0.9" code
  code="$(status_of "http://127.0.0.1:${SERVER_PORT[main]}/api/v1/auth/check" \
    -b "session_token=$MAIN_COOKIE")"
  [[ "$code" == 200 ]] || {
    record_error check "$target" "GET /api/v1/auth/check answers $code, not 200"
    return 0
  }
  MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua \
    "http://127.0.0.1:${SERVER_PORT[main]}/api/v1/auth/check" "$connections" "$threads" \
    "$warmup" any >/dev/null || true
  pgbench_run check.sql "$connections" "$threads" "$warmup" "$MAIN_DB" -D "sid=$MAIN_SID" \
    >/dev/null || true
  composed_reference check 0.7
  if paired check check_server_costed check_pgbench_costed "$HTTP_FN"; then
    record check "$P_RATIO" ">=" 0.9 "GET /api/v1/auth/check: $(k "$P_SERVER") req/s" \
      "pgbench session look-up: $(k "$P_REFERENCE") tps"
    record_composed check 0.7
    record_costs check
  else
    record_error check "$target" "$(last_problem)"
  fi
}
