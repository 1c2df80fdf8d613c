# shellcheck shell=bash
# isolation: the check's p99 during many concurrent cost-14 logins against alone.
# Sourced by bench/run, which defines the options and globals used here.

section_isolation() {
  local target="<= 3" url="http://127.0.0.1:${SERVER_PORT[slow]}/api/v1/auth/check" code
  code="$(status_of "$url" -b "session_token=$MAIN_COOKIE")"
  [[ "$code" == 200 ]] || {
    record_error isolation "$target" "GET /api/v1/auth/check answers $code, not 200"
    return 0
  }
  [[ -n "$BCRYPT_SECONDS" ]] || time_bcrypt || {
    record_error isolation "$target" "murvale_bcrypt_time failed"
    return 0
  }
  local c=4 t=1 logins=$((4 * CORES)) r line alone during load_pid load_out
  local alones=() durings=() ratios=()
  MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua "$url" "$c" "$t" "$warmup" any >/dev/null ||
    true
  # Every login a round starts is hashed before the next round's quiet measurement begins.
  local settle
  settle="$(awk "BEGIN { printf \"%d\", $BCRYPT_SECONDS * 4 + 2 }")"
  for ((r = 1; r <= rounds; r++)); do
    line="$(MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua "$url" "$c" "$t" "$duration" \
      ok --timeout 60s)" || {
      record_error isolation "$target" "$(last_problem)"
      return 0
    }
    alone="$(field "$line" p99_us)"
    load_out="$RUN_DIR/isolation-logins.out"
    MURVALE_USERNAME="$SLOW_USER" MURVALE_PASSWORD="$PASSWORD" timeout $((duration + 60)) \
      wrk -t 4 -c "$logins" -d "$((duration + 2))s" --timeout 120s -s "$BENCH_DIR/wrk/login.lua" \
      "http://127.0.0.1:${SERVER_PORT[slow]}/api/v1/login" >"$load_out" 2>&1 &
    load_pid=$!
    STARTED_PIDS+=("$load_pid")
    # The hashing slots fill as soon as the logins arrive; a second lets them.
    sleep 1
    line="$(MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua "$url" "$c" "$t" "$duration" \
      ok --timeout 60s)" || {
      stop_pid "$load_pid"
      record_error isolation "$target" "$(last_problem) (during logins)"
      return 0
    }
    during="$(field "$line" p99_us)"
    wait "$load_pid" 2>/dev/null || true
    stop_pid "$load_pid"
    alones+=("$alone")
    durings+=("$during")
    ratios+=("$(ratio "$during" "$alone")")
    murvale_log "isolation round $r: check p99 $alone us alone, $during us during $logins logins"
    ((r == rounds)) || sleep "$settle"
  done
  record isolation "$(median "${ratios[@]}")" "<=" 3 \
    "check p99 during $logins logins: $(ms "$(median "${durings[@]}")")" \
    "alone: $(ms "$(median "${alones[@]}")") ($c connections)"
}
