# shellcheck shell=bash
# Processes this run started, ended by their ids when it ends.
# Sourced by bench/run, which defines the options and globals used here.

STARTED_PIDS=()
PG_STARTED=0

# Ends the processes this run started, by their ids, and the cluster when this run started it.
cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    # One the sweep section holds stopped would otherwise never take the signal.
    kill -CONT "$pid" 2>/dev/null || true
  done
  for pid in "${STARTED_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if ((PG_STARTED)) && murvale_pg_running "$PG_DATA"; then
    murvale_pg_stop "$PG_DATA" fast || murvale_log "could not stop the benchmark cluster"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# stop_pid PID: ends one process this run started and forgets it.
stop_pid() {
  local pid="$1" kept=() p
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in "${STARTED_PIDS[@]}"; do
    [[ "$p" == "$pid" ]] || kept+=("$p")
  done
  STARTED_PIDS=("${kept[@]}")
}
