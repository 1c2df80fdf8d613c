# shellcheck shell=bash
# The load drivers: one wrk run and one pgbench run, each checked for errors.
# Sourced by bench/run, which defines the options and globals used here.

# field LINE NAME: the value of NAME=value in LINE.
field() {
  local re="(^| )$2=([^ ]*)"
  if [[ "$1" =~ $re ]]; then
    printf '%s\n' "${BASH_REMATCH[2]}"
  fi
}

# What went wrong in the last measurement. Measurements run in command substitutions, whose
# variables do not survive, so the reason travels through a file.
PROBLEM_FILE="$RUN_DIR/problem"
problem() {
  printf '%s' "$*" >"$PROBLEM_FILE"
}
last_problem() {
  cat "$PROBLEM_FILE" 2>/dev/null || true
}

# wrk_run SCRIPT URL CONNECTIONS THREADS SECONDS EXPECT [WRK_ARGS...]: one wrk run; prints its
# RESULT line. EXPECT is "ok" (no status >= 400), "all-errors" (every answer >= 400: the 405
# floor) or "any". Fails, with the reason for last_problem, when the run went wrong.
wrk_run() {
  local script="$1" url="$2" c="$3" t="$4" d="$5" expect="$6" out line
  shift 6
  problem ""
  if ! out="$(timeout $((d + 90)) wrk -t "$t" -c "$c" -d "${d}s" "$@" \
    -s "$BENCH_DIR/wrk/$script" "$url" 2>&1)"; then
    problem "wrk failed: $(tail -n 3 <<<"$out" | tr '\n' ' ')"
    return 1
  fi
  line="$(grep '^RESULT ' <<<"$out" | tail -n 1 || true)"
  if [[ -z "$line" ]]; then
    problem "wrk printed no result: $(tail -n 3 <<<"$out" | tr '\n' ' ')"
    return 1
  fi
  local requests status bad
  requests="$(field "$line" requests)"
  status="$(field "$line" status_errors)"
  bad=$(($(field "$line" connect_errors) + $(field "$line" read_errors) + $(field "$line" \
    write_errors) + $(field "$line" timeouts)))
  local reason=""
  if ((requests == 0)); then
    reason="no answers"
  elif [[ "$expect" == ok ]] && ((status > 0)); then
    reason="$status of $requests answers had status >= 400"
  elif [[ "$expect" == all-errors ]] && ((status != requests)); then
    reason="only $status of $requests answers had the expected error status"
  elif ((bad > 0)); then
    reason="$bad socket errors or timeouts"
  fi
  if [[ -n "$reason" ]]; then
    problem "$reason"
    return 1
  fi
  printf '%s\n' "$line"
}

# pgbench_run SCRIPT CLIENTS THREADS SECONDS DATABASE [PGBENCH_ARGS...]: prints the transactions
# per second; fails, with the reason for last_problem, when the run went wrong. With
# PGBENCH_COSTS=1 in its environment it adds what the cluster's processes spent on each
# transaction: "TPS cpu_us=... cs=...".
pgbench_run() {
  local script="$1" c="$2" t="$3" d="$4" db="$5" out tps failed
  shift 5
  problem ""
  local command=(timeout $((d + 90)) "$MURVALE_PG_BIN/pgbench" -n -M prepared -c "$c" -j "$t"
    -T "$d" -h "$PG_SOCKET" -p "$PG_PORT" -U postgres -f "$BENCH_DIR/pgbench/$script" "$@" "$db")
  local before="" polls="$RUN_DIR/pgbench-polls" log="$RUN_DIR/pgbench.out" pid status=0
  if [[ -n "${PGBENCH_COSTS:-}" ]]; then
    # pgbench's backends end with it, taking their context switches along, which nothing
    # reaped keeps: polled while it runs, their last counts stand for their totals.
    before="$(pg_costs)"
    : >"$polls"
    "${command[@]}" >"$log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      pg_costs >>"$polls"
      sleep 0.1
    done
    wait "$pid" || status=$?
    out="$(<"$log")"
  else
    out="$("${command[@]}" 2>&1)" || status=$?
  fi
  if ((status != 0)); then
    problem "pgbench failed: $(grep -m 3 -iE 'error|abort' <<<"$out" | tr '\n' ' ')"
    return 1
  fi
  failed="$(sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' <<<"$out")"
  tps="$(sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p' <<<"$out")"
  if [[ -z "$tps" ]]; then
    problem "pgbench printed no tps: $(tail -n 2 <<<"$out" | tr '\n' ' ')"
    return 1
  fi
  if [[ -n "$failed" && "$failed" != 0 ]]; then
    problem "pgbench: $failed failed transactions"
    return 1
  fi
  if [[ -z "$before" ]]; then
    printf '%s\n' "$tps"
    return 0
  fi
  # The reaped backends' CPU is in the postmaster's children's times once it has reaped them.
  sleep 0.2
  local transactions spent
  transactions="$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' \
    <<<"$out")"
  spent="$(cost_delta "$before" "$(pg_costs)" "$(sort -k1,1n -k3,3n "$polls" |
    awk '{ last[$1] = $0 } END { for (p in last) print last[p] }')")"
  printf '%s %s\n' "$tps" "$(per_request "$spent" "${transactions:-0}")"
}
