#!/usr/bin/env bash
# The database machine lost under load: scripts/cluster --ha (etcd, three PostgreSQL nodes under
# Patroni in synchronous mode, the instances given every node with
# target_session_attrs=read-write) driven by the soak client's failover mix through HAProxy:
# sends with ids the client keeps with their answers, reads, session checks, logins, and one
# events subscriber straight on each instance.
#
#   tests/reliability/failover.sh [RUN...] [--instances 2] [--clients 24] [--seconds 45]
#                                 [--db-proxy] [--keep]
#   tests/reliability/failover.sh --short     one instance, one switchover, 20 s of load: the
#                                             check of CI (.ci/run), which judges the counts
#                                             alone (every acknowledged send there, none
#                                             unanswered), not the times
#
# --db-proxy gives the instances the HAProxy of deploy/haproxy-postgres.cfg in place of the
# three nodes (frozen-first names the nodes all the same).
#
# RUN is any of (default: all but price, in this order):
#   switchover  patronictl switchover to the synchronous replica, planned
#   kill        SIGKILL of the primary's postmaster and its Patroni; the node is started again
#               afterwards and must come back as a replica
#   hang        SIGSTOP of the primary's Patroni and PostgreSQL processes for the ttl and 8 s
#               more, then SIGCONT: the old primary must come back as a replica
#   partition   the primary cut from etcd and from the replicas (nftables on loopback: every
#               packet a process of the postgres user sends to the node's address is dropped)
#               for the ttl and 8 s more, while the instances and HAProxy still reach it
#   frozen-first  an asynchronous replica frozen (SIGSTOP), then a new instance started with it
#               first in DATABASE_URL: it must be ready within the per-host deadline, and serve
#               through the other hosts when its connections are ended under load
#   price       send throughput and commit latency with synchronous_mode on and off, in
#               alternating rounds (pgbench and the failover mix)
#
# Each fault run prints one row of the table: scenario | requests | not-2xx | unanswered |
# longest write gap | acknowledged sends lost | stored without an acknowledgement, and a
# `summary` line with the rest (when the longest gap ended, from the fault: the first send the
# new primary acknowledged; answers past the deadline; resyncs seen by the subscribers and their
# lag behind that first send; restarts of instances). The targets: 0 lost, 0 unanswered, 0 past the deadline, no instance restarted,
# the write gap within Patroni's ttl plus 8 s (a switchover's under 2 s, frozen-first's within
# the statement deadline plus 2 s), every subscriber told `resync` within a second of the first
# acknowledged send after the fault.
#
# Loopback only, bounded in time (about 9 minutes for all at the defaults), as root (the nodes
# run as the postgres user). Uses the Release server and client in build-rel/.
# The runs are functions called by name (run_kill, ...), which shellcheck cannot follow.
# shellcheck disable=SC2317
set -euo pipefail

# shellcheck source=tests/reliability/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

instances=2
clients=24
seconds=45
keep=0
short=0
db_proxy=()
runs=()
while (($#)); do
  case "$1" in
    --instances) instances="$2"; shift ;;
    --clients) clients="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --keep) keep=1 ;;
    --short) short=1 ;;
    --db-proxy) db_proxy=(--db-proxy) ;;
    switchover | kill | hang | partition | frozen-first | price) runs+=("$1") ;;
    -h | --help)
      murvale_usage
      exit 0
      ;;
    *) murvale_die "unknown option '$1'" ;;
  esac
  shift
done
if ((short)); then
  runs=(switchover)
  instances=1
  seconds=20
