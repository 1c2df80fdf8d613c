# shellcheck shell=bash
# idle, idle-latency: memory per idle keep-alive connection, and the check while they are
# held.
# Sourced by bench/run, which defines the options and globals used here.

IDLE_CLIENT_PID=""

section_idle() {
  local target_rss="<= 16"
  local url="http://127.0.0.1:${SERVER_PORT[main]}/api/v1/auth/check" code
  code="$(status_of "$url" -b "session_token=$MAIN_COOKIE")"
  [[ "$code" == 200 ]] || {
    record_error idle "$target_rss" "GET /api/v1/auth/check answers $code, not 200"
    return 0
  }
  local pid="${SERVER_PID[main]}" line alone_p50 alone_p99 during_p50 during_p99 before after
  MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua "$url" 1 1 "$warmup" any >/dev/null || true
  line="$(MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua "$url" 1 1 "$duration" ok)" || {
    record_error idle "$target_rss" "$(last_problem)"
    return 0
  }
  alone_p50="$(field "$line" p50_us)"
  alone_p99="$(field "$line" p99_us)"
  before="$(rss_kib "$pid")"

  # The client holds its connections until its standard input closes.
  local fifo="$RUN_DIR/idle.fifo" out="$RUN_DIR/idle-client.out" ready="" _
  rm -f "$fifo" "$out"
  mkfifo "$fifo"
  "$BUILD_DIR/bench/murvale_idle_client" --port "${SERVER_PORT[main]}" \
    --connections "$idle_connections" --path /api/v1/signup --setup-seconds 60 \
    --hold-seconds $((duration * 4 + 120)) <"$fifo" >"$out" 2>&1 &
  IDLE_CLIENT_PID=$!
  STARTED_PIDS+=("$IDLE_CLIENT_PID")
  exec {hold_fd}>"$fifo"
  for _ in $(seq 1 700); do
    ready="$(grep '^ready ' "$out" || true)"
    [[ -n "$ready" ]] && break
    kill -0 "$IDLE_CLIENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  local open failed
  open="$(field "$ready" open)"
  failed="$(field "$ready" failed)"
  if [[ -z "$ready" || "$open" == 0 ]]; then
    exec {hold_fd}>&-
    stop_pid "$IDLE_CLIENT_PID"
    record_error idle "$target_rss" "the idle client opened no connections: $(tail -n 2 "$out")"
    return 0
  fi
  # Let the server finish its bookkeeping for the last connections before reading its size.
  sleep 1
  after="$(rss_kib "$pid")"
  line="$(MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua "$url" 1 1 "$duration" ok)" || {
    exec {hold_fd}>&-
    stop_pid "$IDLE_CLIENT_PID"
    record_error idle "$target_rss" "$(last_problem) (with $open idle connections)"
    return 0
  }
  during_p50="$(field "$line" p50_us)"
  during_p99="$(field "$line" p99_us)"
  exec {hold_fd}>&-
  local _w
  for _w in $(seq 1 100); do
    kill -0 "$IDLE_CLIENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  stop_pid "$IDLE_CLIENT_PID"
  local done_line closed
  done_line="$(grep '^done ' "$out" || true)"
  closed="$(field "$done_line" closed_by_server || echo "?")"
  murvale_log "idle: $open connections held ($failed failed, ${closed:-?} closed by the server)," \
    "RSS $before -> $after KiB"
  if ((failed > 0)); then
    record_error idle "$target_rss" "only $open of $idle_connections connections opened"
  else
    record idle "$(calc "($after - $before) / $open")" "<=" 16 \
      "RSS $((before / 1024)) -> $((after / 1024)) MiB with $open idle" "per connection" KiB
  fi
  record idle-latency "$(ratio "$during_p50" "$alone_p50")" "<=" 1.5 \
    "check p50 $(ms "$during_p50") (p99 $(ms "$during_p99")) while held" \
    "alone: p50 $(ms "$alone_p50") (p99 $(ms "$alone_p99"))"
}
