#!/usr/bin/env bash
# PostgreSQL stopped under load, then started again, while the server keeps running.
#
#   tests/reliability/pg_outage.sh [--clients N] [--before S] [--outage S] [--after S]
#
# Clients (32 by default) loop over database-bound routes (check, login, send, read, conversation
# list) and one that needs no database (a file). After --before seconds (5) the cluster is
# stopped ("fast": backends end and the socket goes away), after --outage seconds (10) it is
# started again, and the load goes on for --after seconds (10). Every request is logged with its
# start, end and status and then judged:
#   - while the database is down every answer comes within 5 s and is the route's failure
#     answer (the session gate's and login's 503, a handler's 500) or, for the file, its 200;
#   - requests that started 5 s after the database was back all succeed, and the last failure
#     ends within 5 s of it coming back; the server is the same process throughout.
# Prints the figures; the exit status is 0 only when all of that holds.
set -euo pipefail

# shellcheck source=tests/reliability/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

clients=32
before=5
outage=10
after=10
while (($#)); do
  case "$1" in
    --clients) clients="$2"; shift ;;
    --before) before="$2"; shift ;;
    --outage) outage="$2"; shift ;;
    --after) after="$2"; shift ;;
    *) murvale_die "unknown option '$1'" ;;
  esac
  shift
done
command -v curl >/dev/null || murvale_die "curl is needed"

rel_lock
rel_build
client="$(rel_build_client)"
run_dir="$(mktemp -d /tmp/murvale-outage.XXXXXX)"
started_cluster=0
client_pid=""
status=1
# shellcheck disable=SC2317  # invoked by the trap below
cleanup() {
  [[ -z "$client_pid" ]] || kill "$client_pid" 2>/dev/null || true
  rel_server_stop
  if ((started_cluster)); then rel_pg_stop fast; else rel_pg_start; fi
  if ((status != 0)); then rel_log "log and events kept in $run_dir"; else rm -rf "$run_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

murvale_pg_running "$REL_PG_DATA" || started_cluster=1
rel_pg_start
rel_fresh_db murvale_outage
mkdir -p "$run_dir/attachments"
rel_server_start murvale_outage "$run_dir/attachments" "$run_dir/server.log"
server_pid="$REL_SERVER_PID"

"$client" outage --port "$REL_SERVER_PORT" --clients "$clients" \
  --seconds "$((before + outage + after))" --events "$run_dir/events" >"$run_dir/client.out" &
client_pid=$!
rel_wait_ready "$run_dir/client.out" "$client_pid"
sleep "$before"
stop_begin="$(rel_now_ms)"
rel_pg_stop fast
stopped="$(rel_now_ms)"
rel_log "PostgreSQL stopped ($((stopped - stop_begin)) ms)"
sleep "$outage"
start_begin="$(rel_now_ms)"
rel_pg_start
up="$(rel_now_ms)"
rel_log "PostgreSQL accepting again ($((up - start_begin)) ms)"
client_status=0
wait "$client_pid" || client_status=$?
client_pid=""
((client_status == 0)) || murvale_die "the client failed (status $client_status)"

same_process=no
rel_running "$server_pid" && same_process=yes

# Route numbers are soak_client.cpp's: 1 login, 3 check, 13 conversation list, 18 send,
# 20 read, 21 file.
status=0
awk -v stop_begin="$stop_begin" -v stopped="$stopped" -v start_begin="$start_begin" -v up="$up" \
  -v same="$same_process" '
  BEGIN {
    name[1] = "login"; name[3] = "check"; name[13] = "conversations"; name[18] = "send"
    name[20] = "read"; name[21] = "file"
    ok[1] = 200; ok[3] = 200; ok[13] = 200; ok[18] = 204; ok[20] = 200; ok[21] = 200
    # The failure answers each route may give while the database is away.
    fail[1, 503] = 1; fail[3, 503] = 1
    fail[13, 503] = 1; fail[13, 500] = 1; fail[18, 503] = 1; fail[18, 500] = 1
    fail[20, 503] = 1; fail[20, 500] = 1
    bad = 0
  }
  {
    s = $1; e = $2; r = $3; st = $4; d = e - s; total++
    if (e < stop_begin) {
      phase = "before"
    } else if (s >= stopped && e <= start_begin) {
      phase = "down"
    } else if (s >= up + 5000) {
      phase = "recovered"
    } else {
      phase = "transition"
    }
    count[phase]++
    if (phase == "down" || phase == "transition") {
      if (d > maxdown) maxdown = d
      seen[r, st]++
      if (d >= 5000) { bad++; print "slow answer: " $0 }
    }
    success = st == ok[r]
    failure = (r, st) in fail
    if (phase == "before" || phase == "recovered") {
      if (!success) { bad++; print phase ": " name[r] " answered " st }
    } else if (phase == "down") {
      if (!failure && !(r == 21 && success)) { bad++; print "down: " name[r] " answered " st }
    } else if (!success && !failure) {
      bad++; print "transition: " name[r] " answered " st
    }
    if (!success && e > up && e - up > recovery) recovery = e - up
  }
  END {
    if (recovery > 5000) { bad++; print "still failing " recovery " ms after the database returned" }
    if (same != "yes") { bad++; print "the server did not survive" }
    if (count["down"] == 0 || count["recovered"] == 0) { bad++; print "a phase saw no requests" }
    printf "answers while the database was down:"
    for (k in seen) { split(k, p, SUBSEP); printf " %s=%s x%d", name[p[1]], p[2], seen[k] }
    printf "\n"
    printf "summary requests=%d before=%d down=%d transition=%d recovered=%d " \
      "max_ms_while_down=%d recovery_ms=%d same_process=%s violations=%d result=%s\n",
      total, count["before"], count["down"], count["transition"], count["recovered"], maxdown,
      recovery, same, bad, bad ? "FAIL" : "pass"
    exit bad ? 1 : 0
  }' "$run_dir/events" || status=$?
exit "$status"