fi
((${#runs[@]})) || runs=(switchover kill hang partition frozen-first)
for n in "$clients" "$seconds" "$instances"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || murvale_die "expected a positive number, got '$n'"
done
((seconds >= 20)) || murvale_die "--seconds must be at least 20 (the faults need room)"
murvale_is_root || murvale_die "run as root: the database nodes run as the postgres user"

# The timing the runs are judged by: deploy/patroni.yml's ttl, the statement deadline the
# instances get, and the request deadline beyond which an answer counts as too late.
TTL="$(sed -n 's/^    ttl: \([0-9]*\)$/\1/p' "$MURVALE_ROOT/deploy/patroni.yml")"
[[ -n "$TTL" ]] || murvale_die "no ttl in deploy/patroni.yml"
STATEMENT_S=5
REQUEST_S=10

rel_lock
rel_build
client="$(rel_build_client)"
run_dir="$(mktemp -d /tmp/murvale-failover.XXXXXX)"
chmod 755 "$run_dir"
export MURVALE_BIN="$REL_BIN" MURVALE_CLUSTER_DIR="$run_dir/cluster" BCRYPT_COST=4 RATE_LIMITS=off
export DB_STATEMENT_TIMEOUT_SECONDS="$STATEMENT_S" REQUEST_TIMEOUT_SECONDS="$REQUEST_S"
export ATTACHMENTS_DIR="$run_dir/attachments" REQUEST_LOG=off
unset DATABASE_URL DATABASE_URL_FILE
ulimit -n "$(ulimit -Hn)"
HA="$MURVALE_CLUSTER_DIR/ha"
status=0
extra_pids=()
NFT_TABLE=murvale_failover
cleanup() {
  local rc=$? pid
  for pid in "${extra_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  nft delete table inet "$NFT_TABLE" 2>/dev/null || true
  "$MURVALE_ROOT/scripts/cluster" --stop >>"$run_dir/cluster.log" 2>&1 || true
  if ((keep || status != 0 || rc != 0)); then rel_log "logs kept in $run_dir"; else rm -rf "$run_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

state() { sed -n "s/^$1=//p" "$MURVALE_CLUSTER_DIR/state" | tail -n 1; }
ha() { sed -n "s/^$1=//p" "$HA/state" | tail -n 1; }
cluster() { "$MURVALE_ROOT/scripts/cluster" "$@" >>"$run_dir/cluster.log" 2>&1; }
# patronictl's list as JSON, or an empty list when it could not say within 10 s.
patronictl_json() {
  local out
  out="$(timeout 10 "$MURVALE_ROOT/scripts/cluster" --patronictl list -f json 2>/dev/null)" || out=""
  [[ "$out" == \[* ]] && printf '%s\n' "$out" | head -n 1 || echo '[]'
}
field() { sed -n "s/.*[[:space:]]$2=\([^[:space:]]*\).*/\1/p" <<<" $1"; }

# member ROLE: the node number (1..3) of the member with ROLE (Leader, Sync Standby, Replica).
member() {
  patronictl_json | python3 -c 'import json, sys
m = [x["Member"] for x in json.load(sys.stdin) if x["Role"] == sys.argv[1] and x["State"] == "running"]
print(m[0][2:] if m else "")' "$1"
}

# wait_healthy SECONDS: a leader, a synchronous replica and a third node streaming.
wait_healthy() {
  local _
  for _ in $(seq 1 $(($1 * 2))); do
    [[ -n "$(member Leader)" && -n "$(member 'Sync Standby')" && -n "$(member Replica)" ]] &&
      return 0
    sleep 0.5
  done
  "$MURVALE_ROOT/scripts/cluster" --patronictl list >&2 || true
  return 1
}

# node_psql I SQL: SQL on node I's database murvale as the superuser, over its unix socket.
node_psql() {
  (cd / && runuser -u postgres -- "$MURVALE_PG_BIN/psql" -X -q -tA -v ON_ERROR_STOP=1 \
    -h "$HA/node$1" -p "$(ha "pg_$1")" -U postgres -d murvale -c "$2")
}
postmaster_pid() { head -n 1 "$HA/node$1/data/postmaster.pid" 2>/dev/null || true; }
# signal_node SIGNAL I: SIGNAL to node I's Patroni, postmaster and every child of it.
signal_node() {
  local pm
  pm="$(postmaster_pid "$2")"
  kill "-$1" "$(ha "patroni_pid_$2")" 2>/dev/null || true
  if [[ -n "$pm" ]]; then
    kill "-$1" "$pm" 2>/dev/null || true
    pkill "-$1" -P "$pm" 2>/dev/null || true
  fi
}

set_up() {
  cluster --ha "${db_proxy[@]}" -n "$instances" --port 0 ||
    { tail -n 20 "$run_dir/cluster.log" >&2; murvale_die "the set did not start"; }
  wait_healthy 60 || murvale_die "the database is not healthy after the start"
}

instance_pids() {
  local i out=""
  for ((i = 1; i <= instances; i++)); do out+="$(state "pid_$i") "; done
  printf '%s\n' "$out"
}
instance_ports() {
  local i out=""
  for ((i = 1; i <= instances; i++)); do out+="${out:+,}$(state "port_$i")"; done
  printf '%s\n' "$out"
}

# load NAME SECONDS [PORT [EVENTS_PORTS]]: the failover mix in the background (through HAProxy
# unless PORT is given); waits for its load.
load() {
  local port="${3:-$(state public_port)}" events_ports="${4-$(instance_ports)}"
  local extra=()
  [[ -z "$events_ports" ]] || extra=(--events "$run_dir/$1.events" --events-ports "$events_ports")
  "$client" failover --port "$port" --clients "$clients" --seconds "$2" --tag "$1" \
    --requests "$run_dir/$1.requests" --sends "$run_dir/$1.sends" "${extra[@]}" \
    >"$run_dir/$1.out" 2>&1 &
  LOAD_PID=$!
  rel_wait_ready "$run_dir/$1.out" "$LOAD_PID"
}
load_wait() {
  wait "$LOAD_PID" || { tail -n 5 "$run_dir/$1.out" >&2; murvale_die "$1: the client failed"; }
}

# judge NAME FAULT_MS: the row of the table and the summary of run NAME, whose fault began at
# FAULT_MS, against the sends stored on the primary now.
TABLE=()
judge() {
  local name="$1" fault="$2" leader
  leader="$(member Leader)"
  [[ -n "$leader" ]] || murvale_die "$name: no primary to check the sends against"
  node_psql "$leader" "SELECT d.id, count(m.id) FROM message_data d LEFT JOIN messages m
    ON m.message_data_id = d.id GROUP BY d.id" | tr '|' ' ' >"$run_dir/$name.stored"
  local sends requests events
  sends="$(awk '
    FNR == NR { stored[$1] = $2; next }
    {
      n = ($1 in stored) ? stored[$1] : 0
      if ($3 == 204) { if (n != $2) { lost++; print "lost: " $0 " stored " n > "/dev/stderr" } }
      else if (n > 0) unacked++
      if (n != 0 && n != $2) { half++; print "half: " $0 > "/dev/stderr" }
    }
    END { printf "lost=%d unacked=%d half=%d", lost, unacked, half }
  ' "$run_dir/$name.stored" "$run_dir/$name.sends")"
  # The longest time without an acknowledged send, and when it ended (the first send
  # acknowledged by the new primary), from the fault.
  local writes
  writes="$(awk -v fault="$fault" '$3 == 204 { print $5 }' "$run_dir/$name.sends" | sort -n |
    awk -v fault="$fault" '
      NR > 1 && $1 - last > gap { gap = $1 - last; back = $1 }
      { last = $1 }
      END { printf "gap_ms=%.0f recovered_after_ms=%.0f recovered_at=%.0f", gap, back - fault, back }')"
  requests="$(awk -v late="$((REQUEST_S * 1000 + 1000))" '
    { n++; if ($4 < 200 || $4 > 299) bad++; if ($4 == 0) none++; if ($2 - $1 > late) slow++
      if ($2 - $1 > max) max = $2 - $1; by[$4]++ }
    END {
      s = ""; for (k in by) if (k < 200 || k > 299) s = s (s == "" ? "" : ",") k ":" by[k]
      printf "requests=%d not_2xx=%d unanswered=%d past_deadline=%d max_ms=%d by_status=%s",
        n, bad, none, slow, max, s == "" ? "none" : s
    }' "$run_dir/$name.requests")"
  local first_at
  first_at="$(field " $writes" recovered_at)"
  events="resync_ports=0 resync_lag_ms=none"
  if [[ -s "$run_dir/$name.events" ]]; then
    events="$(awk -v fault="$fault" -v first="$first_at" -v want="$instances" '
      $1 == "resync" && $3 > fault && !($2 in seen) { seen[$2] = sprintf("%.0f", $3 - first); n++ }
      END {
        s = ""; worst = -1e9
        for (p in seen) { s = s (s == "" ? "" : ",") seen[p]; if (seen[p] > worst) worst = seen[p] }
        printf "resync_ports=%d/%d resync_lag_ms=%s resync_worst_ms=%.0f", n, want,
          s == "" ? "none" : s, n ? worst : 0
      }' "$run_dir/$name.events")"
  fi
  local same=1 pid
  for pid in $INSTANCE_PIDS; do rel_running "$pid" || same=0; done
  local gap
  gap="$(field " $writes" gap_ms)"
  # A lost primary's key expires within the ttl; the replicas then spend up to a loop and, when
  # the old primary's REST API hangs rather than refuses, two connect timeouts of about 2 s on
  # it before one promotes.
  local limit=$(((TTL + 8) * 1000))
  [[ "$name" == switchover ]] && limit=2000
  [[ "$name" == frozen-first ]] && limit=$(((STATEMENT_S + 2) * 1000))
  local ok=pass why=""
  [[ "$(field " $sends" lost)" == 0 ]] || { ok=FAIL; why+=" lost"; }
  [[ "$(field " $sends" half)" == 0 ]] || { ok=FAIL; why+=" half-stored"; }
  [[ "$(field " $requests" unanswered)" == 0 ]] || { ok=FAIL; why+=" unanswered"; }
  [[ "$(field " $requests" past_deadline)" == 0 ]] || { ok=FAIL; why+=" past-deadline"; }
  ((same)) || { ok=FAIL; why+=" instance-restarted"; }
  ((short || gap <= limit)) || { ok=FAIL; why+=" gap>${limit}ms"; }
  if ((!short)) && [[ "$name" != switchover && "$name" != frozen-first ]]; then
    [[ "$(field " $events" resync_ports)" == "$instances/$instances" ]] ||
      { ok=FAIL; why+=" no-resync"; }
    (($(field " $events" resync_worst_ms) <= 1000)) || { ok=FAIL; why+=" late-resync"; }
  fi
  TABLE+=("$(printf '%-13s | %8s | %7s | %10s | %11.1f s | %8s | %8s' "$name" \
    "$(field " $requests" requests)" "$(field " $requests" not_2xx)" \
    "$(field " $requests" unanswered)" "$(awk -v g="$gap" 'BEGIN { print g / 1000 }')" \
    "$(field " $sends" lost)" "$(field " $sends" unacked)")")
  printf 'summary run=%s cores=%s ttl=%s %s %s %s %s same_processes=%s result=%s%s\n' "$name" \
    "$(nproc)" "$TTL" "$requests" "$sends" "$writes" "$events" "$same" "$ok" "${why:+ (${why# })}"
  [[ "$ok" == pass ]] || status=1
}

# back_as_replica I SECONDS: until node I runs as a replica of the new primary (started again
# first when its Patroni is gone); sets BACK to how long it took ("never", and the run fails,
# when it did not within SECONDS).
back_as_replica() {
  local i="$1" from _ role
  BACK=never
  from="$(rel_now_ms)"
  rel_running "$(ha "patroni_pid_$i")" || cluster --db-start "$i"
  for _ in $(seq 1 $(($2 * 2))); do
    role="$(patronictl_json | python3 -c 'import json, sys
print(next((x["Role"] + "/" + x["State"] for x in json.load(sys.stdin) if x["Member"] == sys.argv[1]), ""))' "db$i")"
    if [[ "$role" == "Replica/running" || "$role" == "Sync Standby/running" ]]; then
      BACK="$(($(rel_now_ms) - from)) ms"
      return 0
    fi
    sleep 0.5
  done
  status=1
}

# fault_run NAME ACTION...: the load, ACTION a third of the way in, the judgement.
fault_run() {
  local name="$1"
  shift
  wait_healthy 60 || murvale_die "$name: the database is not healthy before the fault"
  INSTANCE_PIDS="$(instance_pids)"
  load "$name" "$seconds"
  sleep "$((seconds / 3))"
  FAULT_MS="$(rel_now_ms)"
  "$@"
  load_wait "$name"
  judge "$name" "$FAULT_MS"
}

do_switchover() {
  local from to
  from="$(member Leader)"
  to="$(member 'Sync Standby')"
  "$MURVALE_ROOT/scripts/cluster" --patronictl switchover --leader "db$from" --candidate "db$to" \
    --force >>"$run_dir/cluster.log" 2>&1 || murvale_die "the switchover failed"
  rel_log "switchover db$from -> db$to"
}

do_kill() {
  VICTIM="$(member Leader)"
  kill -KILL "$(ha "patroni_pid_$VICTIM")" "$(postmaster_pid "$VICTIM")"
  rel_log "killed db$VICTIM (Patroni and postmaster)"
}

do_hang() {
  VICTIM="$(member Leader)"
  signal_node STOP "$VICTIM"
  rel_log "froze db$VICTIM for $((TTL + 8)) s"
  sleep "$((TTL + 8))"
  signal_node CONT "$VICTIM"
  rel_log "db$VICTIM runs again"
}

do_partition() {
  VICTIM="$(member Leader)"
  local addr="127.0.1.$VICTIM"
  # Output, on loopback, from sockets of the postgres user: the other nodes' replication and
  # Patroni, and this node's Patroni on its way to etcd (it reaches etcd at its own address).
  # The instances and HAProxy (root) still reach it: the case where a primary that lost its
  # replicas is still offered writes.
  nft -f - <<NFT
table inet $NFT_TABLE {
  chain output {
    type filter hook output priority 0; policy accept;
    oifname "lo" ip daddr $addr meta skuid postgres drop
  }
}
NFT
  rel_log "cut db$VICTIM off from etcd and the replicas for $((TTL + 8)) s"
  sleep "$((TTL + 8))"
  nft delete table inet "$NFT_TABLE"
  rel_log "db$VICTIM reachable again"
}

run_switchover() { fault_run switchover do_switchover; }

run_kill() {
  fault_run kill do_kill
  back_as_replica "$VICTIM" 120
  rel_log "kill: db$VICTIM back as a replica after $BACK"
}

run_hang() {
  fault_run hang do_hang
  back_as_replica "$VICTIM" 120
  rel_log "hang: db$VICTIM back as a replica after $BACK from the end of the run"
}

run_partition() {
  command -v nft >/dev/null || murvale_install_packages nftables
  fault_run partition do_partition
  back_as_replica "$VICTIM" 120
  rel_log "partition: db$VICTIM back as a replica after $BACK from the end of the run"
}

# A replica that is not the synchronous one, frozen; an instance of its own started with it
# first; the mix straight at that instance, whose connections are ended under it half-way.
run_frozen_first() {
  wait_healthy 60 || murvale_die "frozen-first: the database is not healthy"
  local frozen others="" i
  frozen="$(member Replica)"
  for ((i = 1; i <= 3; i++)); do
    ((i == frozen)) || others+=",127.0.1.$i:$(ha "pg_$i")"
  done
  local url
  url="$(sed -n 's/^PATRONI_SUPERUSER_PASSWORD=//p' "$HA/secrets")"
  url="postgresql://postgres:$url@127.0.1.$frozen:$(ha "pg_$frozen")$others/murvale?target_session_attrs=read-write"
  signal_node STOP "$frozen"
  rel_log "froze replica db$frozen, first in the new instance's DATABASE_URL"
  local port admin started ready=""
  murvale_free_port port
  murvale_free_port admin
  started="$(rel_now_ms)"
  env -u DATABASE_URL DATABASE_URL="$url" PORT="$port" LISTEN_ADDRESS=127.0.0.1 \
    ADMIN_ADDRESS="127.0.0.1:$admin" DB_POOL_SIZE=8 "$REL_BIN" >>"$run_dir/frozen-first.log" 2>&1 \
    </dev/null 9>&- &
  local pid=$!
  extra_pids+=("$pid")
  for _ in $(seq 1 600); do
    rel_running "$pid" || break
    if [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$admin/ready" ||
      true)" == 200 ]]; then
      ready="$(($(rel_now_ms) - started))"
      break
    fi
    sleep 0.1
  done
  if [[ -z "$ready" ]]; then
    tail -n 5 "$run_dir/frozen-first.log" >&2
    signal_node CONT "$frozen"
    status=1
    printf 'summary run=frozen-first-start cores=%s result=FAIL (not ready)\n' "$(nproc)"
    return
  fi
  INSTANCE_PIDS="$pid"
  local saved=$instances
  instances=1
  load frozen-first "$seconds" "$port" "$port"
  sleep "$((seconds / 3))"
  FAULT_MS="$(rel_now_ms)"
  # Every connection of the new instance to the primary ended: it must open new ones, walking
  # past the frozen host each time.
  local leader ports
  leader="$(member Leader)"
  ports="$(ss -Htnp state established "dst 127.0.1.$leader:$(ha "pg_$leader")" |
    awk -v pid="pid=$pid," 'index($0, pid) { split($3, a, ":"); print a[2] }' | paste -sd, -)"
  node_psql "$leader" "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity
    WHERE client_port = ANY ('{${ports}}'::int[])" >/dev/null
  rel_log "ended the new instance's $(tr ',' '\n' <<<"$ports" | grep -c .) connections to db$leader"
  load_wait frozen-first
  judge frozen-first "$FAULT_MS"
  instances=$saved
  printf 'summary run=frozen-first-start cores=%s ready_after_ms=%s statement_timeout_s=%s result=%s\n' \
    "$(nproc)" "$ready" "$STATEMENT_S" "$([[ $ready -le $(((STATEMENT_S + 5) * 1000)) ]] && echo pass || echo FAIL)"
  [[ $ready -le $(((STATEMENT_S + 5) * 1000)) ]] || status=1
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  signal_node CONT "$frozen"
}

# The price of synchronous commit: rounds of on, off, off, on (so a drift over time weighs on
# both alike), each a pgbench round of one-row inserts on the primary and a round of the
# failover mix through HAProxy.
run_price() {
  wait_healthy 60 || murvale_die "price: the database is not healthy"
  local leader
  leader="$(member Leader)"
  node_psql "$leader" "CREATE TABLE IF NOT EXISTS commit_price (id bigserial PRIMARY KEY, v text)"
  printf "INSERT INTO commit_price (v) VALUES ('x');\n" >"$run_dir/price.sql"
  chmod 644 "$run_dir/price.sql"
  local mode round=0 line tps lat sends
  declare -A sum_tps=() sum_lat=() sum_sends=() rounds=()
  for mode in true false false true; do
    round=$((round + 1))
    "$MURVALE_ROOT/scripts/cluster" --patronictl edit-config --force \
      -s "synchronous_mode=$mode" >>"$run_dir/cluster.log" 2>&1
    # Until the primary's setting follows.
    for _ in $(seq 1 60); do
      line="$(node_psql "$leader" "SHOW synchronous_standby_names")"
      { [[ "$mode" == true && -n "$line" ]] || [[ "$mode" == false && -z "$line" ]]; } && break
      sleep 0.5
    done
    line="$(cd / && runuser -u postgres -- "$MURVALE_PG_BIN/pgbench" -n -h "$HA/node$leader" \
      -p "$(ha "pg_$leader")" -U postgres -c 8 -j 4 -T 8 -f "$run_dir/price.sql" murvale 2>&1)"
    tps="$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$line")"
    lat="$(sed -n 's/^latency average = \([0-9.]*\) ms/\1/p' <<<"$line")"
    load "price-$round" 20 "$(state public_port)" ""
    load_wait "price-$round"
    sends="$(awk '$3 == 204 { n++ } END { printf "%.0f", n / 20 }' "$run_dir/price-$round.sends")"
    rel_log "synchronous_mode=$mode: pgbench tps=$tps latency_ms=$lat; sends a second=$sends"
    sum_tps[$mode]="$(awk -v a="${sum_tps[$mode]:-0}" -v b="$tps" 'BEGIN { print a + b }')"
    sum_lat[$mode]="$(awk -v a="${sum_lat[$mode]:-0}" -v b="$lat" 'BEGIN { print a + b }')"
    sum_sends[$mode]=$((${sum_sends[$mode]:-0} + sends))
    rounds[$mode]=$((${rounds[$mode]:-0} + 1))
  done
  "$MURVALE_ROOT/scripts/cluster" --patronictl edit-config --force -s synchronous_mode=true \
    >>"$run_dir/cluster.log" 2>&1
  awk -v ton="${sum_tps[true]}" -v toff="${sum_tps[false]}" -v lon="${sum_lat[true]}" \
    -v loff="${sum_lat[false]}" -v son="${sum_sends[true]}" -v soff="${sum_sends[false]}" \
    -v cores="$(nproc)" 'BEGIN {
      printf "summary run=price cores=%s pgbench_clients=8 commit_ms_sync=%.2f commit_ms_async=%.2f", cores, lon / 2, loff / 2
      printf " commit_latency_ratio=%.2f insert_tps_sync=%.0f insert_tps_async=%.0f", lon / loff, ton / 2, toff / 2
      printf " sends_per_s_sync=%.0f sends_per_s_async=%.0f send_ratio=%.2f result=pass\n", son / 2, soff / 2, son / soff
    }'
}

rel_log "$(nproc) cores; runs: ${runs[*]}; ttl ${TTL} s; logs in $run_dir"
set_up
for run in "${runs[@]}"; do
  rel_log "run $run"
  "run_${run//-/_}"
done
if ((${#TABLE[@]})); then
  printf '\n%-13s | %8s | %7s | %10s | %13s | %8s | %8s\n' scenario requests not-2xx unanswered \
    "longest gap" lost unacked
  printf '%s\n' "${TABLE[@]}"
  printf '(lost: acknowledged sends missing on the new primary; unacked: stored without an acknowledgement)\n'
fi
exit "$status"
