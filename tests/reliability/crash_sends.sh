#!/usr/bin/env bash
# The server killed with SIGKILL in the middle of message sends that carry client-chosen ids.
#
#   tests/reliability/crash_sends.sh [--rounds N] [--clients N] [--keep]
#
# Each round (3 by default) starts the server, lets clients (16) send messages, each with a
# fresh payload id and 1 to 4 rows (every fourth with a file), kills the server with SIGKILL
# after a random 2 to 5 s, and starts it again on the same database and directory. Then every
# send is checked against the rows stored for its payload id:
#   - answered 204: the payload and all its rows are there;
#   - answered anything else: nothing of it is there;
#   - cut off by the kill (no answer): all of it or nothing, never a part;
# and every stored attachment row has its file. Files written for sends that never committed
# may remain (the process had no chance to remove them); they are counted, not failed. After
# the last round one more send must succeed. Prints the figures; the exit status is 0 only when
# nothing was lost or half-stored.
set -euo pipefail

# shellcheck source=tests/reliability/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

rounds=3
clients=16
keep=0
while (($#)); do
  case "$1" in
    --keep) keep=1 ;;
    --rounds) rounds="$2"; shift ;;
    --clients) clients="$2"; shift ;;
    *) murvale_die "unknown option '$1'" ;;
  esac
  shift
done
command -v curl >/dev/null || murvale_die "curl is needed"

rel_lock
rel_build
client="$(rel_build_client)"
run_dir="$(mktemp -d /tmp/murvale-crash.XXXXXX)"
started_cluster=0
client_pid=""
status=1
# shellcheck disable=SC2317  # invoked by the trap below
cleanup() {
  [[ -z "$client_pid" ]] || kill "$client_pid" 2>/dev/null || true
  rel_server_stop
  if ((started_cluster)); then rel_pg_stop fast; fi
  if ((status != 0 || keep)); then
    rel_log "logs and send records kept in $run_dir"
  else
    rm -rf "$run_dir"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

murvale_pg_running "$REL_PG_DATA" || started_cluster=1
rel_pg_start
DB=murvale_crash
rel_fresh_db "$DB"
attachments="$run_dir/attachments"
mkdir -p "$attachments"
: >"$run_dir/sends"

for ((round = 1; round <= rounds; round++)); do
  rel_server_start "$DB" "$attachments" "$run_dir/server.log"
  "$client" crash --port "$REL_SERVER_PORT" --clients "$clients" --seconds 60 --tag "r$round" \
    --sends "$run_dir/sends-$round" >"$run_dir/client-$round.out" &
  client_pid=$!
  rel_wait_ready "$run_dir/client-$round.out" "$client_pid"
  pause_ms=$((2000 + RANDOM % 3000))
  sleep "$((pause_ms / 1000)).$(printf '%03d' $((pause_ms % 1000)))"
  kill -KILL "$REL_SERVER_PID"
  wait "$REL_SERVER_PID" 2>/dev/null || true
  REL_SERVER_PID=""
  client_status=0
  wait "$client_pid" || client_status=$?
  client_pid=""
  ((client_status == 0)) || murvale_die "the client failed in round $round (status $client_status)"
  cat "$run_dir/sends-$round" >>"$run_dir/sends"
  rel_log "round $round: killed after ${pause_ms} ms, $(wc -l <"$run_dir/sends-$round") sends"
done

# The server comes back on the same data and serves.
rel_server_start "$DB" "$attachments" "$run_dir/server.log"
final="$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST \
  "http://127.0.0.1:$REL_SERVER_PORT/api/v1/login" \
  -d '{"username":"soak-r1-0","password":"pw-0"}' || true)"
rel_server_stop

rel_psql "$DB" "SELECT d.id, count(m.id) FROM message_data d LEFT JOIN messages m
  ON m.message_data_id = d.id GROUP BY d.id" | tr '|' ' ' >"$run_dir/stored"
missing_files=0
while read -r name; do
  [[ -f "$attachments/$name" ]] || missing_files=$((missing_files + 1))
done < <(rel_psql "$DB" "SELECT file_path FROM attachments")
referenced="$(rel_psql "$DB" "SELECT count(*) FROM attachments")"
on_disk="$(find "$attachments" -type f | wc -l)"

status=0
awk -v final="$final" -v missing_files="$missing_files" -v referenced="$referenced" \
  -v on_disk="$on_disk" '
  FNR == NR { stored[$1] = $2; next }
  {
    id = $1; rows = $2; st = $3; sends++
    has = id in stored; n = has ? stored[id] : 0
    if (st == 204) {
      ok204++
      if (!has || n != rows) { bad++; print "lost: " id " answered 204, stored rows " n "/" rows }
    } else if (st == 0) {
      cut++
      if (has && n != rows) { bad++; print "half-stored: " id " " n "/" rows }
      if (has) cutStored++
    } else {
      other++
      if (has) { bad++; print "stored despite " st ": " id }
    }
    delete stored[id]
  }
  END {
    for (id in stored) { bad++; print "stored but never sent: " id }
    if (final != 200) { bad++; print "after the last restart login answered " final }
    if (missing_files > 0) { bad++; print missing_files " attachment rows without their file" }
    printf "summary sends=%d answered_204=%d other_answers=%d cut_off=%d cut_off_committed=%d " \
      "attachment_rows=%d files_on_disk=%d files_without_row=%d rows_without_file=%d " \
      "violations=%d result=%s\n", sends, ok204, other, cut, cutStored, referenced, on_disk,
      on_disk - referenced, missing_files, bad, bad ? "FAIL" : "pass"
    exit bad ? 1 : 0
  }' "$run_dir/stored" "$run_dir/sends" || status=$?
exit "$status"
