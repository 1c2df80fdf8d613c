# shellcheck shell=bash
# sweep, sweep-before, sweep-rate: the page read's p99 while one message sweep (murvale-admin
# messages sweep) deletes 1,000,000 expired rows with their 100,000 payloads and 10,000 files,
# against its p99 while the same sweep is held stopped, round by round, on one server with
# MESSAGE_EXPIRY=enforced.
# Sourced by bench/run, which defines the options and globals used here.

SWEEP_DB=murvale_bench_sweep
SWEEP_ROWS=1000000
SWEEP_PAYLOADS=100000
SWEEP_FILES=10000
SWEEP_KEY=sweep-read
# Few connections, so that the read is not queueing behind its own load: what the figure is
# after is what the sweep's locks and writes do to a read, not how two loads share the cores.
SWEEP_CONNECTIONS=4

# fill_sweep_db DIR: the expired rows (ten to a payload, in 10,000 conversations, the first
# 10,000 payloads with a file in DIR), and the conversation the reads page through: 1,000 rows
# without an expiry. Foreign-key checks are skipped while loading (the rows are consistent by
# construction); the database is made afresh each run, since the sweep empties it.
fill_sweep_db() {
  local dir="$1"
  pg "$SWEEP_DB" -v rows="$SWEEP_ROWS" -v payloads="$SWEEP_PAYLOADS" -v files="$SWEEP_FILES" \
    -v data="$DATA_TEXT" -v skey="$KEY_TEXT" -v key="$SWEEP_KEY" <<'SQL'
SET session_replication_role = replica;
INSERT INTO attachments (id, file_path, mimetype, extension)
SELECT md5('sweep-attachment-' || n)::uuid, 'sweepfile' || n, 'image/png', 'png'
FROM generate_series(1, :files) n;
INSERT INTO message_data (id, data, attachment_id, sender_id, symmetric_key)
SELECT md5('sweep-data-' || n)::uuid, :'data',
       CASE WHEN n <= :files THEN md5('sweep-attachment-' || n)::uuid END, 'bench-sender', 'k'
FROM generate_series(1, :payloads) n;
INSERT INTO messages (id, message_data_id, symmetric_key, association_key, expiry_raw, expiry,
                      created_at)
SELECT md5('sweep-row-' || n)::uuid, md5('sweep-data-' || (1 + n % :payloads))::uuid, :'skey',
       'sweep-' || (n % 10000),
       to_char((now() - interval '30 days') AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
       now() - interval '30 days', now() - interval '60 days' + n * interval '1 millisecond'
FROM generate_series(1, :rows) n;
INSERT INTO message_data (id, data, attachment_id, sender_id, symmetric_key)
SELECT md5('sweep-read-data-' || n)::uuid, :'data', NULL, 'bench-sender', :'skey'
FROM generate_series(1, 1000) n;
INSERT INTO messages (id, message_data_id, symmetric_key, association_key, expiry_raw, expiry,
                      created_at)
SELECT md5('sweep-read-row-' || n)::uuid, md5('sweep-read-data-' || n)::uuid, :'skey', :'key',
       '', NULL, now() - interval '1 day' + n * interval '1 second'
FROM generate_series(1, 1000) n;
SQL
  pg "$SWEEP_DB" -c "VACUUM ANALYZE messages" -c "VACUUM ANALYZE message_data" \
    -c "VACUUM ANALYZE attachments"
  seq 1 "$SWEEP_FILES" | sed 's/^/sweepfile/' | (cd "$dir" && xargs touch)
}

# sweep_read SECONDS: one wrk run of the page read; prints its RESULT line.
sweep_read() {
  MURVALE_COOKIE="$SWEEP_COOKIE" wrk_run session.lua "$SWEEP_URL" "$SWEEP_CONNECTIONS" \
    "$SWEEP_THREADS" "$1" ok
}

# sweep_running PID: the admin program still sweeps (neither gone nor a zombie).
sweep_running() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null || true)"
  [[ -n "$state" && "$state" != Z* ]]
}

SWEEP_COOKIE=""
SWEEP_URL=""
SWEEP_THREADS=1

