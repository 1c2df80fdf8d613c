# shellcheck shell=bash
# events-mem, events-send, events-fan, events-one, events-two: the events channel.
# Sourced by bench/run, which defines the options and globals used here.

# Two instances with events on over the main database and a third with EVENTS=off; the events
# program holds --idle-connections subscribed WebSocket connections (ten a key) on the first and
# then on the second, and sends through the first (bench/README.md).
section_events() {
  local out="$RUN_DIR/events.out" name line
  local sends=1000
  ((quick)) && sends=300
  for name in events_a events_b events_off; do
    local extra=(EVENTS_MAX_CONNECTIONS=$((idle_connections + 100)))
    [[ "$name" == events_off ]] && extra=(EVENTS=off)
    start_server "$name" "$MAIN_DB" 4 "${extra[@]}" || {
      record_error events "<= 16" "could not start the $name server"
      return 0
    }
  done
  if ! "$BUILD_DIR/bench/murvale_events_bench" --port-a "${SERVER_PORT[events_a]}" \
    --port-b "${SERVER_PORT[events_b]}" --port-off "${SERVER_PORT[events_off]}" \
    --pid-a "${SERVER_PID[events_a]}" --connections "$idle_connections" \
    --keys $((idle_connections / 10 > 0 ? idle_connections / 10 : 1)) --sends "$sends" \
    --seconds "$duration" --rounds "$rounds" --threads "$threads" >"$out" 2>"$RUN_DIR/events.err"
  then
    record_error events "-" "the events program failed: $(tail -n 1 "$RUN_DIR/events.err")"
  fi
  for name in events_a events_b events_off; do stop_server "$name"; done
  line="$(grep '^memory ' "$out" || true)"
  [[ -n "$line" ]] && record events-mem "$(field "$line" per_connection_kib)" "<=" 16 \
    "RSS $(field "$line" before_kib) -> $(field "$line" after_kib) KiB" \
    "$(field "$line" open) subscribed idle" KiB
  line="$(grep '^send ' "$out" || true)"
  if [[ -n "$line" ]]; then
    record events-send "$(field "$line" quiet_ratio)" ">=" 0.95 \
      "sends/s with events on: $(field "$line" quiet)" "with EVENTS=off: $(field "$line" off)"
    record_info events-fan "$(field "$line" ratio)" \
      "the same, each heard by 10: $(field "$line" heard)" "with EVENTS=off: $(field "$line" off)"
  fi
  local scope
  for scope in one two; do
    line="$(grep "^latency scope=$scope " "$out" || true)"
    [[ -n "$line" ]] || continue
    record_info "events-$scope" "$(calc "$(field "$line" p50_us) / 1000")" \
      "answer->event p50 $(ms "$(field "$line" p50_us)"), p99 $(ms "$(field "$line" p99_us)")" \
      "$(field "$line" samples) events, $([[ $scope == one ]] && echo "one instance" ||
        echo "across two")"
  done
}
