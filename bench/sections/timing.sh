# shellcheck shell=bash
# timing, bcrypt: failed logins for unknown and real names alike, and the server's bcrypt
# against the system's.
# Sourced by bench/run, which defines the options and globals used here.

# Seconds one failed login of the cost-14 server takes, for the given body.
login_seconds() {
  curl -s -o /dev/null -w '%{time_total}' --max-time 60 -X POST \
    -H 'Content-Type: application/json' --data "$1" \
    "http://127.0.0.1:${SERVER_PORT[slow]}/api/v1/login" || true
}

# A login for a name nobody has must take as long as a wrong password for a real user, or the
# timing tells which names exist; and the server's bcrypt must hash as fast as the system's C
# implementation it replaced.
section_timing() {
  local i unknown=() wrong=() u w
  for ((i = 0; i < timing_logins; ++i)); do
    # Alternating, so that the machine's load drifts over both alike.
    unknown+=("$(login_seconds "{\"username\":\"nobody_${RUN_ID}_$i\",\"password\":\"x\"}")")
    wrong+=("$(login_seconds "{\"username\":\"$SLOW_USER\",\"password\":\"wrong$i\"}")")
  done
  u="$(median "${unknown[@]}")"
  w="$(median "${wrong[@]}")"
  if ! awk "BEGIN { exit !($u > 0 && $w > 0) }"; then
    record_error timing ">= 0.9" "failed logins did not answer"
  else
    # The shorter over the longer: 1 when the two paths cannot be told apart.
    record timing "$(calc "($u < $w ? $u : $w) / ($u > $w ? $u : $w)")" ">=" 0.9 \
      "unknown user: $(ms "$(calc "$u * 1000000")") (median of $timing_logins)" \
      "wrong password: $(ms "$(calc "$w * 1000000")")"
  fi
  local out
  out="$("$BUILD_DIR/bench/murvale_bcrypt_time" --cost 14 --runs "$timing_logins" --compare)" || {
    record_error bcrypt ">= 0.95" "murvale_bcrypt_time failed"
    return 0
  }
  record bcrypt "$(field "$out" ratio)" ">=" 0.95 \
    "server's bcrypt, cost 14: $(field "$out" seconds) s" \
    "system's C implementation: $(field "$out" reference) s"
}