section_sweep() {
  local target="<= 1.5" dir="$RUN_DIR/attachments-sweep" line r code
  SWEEP_THREADS=$((CORES >= 4 ? 2 : 1))
  pg postgres -c "DROP DATABASE IF EXISTS $SWEEP_DB WITH (FORCE)" -c "CREATE DATABASE $SWEEP_DB"
  rm -rf "$dir"
  # The server creates the schema; the rows go in after. It sweeps nothing itself: the one
  # sweep is the admin program's, so that it starts when the measurement wants it.
  if ! start_server sweep "$SWEEP_DB" 4 MESSAGE_EXPIRY=enforced MESSAGE_SWEEP_MINUTES=0; then
    record_error sweep "$target" "the sweep server did not start"
    return 0
  fi
  murvale_log "loading $SWEEP_ROWS expired messages into $SWEEP_DB"
  if ! fill_sweep_db "$dir"; then
    record_error sweep "$target" "loading the sweep database failed"
    return 0
  fi
  local user="bench_sweep_$RUN_ID"
  if ! signup "${SERVER_PORT[sweep]}" "$user" "$PASSWORD" ||
    ! SWEEP_COOKIE="$(login "${SERVER_PORT[sweep]}" "$user" "$PASSWORD")"; then
    record_error sweep "$target" "no session on the sweep database"
    return 0
  fi
  SWEEP_URL="http://127.0.0.1:${SERVER_PORT[sweep]}/api/v1/auth/messages/$SWEEP_KEY?page=0"
  code="$(status_of "$SWEEP_URL" -b "session_token=$SWEEP_COOKIE")"
  [[ "$code" == 200 ]] || {
    record_error sweep "$target" "the page read answers $code, not 200"
    return 0
  }
  sweep_read "$warmup" >/dev/null || true

  local before=() during=() stopped=() rps_before=() rps_during=()
  for ((r = 1; r <= rounds; r++)); do
    line="$(sweep_read "$duration")" || {
      record_error sweep "$target" "$(last_problem)"
      return 0
    }
    before+=("$(field "$line" p99_us)")
    rps_before+=("$(field "$line" rps)")
  done

  # The sweep, as an operator's timer runs it. Until it ends, read rounds alternate between
  # the sweep running and the sweep held stopped (SIGSTOP: its transaction waits, idle, for its
  # next statement), so that each pair of rounds sees the same tables and the same neighbours
  # on the machine.
  local out="$RUN_DIR/sweep-admin.out" start end pid paused=0 running_line
  start="$(date +%s.%N)"
  (
    cd "$RUN_DIR"
    exec env DATABASE_URL="$(db_url "$SWEEP_DB")" ATTACHMENTS_DIR="$dir" \
      MESSAGE_EXPIRY=enforced "$BUILD_DIR/murvale-admin" messages sweep
  ) >"$out" 2>&1 &
  pid=$!
  STARTED_PIDS+=("$pid")
  local ratios=() read_ok stopped_at
  while sweep_running "$pid"; do
    running_line="$(sweep_read "$duration")" || {
      record_error sweep "$target" "$(last_problem)"
      return 0
    }
    # A round the sweep did not last through counts for nothing.
    sweep_running "$pid" || break
    stopped_at="$(date +%s.%N)"
    kill -STOP "$pid"
    read_ok=1
    line="$(sweep_read "$duration")" || read_ok=0
    kill -CONT "$pid"
    paused="$(calc "$paused + $(date +%s.%N) - $stopped_at")"
    ((read_ok)) || {
      record_error sweep "$target" "$(last_problem)"
      return 0
    }
    during+=("$(field "$running_line" p99_us)")
    rps_during+=("$(field "$running_line" rps)")
    stopped+=("$(field "$line" p99_us)")
    ratios+=("$(ratio "$(field "$running_line" p99_us)" "$(field "$line" p99_us)")")
  done
  local status=0
  wait "$pid" || status=$?
  end="$(date +%s.%N)"
  local left files
  left="$(pg "$SWEEP_DB" -c "SELECT count(*) FROM messages")"
  files="$(find "$dir" -name 'sweepfile*' | wc -l)"
  murvale_log "sweep: $(tr '\n' ' ' <"$out")"
  # What autovacuum did meanwhile: it runs whether the sweep runs or is held stopped, so the
  # pairs leave it out, and sweep-before has it with the machine's drift.
  murvale_log "sweep: autovacuums $(pg "$SWEEP_DB" -c "SELECT string_agg(relname || ' ' ||
    autovacuum_count, ', ' ORDER BY relname) FROM pg_stat_user_tables WHERE relname IN
    ('messages', 'message_data', 'attachments')")"
  if ((status != 0)) || [[ "$left" != 1000 || "$files" != 0 ]]; then
    record_error sweep "$target" "the sweep ended with $status and left $left rows, $files files"
    return 0
  fi
  if ((${#ratios[@]} == 0)); then
    record_error sweep "$target" "the sweep ended before a read round did; raise --duration"
    return 0
  fi
  local seconds
  seconds="$(calc "$end - $start - $paused")"
  murvale_log "sweep: p99 before ${before[*]} us; running ${during[*]} us, stopped ${stopped[*]} us"
  record sweep "$(median "${ratios[@]}")" "<=" 1.5 \
    "p99 with the sweep running: $(ms "$(median "${during[@]}")")" \
    "stopped: $(ms "$(median "${stopped[@]}")"), ${#ratios[@]} pairs"
  record_info sweep-before "$(ratio "$(median "${during[@]}")" "$(median "${before[@]}")")" \
    "p99 with the sweep running: $(ms "$(median "${during[@]}")")" \
    "before it: $(ms "$(median "${before[@]}")"), $(k "$(median "${rps_before[@]}")") req/s"
  record_info sweep-rate "$(calc "$SWEEP_ROWS / $seconds")" \
    "1,000,000 rows, 100,000 payloads in $(calc "$seconds") s" \
    "reads beside it: $(k "$(median "${rps_during[@]}")") req/s" " rows/s"
  stop_server sweep
  pg postgres -c "DROP DATABASE IF EXISTS $SWEEP_DB WITH (FORCE)"
}
