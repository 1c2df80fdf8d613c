# shellcheck shell=bash
# growth: a page read with 1,000,000 messages in the tables against one with 1,000.
# Sourced by bench/run, which defines the options and globals used here.

# fill_growth_db DB ROWS: makes the conversation "growth" hold exactly ROWS messages and the
# tables nothing else. The newest 20 carry full-size payloads, so that both databases answer
# the same page; the rest carry one-byte texts, which keeps the load short. Foreign-key checks
# are skipped while loading (the rows are consistent by construction).
fill_growth_db() {
  local db="$1" rows="$2" have
  have="$(pg "$db" -c "SELECT (SELECT count(*) FROM messages) || ' ' ||
                              (SELECT count(*) FROM messages WHERE association_key = 'growth')")"
  [[ "$have" == "$rows $rows" ]] && return 0
  murvale_log "loading $rows messages into $db (kept for later runs)"
  pg "$db" -v rows="$rows" -v data="$DATA_TEXT" -v skey="$KEY_TEXT" <<'SQL'
SET session_replication_role = replica;
TRUNCATE messages, message_data;
INSERT INTO message_data (id, data, attachment_id, sender_id, symmetric_key)
SELECT lpad(to_hex(n), 32, '0')::uuid, CASE WHEN n > :rows - 20 THEN :'data' ELSE 'd' END, NULL,
       'bench-sender', CASE WHEN n > :rows - 20 THEN :'skey' ELSE 'k' END
FROM generate_series(1, :rows) n;
INSERT INTO messages (id, message_data_id, symmetric_key, association_key, expiry_raw, expiry,
                      created_at)
SELECT lpad(to_hex(n), 32, '0')::uuid, lpad(to_hex(n), 32, '0')::uuid,
       CASE WHEN n > :rows - 20 THEN :'skey' ELSE 'k' END, 'growth', '', NULL,
       timestamptz '2026-01-01 00:00:00+00' + n * interval '1 millisecond'
FROM generate_series(1, :rows) n;
SQL
  pg "$db" -c "VACUUM ANALYZE messages" -c "VACUUM ANALYZE message_data"
}

# growth_cookie NAME DB: a session on that database, through its server.
growth_cookie() {
  local user="bench_growth_$RUN_ID"
  signup "${SERVER_PORT[$1]}" "$user" "$PASSWORD" || return 1
  login "${SERVER_PORT[$1]}" "$user" "$PASSWORD"
}

section_growth() {
  local target="<= 1.3" db name r line small large
  for db in "$GROWTH_SMALL_DB" "$GROWTH_LARGE_DB"; do
    database_exists "$db" || "$MURVALE_PG_BIN/createdb" -h "$PG_SOCKET" -p "$PG_PORT" \
      -U postgres "$db"
  done
  # The servers create the schema; the rows go in after.
  if ! start_server g1k "$GROWTH_SMALL_DB" 4 || ! start_server g1m "$GROWTH_LARGE_DB" 4; then
    record_error growth "$target" "a growth server did not start"
    return 0
  fi
  if ! fill_growth_db "$GROWTH_SMALL_DB" "$GROWTH_SMALL_ROWS" ||
    ! fill_growth_db "$GROWTH_LARGE_DB" "$GROWTH_LARGE_ROWS"; then
    record_error growth "$target" "loading the growth databases failed"
    return 0
  fi
  local cookie_small cookie_large
  if ! cookie_small="$(growth_cookie g1k)" || ! cookie_large="$(growth_cookie g1m)"; then
    record_error growth "$target" "no session on a growth database"
    return 0
  fi
  local url_small="http://127.0.0.1:${SERVER_PORT[g1k]}/api/v1/auth/messages/growth?page=0"
  local url_large="http://127.0.0.1:${SERVER_PORT[g1m]}/api/v1/auth/messages/growth?page=0"
  for name in small large; do
    local url="url_$name" cookie="cookie_$name" code
    code="$(status_of "${!url}" -b "session_token=${!cookie}")"
    [[ "$code" == 200 ]] || {
      record_error growth "$target" "the page read answers $code, not 200"
      return 0
    }
    MURVALE_COOKIE="${!cookie}" wrk_run session.lua "${!url}" 1 1 "$warmup" any >/dev/null ||
      true
  done
  # One connection: the p50 is the time one page read takes, without queueing.
  local smalls=() larges=() ratios=()
  for ((r = 1; r <= rounds; r++)); do
    if ! line="$(MURVALE_COOKIE="$cookie_small" wrk_run session.lua "$url_small" 1 1 \
      "$duration" ok)"; then
      record_error growth "$target" "$(last_problem)"
      return 0
    fi
    small="$(field "$line" p50_us)"
    if ! line="$(MURVALE_COOKIE="$cookie_large" wrk_run session.lua "$url_large" 1 1 \
      "$duration" ok)"; then
      record_error growth "$target" "$(last_problem)"
      return 0
    fi
    large="$(field "$line" p50_us)"
    smalls+=("$small")
    larges+=("$large")
    ratios+=("$(ratio "$large" "$small")")
    murvale_log "growth round $r: p50 $small us with $GROWTH_SMALL_ROWS rows, $large us with" \
      "$GROWTH_LARGE_ROWS"
  done
  record growth "$(median "${ratios[@]}")" "<=" 1.3 \
    "p50 with 1,000,000 rows: $(ms "$(median "${larges[@]}")")" \
    "p50 with 1,000 rows: $(ms "$(median "${smalls[@]}")")"
  stop_server g1k
  stop_server g1m
}
