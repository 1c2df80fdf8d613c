# shellcheck shell=bash
# CPU and context switches per request, from /proc.
# Sourced by bench/run, which defines the options and globals used here.

CLK_TCK="$(getconf CLK_TCK)"
PG_POSTMASTER=""

# proc_costs PID...: "PID TICKS SWITCHES" a line for each process: its CPU (user and system, of
# all its threads and of the children it reaped) in clock ticks, and its threads' voluntary and
# involuntary context switches. A process that ends meanwhile is left out.
proc_costs() {
  local pid files=()
  for pid in "$@"; do
    files+=("/proc/$pid/stat" "/proc/$pid/task/"*/status)
  done
  # One stat line opens each process's lines (the name in parentheses may hold spaces).
  cat "${files[@]}" 2>/dev/null | awk '
    /^[0-9]+ \(/ { pid = $1; sub(/^.*\) /, ""); ticks[pid] = $12 + $13 + $14 + $15; next }
    /^(non)?voluntary_ctxt_switches:/ { if (pid != "") switches[pid] += $2 }
    END { for (p in ticks) print p, ticks[p], switches[p] + 0 }'
}

# pg_costs: proc_costs of the benchmark cluster: the postmaster (whose reaped children's times
# hold the CPU of the backends that ended) and every process it started.
pg_costs() {
  local children
  children="$(cat "/proc/$PG_POSTMASTER/task/$PG_POSTMASTER/children" 2>/dev/null || true)"
  # shellcheck disable=SC2086  # one pid a word
  proc_costs "$PG_POSTMASTER" $children
}

# cost_delta BEFORE AFTER [LAST_SEEN]: "TICKS SWITCHES" spent between two proc_costs snapshots.
# The CPU is exact: a process that ended is in its parent's reaped time. The switches count the
# processes of AFTER (LAST_SEEN, when given: each process's last poll), new ones from zero.
cost_delta() {
  awk 'FNR == 1 { file++ }
    $1 == "" { next }
    file == 1 { before_ticks += $2; before[$1] = $3 }
    file == 2 { after_ticks += $2 }
    file == 3 { seen[$1] = $3 }
    END { s = 0; for (p in seen) s += seen[p] - before[p]
          print after_ticks - before_ticks, s }' <(printf '%s\n' "$1") <(printf '%s\n' "$2") \
    <(printf '%s\n' "${3-$2}")
}

# per_request "TICKS SWITCHES" REQUESTS: "cpu_us=... cs=..." for one request.
per_request() {
  awk -v hz="$CLK_TCK" -v n="$2" -v spent="$1" 'BEGIN { split(spent, f, " ")
    if (n > 0) printf "cpu_us=%.1f cs=%.2f", f[1] * 1e6 / hz / n, f[2] / n
    else printf "cpu_us=0 cs=0" }'
}

# costed NAME FN: runs FN, a server measurement printing "RATE RESULT...", and adds to its line
# what server NAME and the cluster spent on each of wrk's requests: cpu_us and cs for the
# server, pg_cpu_us and pg_cs for PostgreSQL. The server's database connections outlive the run,
# so before and after suffice.
costed() {
  local pid="${SERVER_PID[$1]}" server_before pg_before out server pg requests
  server_before="$(proc_costs "$pid")"
  pg_before="$(pg_costs)"
  out="$("$2")" || return 1
  server="$(cost_delta "$server_before" "$(proc_costs "$pid")")"
  pg="$(cost_delta "$pg_before" "$(pg_costs)")"
  requests="$(field "$out" requests)"
  printf '%s %s pg_%s\n' "$out" "$(per_request "$server" "$requests")" \
    "$(per_request "$pg" "$requests" | sed 's/ / pg_/')"
}

rss_kib() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

# wal_flushes: the cluster's WAL flushes so far (pg_stat_wal's wal_sync).
wal_flushes() {
  pg postgres -c "SELECT wal_sync FROM pg_stat_wal"
}

# wal_figures KIND FN: runs FN (a server measurement printing "RATE RESULT..." with wrk's
# requests, or with KIND pgbench one printing "TPS", over $duration s) and prints
# "RATE tx_per_flush=... in_flight=...": its commits per WAL flush of the cluster, and the mean
# number of backends waiting for a WAL write or flush (commits in flight), sampled every 50 ms.
# A backend's WAL counters reach pg_stat_wal when it goes idle, at most once a second and ten
# seconds after that: the count after the run waits for them.
wal_figures() {
  local kind="$1" before after out sampler samples="$RUN_DIR/wal-samples" commits
  before="$(wal_flushes)"
  printf '%s\n' "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'" \
    "AND wait_event IN ('WALWrite', 'WALSync') \\watch 0.05" |
    pg postgres >"$samples" 2>/dev/null &
  sampler=$!
  out="$("$2")" || {
    kill "$sampler" 2>/dev/null || true
    return 1
  }
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sleep 11
  after="$(wal_flushes)"
  if [[ "$kind" == pgbench ]]; then
    commits="$(awk -v t="${out%% *}" -v d="$duration" 'BEGIN { printf "%.0f", t * d }')"
  else
    commits="$(field "$out" requests)"
  fi
  awk -v rate="${out%% *}" -v c="$commits" -v f=$((after - before)) '
    /^[0-9]+$/ { n++; s += $1 }
    END { printf "%s tx_per_flush=%.2f in_flight=%.2f\n", rate, (f > 0 ? c / f : 0),
          (n > 0 ? s / n : 0) }' "$samples"
}
