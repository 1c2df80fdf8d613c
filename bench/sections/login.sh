# shellcheck shell=bash
# login, login-cpu: the cost-14 login rate against what the cores can hash.
# Sourced by bench/run, which defines the options and globals used here.

# What the machine hashes per second with every core at it, at this moment (others' load
# included): one hash on each of CORES threads.
parallel_bcrypt_rate() {
  local out
  out="$("$BUILD_DIR/bench/murvale_bcrypt_time" --cost 14 --runs 1 --threads "$CORES")" || return 1
  field "$out" rate
}

section_login() {
  local target=">= 0.9" code
  code="$(status_of "http://127.0.0.1:${SERVER_PORT[slow]}/api/v1/login" -X POST \
    -H 'Content-Type: application/json' \
    --data "{\"username\":\"$SLOW_USER\",\"password\":\"$PASSWORD\"}")"
  [[ "$code" == 200 ]] || {
    record_error login "$target" "POST /api/v1/login answers $code, not 200"
    return 0
  }
  time_bcrypt || {
    record_error login "$target" "murvale_bcrypt_time failed"
    return 0
  }
  # Twice as many connections as hashing slots keeps every slot busy; each connection makes
  # login_waves/2 logins, so the run is login_waves full rounds of CORES hashes.
  local c=$((2 * CORES)) quota=$(((login_waves + 1) / 2)) seconds line
  # wrk runs for the whole duration even when every thread has stopped, so it is kept short:
  # half again the ideal time, plus a margin.
  seconds="$(awk "BEGIN { printf \"%d\", $BCRYPT_SECONDS * $login_waves * 1.5 + 3 }")"
  line="$(MURVALE_USERNAME="$SLOW_USER" MURVALE_PASSWORD="$PASSWORD" MURVALE_LOGIN_QUOTA="$quota" \
    wrk_run login.lua "http://127.0.0.1:${SERVER_PORT[slow]}/api/v1/login" "$c" "$c" \
    "$seconds" ok --timeout 120s)" || {
    record_error login "$target" "$(last_problem)"
    return 0
  }
  local completed ok rate expected
  completed="$(field "$line" completed)"
  ok="$(field "$line" ok)"
  rate="$(field "$line" rate)"
  if ((completed == 0 || ok != completed)); then
    record_error login "$target" "$ok of $completed logins succeeded"
    return 0
  fi
  if ((completed < c * quota)); then
    # The rate over the answers that came is still the rate; the run was just cut short.
    murvale_log "login: $completed of $((c * quota)) logins answered within ${seconds}s"
  fi
  expected="$(ratio "$CORES" "$BCRYPT_SECONDS")"
  record login "$(ratio "$rate" "$expected")" ">=" 0.9 \
    "POST /api/v1/login, cost 14: $(awk "BEGIN { printf \"%.2f\", $rate }") logins/s" \
    "$CORES cores / $(awk "BEGIN { printf \"%.3f\", $BCRYPT_SECONDS }") s: $(awk \
      "BEGIN { printf \"%.2f\", $expected }")/s"
  # Whether the cores were there to be had: the server's rate against bare hashing on every
  # core, measured right after.
  local parallel
  if parallel="$(parallel_bcrypt_rate)"; then
    record_info login-cpu "$(ratio "$rate" "$parallel")" \
      "login rate: $(awk "BEGIN { printf \"%.2f\", $rate }")/s" \
      "bare bcrypt on $CORES threads: $(awk "BEGIN { printf \"%.2f\", $parallel }")/s"
  fi
}
