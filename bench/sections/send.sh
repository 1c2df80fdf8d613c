# shellcheck shell=bash
# send, send-composed, send-cpu, send-pgcpu, send-wal, send-sql: a message sent against pgbench
# of the look-up and the insert transaction, and against the composed limit.
# Sourced by bench/run, which defines the options and globals used here.

send_server() {
  local line
  line="$(MURVALE_COOKIE="$MAIN_COOKIE" MURVALE_DATA="$DATA_TEXT" MURVALE_KEY="$KEY_TEXT" \
    MURVALE_KEY_A=bench-send-a MURVALE_KEY_B=bench-send-b wrk_run send.lua \
    "http://127.0.0.1:${SERVER_PORT[main]}/api/v1/auth/message" "$connections" "$threads" \
    "${1:-$duration}" ok)" || return 1
  printf '%s %s\n' "$(field "$line" rps)" "$line"
}
send_server_costed() { costed main send_server; }

# send_script_pgbench SCRIPT [DURATION]: a send's transaction in pgbench; send.sql takes the
# values one by one, send_unnest.sql the message rows' as array texts.
send_script_pgbench() {
  pgbench_run "$1" "$connections" "$threads" "${2:-$duration}" "$MAIN_DB" \
    -D "sid=$MAIN_SID" -D "data=$DATA_TEXT" -D "skey=$KEY_TEXT" -D sender=bench-sender \
    -D keya=bench-send-a -D keyb=bench-send-b -D "skeys={\"$KEY_TEXT\",\"$KEY_TEXT\"}" \
    -D 'keys={"bench-send-a","bench-send-b"}'
}

send_pgbench() {
  send_script_pgbench send.sql "${1:-$duration}"
}
send_pgbench_costed() { PGBENCH_COSTS=1 send_pgbench; }

section_send() {
  local target=">= 1.0" code id body
  id="$(cat /proc/sys/kernel/random/uuid)"
  body="[{\"message_data\":{\"id\":\"$id\",\"data\":\"x\",\"sender_id\":\"s\",\"symmetric_key\":\"k\"},\"message\":[{\"message_data_id\":\"$id\",\"symmetric_key\":\"k\",\"association_key\":\"bench-send-a\",\"expiry\":\"\"},{\"message_data_id\":\"$id\",\"symmetric_key\":\"k\",\"association_key\":\"bench-send-b\",\"expiry\":\"\"}]}]"
  code="$(status_of "http://127.0.0.1:${SERVER_PORT[main]}/api/v1/auth/message" -X POST \
    -b "session_token=$MAIN_COOKIE" -H 'Content-Type: application/json' --data "$body")"
  [[ "$code" == 204 ]] || {
    record_error send "$target" "POST /api/v1/auth/message answers $code, not 204"
    return 0
  }
  send_server "$warmup" >/dev/null || true
  send_pgbench "$warmup" >/dev/null || true
  composed_reference send 0.8
  if paired send send_server_costed send_pgbench_costed "$HTTP_FN"; then
    record send "$P_RATIO" ">=" 1.0 "POST /api/v1/auth/message: $(k "$P_SERVER") req/s" \
      "pgbench look-up + insert tx: $(k "$P_REFERENCE") tps"
    record_composed send 0.8
    record_costs send
  else
    record_error send "$target" "$(last_problem)"
    return 0
  fi
  # How many commits share a WAL flush: with --durable each waits for one, and the flushes
  # group what is in flight together (without, nothing is flushed at commit).
  local server_wal pgbench_wal
  if ((!durable)); then
    :
  elif server_wal="$(wal_figures server send_server)" &&
    pgbench_wal="$(wal_figures pgbench send_pgbench)"; then
    record_info send-wal "$(ratio "$(field "$server_wal" tx_per_flush)" \
      "$(field "$pgbench_wal" tx_per_flush)")" \
      "server: $(field "$server_wal" tx_per_flush) tx/flush, $(field "$server_wal" in_flight) in flight" \
      "pgbench: $(field "$pgbench_wal" tx_per_flush) tx/flush, $(field "$pgbench_wal" in_flight) in flight"
  else
    murvale_log "send-wal: $(last_problem)"
  fi
  # What the server's form of the inserts costs PostgreSQL by itself: the same transaction in
  # pgbench with the inserts as the server writes them, against send.sql's value rows.
  local own plain owns=() plains=() ratios=() r
  for ((r = 1; r <= rounds; r++)); do
    if ! own="$(send_script_pgbench send_unnest.sql)" || ! plain="$(send_pgbench)"; then
      murvale_log "send-sql: $(last_problem)"
      return 0
    fi
    owns+=("$own")
    plains+=("$plain")
    ratios+=("$(ratio "$own" "$plain")")
  done
  record_info send-sql "$(median "${ratios[@]}")" \
    "pgbench server's inserts: $(k "$(median "${owns[@]}")") tps" \
    "pgbench value rows: $(k "$(median "${plains[@]}")") tps"
}
