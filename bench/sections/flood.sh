# shellcheck shell=bash
# flood, flood-quiet: real logins during a flood of wrong-password logins.
# Sourced by bench/run, which defines the options and globals used here.

# Real logins while 200 clients on other addresses flood the login with wrong passwords, on a
# cost-14 server with the default limits and hashing queue.
section_flood() {
  local target="<= 3" users=() i out p50 quiet pids=()
  [[ -n "$BCRYPT_SECONDS" ]] || time_bcrypt || {
    record_error flood "$target" "murvale_bcrypt_time failed"
    return 0
  }
  # Through the cost-14 server without limits, so that their hashes cost what a real user's do.
  for ((i = 0; i < 11; i++)); do
    users+=("bench_real_${RUN_ID}_$i")
    signup "${SERVER_PORT[slow]}" "${users[$i]}" "$PASSWORD" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do
    wait "$i" || {
      record_error flood "$target" "could not sign the real users up"
      return 0
    }
  done
  start_server guarded "$MAIN_DB" 14 RATE_LIMITS=on || {
    record_error flood "$target" "the server with the default limits did not start"
    return 0
  }
  out="$(timeout 600 "$BUILD_DIR/bench/murvale_login_flood" --port "${SERVER_PORT[guarded]}" \
    --password "$PASSWORD" --users "$(IFS=,; echo "${users[*]}")" --clients 200 \
    2>"$RUN_DIR/flood.err")" || {
    murvale_log "flood: $(tr '\n' ' ' <<<"$out")"
    record_error flood "$target" "murvale_login_flood failed: $(tail -n 1 "$RUN_DIR/flood.err")"
    stop_server guarded
    return 0
  }
  stop_server guarded
  murvale_log "flood: $(tr '\n' ' ' <<<"$out")"
  p50="$(sed -n 's/^real .*p50_ms=\([0-9.]*\).*/\1/p' <<<"$out")"
  quiet="$(sed -n 's/^quiet .*p50_ms=\([0-9.]*\).*/\1/p' <<<"$out")"
  record flood "$(calc "$p50 / 1000 / $BCRYPT_SECONDS")" "<=" 3 \
    "p50 of ${#users[@]} real logins during a flood of 200: $p50 ms" \
    "one cost-14 hash on one core: $(awk "BEGIN { printf \"%.0f ms\", $BCRYPT_SECONDS * 1000 }")"
  # The hashing threads take only the CPU nobody else wants: on a busy machine one hash takes
  # longer than on a free core, flood or not. This row tells the two apart.
  record_info flood-quiet "$(ratio "$p50" "$quiet")" "flood p50: $p50 ms" \
    "the same logins just before the flood: $quiet ms"
}
