# shellcheck shell=bash
# read, read-composed, read-cpu, read-pgcpu, read-sql: a page of 20 messages against
# pgbench of the naive read, and against the composed limit. The tail section reuses its rounds.
# Sourced by bench/run, which defines the options and globals used here.

READ_TAILS=()
READ_URL=""

read_server() {
  local line
  line="$(MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua "$READ_URL" "$connections" \
    "$threads" "$duration" ok)" || return 1
  printf '%s %s\n' "$(field "$line" rps)" "$line"
}

read_server_costed() { costed main read_server; }

read_joined_pgbench() {
  pgbench_run read_joined.sql "$connections" "$threads" "$duration" "$MAIN_DB" \
    -D "sid=$MAIN_SID" -D "key=$READ_KEY" -D off=0
}

read_pgbench() {
  pgbench_run read.sql "$connections" "$threads" "${1:-$duration}" "$MAIN_DB" -D "sid=$MAIN_SID" \
    -D "key=$READ_KEY" -D off=0 -D "ids=$READ_IDS"
}
read_pgbench_costed() { PGBENCH_COSTS=1 read_pgbench; }

# Fails, with the reason for last_problem, unless the page read answers 200 with 20 rows and their payloads.
read_ready() {
  local body rows payloads
  body="$(curl -s --max-time 30 -b "session_token=$MAIN_COOKIE" -w '\n%{http_code}' \
    "$READ_URL" || true)"
  if [[ "${body##*$'\n'}" != 200 ]]; then
    problem "GET /api/v1/auth/messages/{key} answers ${body##*$'\n'}, not 200"
    return 1
  fi
  rows="$(grep -c '"message_data_id"' <<<"$body" || true)"
  payloads="$(grep -c "$DATA_TEXT" <<<"$body" || true)"
  if [[ "$rows" != 20 || "$payloads" != 20 ]]; then
    problem "the page has $rows rows and $payloads payloads, not 20 and 20"
    return 1
  fi
}

section_read() {
  local target=">= 1.2" line r
  READ_URL="http://127.0.0.1:${SERVER_PORT[main]}/api/v1/auth/messages/$READ_KEY?page=0"
  read_ready || {
    record_error read "$target" "$(last_problem)"
    return 0
  }
  MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua "$READ_URL" "$connections" "$threads" \
    "$warmup" any >/dev/null || true
  read_pgbench "$warmup" >/dev/null || true
  composed_reference read 0.7
  if paired read read_server_costed read_pgbench_costed "$HTTP_FN"; then
    local p50s=() p99s=()
    for line in "${P_LINES[@]}"; do
      READ_TAILS+=("$(ratio "$(field "$line" p99_us)" "$(field "$line" p50_us)")")
      p50s+=("$(field "$line" p50_us)")
      p99s+=("$(field "$line" p99_us)")
    done
    READ_P50="$(median "${p50s[@]}")"
    READ_P99="$(median "${p99s[@]}")"
    record read "$P_RATIO" ">=" 1.2 \
      "GET messages/{key}, 20 rows: $(k "$P_SERVER") req/s" \
      "pgbench 3 statements: $(k "$P_REFERENCE") tps"
    record_composed read 0.7
    record_costs read
  else
    record_error read "$target" "$(last_problem)"
    return 0
  fi
  # How much of the margin the server's statements themselves give: the same reference against
  # pgbench running the server's own two statements.
  local joined naive joineds=() naives=() ratios=()
  for ((r = 1; r <= rounds; r++)); do
    if ! joined="$(read_joined_pgbench)" || ! naive="$(read_pgbench)"; then
      murvale_log "read-sql: $(last_problem)"
      return 0
    fi
    joineds+=("$joined")
    naives+=("$naive")
    ratios+=("$(ratio "$joined" "$naive")")
  done
  record_info read-sql "$(median "${ratios[@]}")" \
    "pgbench server's 2 statements: $(k "$(median "${joineds[@]}")") tps" \
    "pgbench 3 statements: $(k "$(median "${naives[@]}")") tps"
}
