#!/usr/bin/env bash
# Scale-out under load: instances of scripts/cluster behind HAProxy on one PostgreSQL, driven by
# the soak client through HAProxy. Each run starts a fresh set on a fresh database (so N
# instances migrate it at once), checks its targets and prints a `summary` line.
#
#   tests/reliability/scaleout.sh [RUN...] [--clients 300] [--seconds 60] [--instances 3] [--keep]
#
# RUN is any of (default: all, in this order):
#   steady     the mixed soak for --seconds: 0 unexpected answers, 0 connection errors
#   crash      the soak plus 16 clients sending messages with ids of their own; one instance is
#              SIGKILLed half-way. Targets: every failure is a request that started before
#              HAProxy took the instance out, answered 502/503 by HAProxy or, when it was not the
#              first on its client connection, ended by HAProxy closing that connection (its way
#              of letting a client retry); none waits longer than 10 s; every send answered 204
#              is stored whole, and a failed send is stored whole or not at all
#   rolling    every instance in turn restarted with SIGTERM (drain), the next once HAProxy sends
#              to the new one: 0 failed requests
#   pg-restart PostgreSQL restarted (fast) under the soak: every instance becomes ready again
#              by itself and no request fails once HAProxy has them back
#   scaling    the session check and the message send with wrk, through HAProxy to 1, 2 and 3
#              instances and straight to one instance, in alternating rounds
#
# Loopback only, bounded in time (about 8 minutes for all at the defaults), not run by CI. Uses
# the cluster of tests/reliability/lib.sh, the Release server and client in build-rel/, HAProxy
# and wrk. Logs stay in a temporary directory with --keep or on failure.
# The runs are functions called by name (run_steady, ...), which shellcheck cannot follow.
# shellcheck disable=SC2317
set -euo pipefail

# shellcheck source=tests/reliability/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

clients=300
seconds=60
instances=3
keep=0
runs=()
while (($#)); do
  case "$1" in
    --clients) clients="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --instances) instances="$2"; shift ;;
    --keep) keep=1 ;;
    steady | crash | rolling | pg-restart | scaling) runs+=("$1") ;;
    -h | --help)
      murvale_usage
      exit 0
      ;;
    *) murvale_die "unknown option '$1'" ;;
  esac
  shift
done
((${#runs[@]})) || runs=(steady crash rolling pg-restart scaling)
for n in "$clients" "$seconds" "$instances"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || murvale_die "expected a positive number, got '$n'"
done
((seconds >= 20)) || murvale_die "--seconds must be at least 20 (the faults need room)"
command -v haproxy >/dev/null || murvale_die "haproxy is needed (scripts/lib.sh installs it)"

rel_lock
rel_build
client="$(rel_build_client)"
run_dir="$(mktemp -d /tmp/murvale-scaleout.XXXXXX)"
# Every soak client comes from 127.0.0.1 through HAProxy: the per-client rate limits would
# answer most of them 429, as the single-server runs have them off too.
export MURVALE_BIN="$REL_BIN" MURVALE_CLUSTER_DIR="$run_dir/cluster" BCRYPT_COST=4 RATE_LIMITS=off
ulimit -n "$(ulimit -Hn)"
started_cluster=0
status=0
extra_pids=()
# shellcheck disable=SC2317  # invoked by the trap below
cleanup() {
  local pid
  for pid in "${extra_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$MURVALE_ROOT/scripts/cluster" --stop >/dev/null 2>&1 || true
  if ((started_cluster)); then rel_pg_stop fast; fi
  if ((keep || status != 0)); then rel_log "logs kept in $run_dir"; else rm -rf "$run_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

murvale_pg_running "$REL_PG_DATA" || started_cluster=1
rel_pg_start

state() { sed -n "s/^$1=//p" "$MURVALE_CLUSTER_DIR/state" | tail -n 1; }
field() { sed -n "s/.*[[:space:]]$2=\([^[:space:]]*\).*/\1/p" <<<" $1"; }

# set_up N: a fresh database and a fresh set of N instances on it.
set_up() {
  "$MURVALE_ROOT/scripts/cluster" --stop >/dev/null 2>&1 || true
  rel_fresh_db murvale_scaleout
  DATABASE_URL="$(rel_db_url murvale_scaleout)" ATTACHMENTS_DIR="$run_dir/attachments" \
    "$MURVALE_ROOT/scripts/cluster" -n "$1" --port 0 >>"$run_dir/cluster.log" 2>&1 ||
    { tail -n 5 "$run_dir/cluster.log" >&2; murvale_die "the set did not start"; }
  mkdir -p "$run_dir/attachments"
}

# soak NAME [SECONDS]: the soak client through HAProxy in the background; waits for its load.
soak() {
  "$client" soak --port "$(state public_port)" --clients "$clients" --seconds "${2:-$seconds}" \
    --warmup 5 --tag "$1" --failures "$run_dir/$1.failures" >"$run_dir/$1.out" 2>&1 &
  SOAK_PID=$!
  rel_wait_ready "$run_dir/$1.out" "$SOAK_PID"
}
soak_wait() {
  wait "$SOAK_PID" || true
  SOAK_LINE="$(grep '^summary ' "$run_dir/$1.out" || true)"
  [[ -n "$SOAK_LINE" ]] || { tail -n 5 "$run_dir/$1.out" >&2; murvale_die "$1: no summary"; }
}
after() { sleep "$1"; }

report() {
  printf 'summary run=%s cores=%s %s\n' "$1" "$(nproc)" "$2"
  [[ "$2" == *result=pass* ]] || status=1
}

run_steady() {
  set_up "$instances"
  soak steady
  soak_wait steady
  local r
  r="$(field "$SOAK_LINE" result)"
  report steady "instances=$instances clients=$clients $(cut -d' ' -f3-5 <<<"$SOAK_LINE") \
p50_ms=$(field "$SOAK_LINE" p50_ms) p99_ms=$(field "$SOAK_LINE" p99_ms) \
max_ms=$(field "$SOAK_LINE" max_ms) unexpected=$(field "$SOAK_LINE" unexpected) \
connection_errors=$(field "$SOAK_LINE" connection_errors) result=$r"
}

run_crash() {
  set_up "$instances"
  soak crash
  "$client" crash --port "$(state public_port)" --clients 16 --seconds "$seconds" --tag sends \
    --sends "$run_dir/sends" >"$run_dir/sends.out" 2>&1 &
  local sends_pid=$! victim=$(((instances + 1) / 2))
  rel_wait_ready "$run_dir/sends.out" "$sends_pid"
  after "$((seconds / 2))"
  local killed_ms down_ms
  killed_ms="$(rel_now_ms)"
  kill -KILL "$(state "pid_$victim")"
  # When HAProxy stopped choosing it: its view turns DOWN.
  for _ in $(seq 1 200); do
    [[ "$(curl -s "http://127.0.0.1:$(state stats_port)/stats;csv" |
      awk -F, -v s="app$victim" '$2 == s { print $18 }')" == DOWN* ]] && break
    sleep 0.05
  done
  down_ms="$(rel_now_ms)"
  soak_wait crash
  wait "$sends_pid" || true

  # Every send of the crash clients against the rows.
  rel_psql murvale_scaleout "SELECT d.id, count(m.id) FROM message_data d LEFT JOIN messages m
    ON m.message_data_id = d.id GROUP BY d.id" | tr '|' ' ' >"$run_dir/stored"
  local sends_line failures_line
  sends_line="$(awk '
    FNR == NR { stored[$1] = $2; next }
    {
      sends++; has = $1 in stored; n = has ? stored[$1] : 0
      if ($3 == 204) { ok++; if (n != $2) { bad++; print "lost: " $1 " " n "/" $2 > "/dev/stderr" } }
      else {
        failed++
        if (has && n != $2) { bad++; print "half: " $1 > "/dev/stderr" }
        if ($3 != 0 && $3 != 502 && $3 != 503) { bad++; print "send answered " $3 ": " $1 > "/dev/stderr" }
      }
    }
    END { printf "sends=%d sends_204=%d sends_failed=%d send_violations=%d", sends, ok, failed, bad }
  ' "$run_dir/stored" "$run_dir/sends")"
  # Every failed request of the soak: HAProxy's answer, started before the instance was out.
  failures_line="$(awk \
    -v down="$down_ms" -v killed="$killed_ms" '
    NF == 4 {
      failed++; by[$4]++
      if ($4 != 0 && $4 != 502 && $4 != 503) { bad++; print "failure with status " $4 > "/dev/stderr" }
      else if ($1 > down + 100) { bad++; print "failure after the instance was out: " $0 > "/dev/stderr" }
      if ($2 - $1 > 10000) { bad++; print "waited " $2 - $1 " ms" > "/dev/stderr" }
    }
    END {
      s = ""; for (k in by) s = s (s == "" ? "" : ",") k ":" by[k]
      printf "failed=%d by_status=%s failure_violations=%d", failed, s == "" ? "none" : s, bad
    }' "$run_dir/crash.failures")"
  local ok=pass
  [[ "$(field " $sends_line" send_violations)" == 0 ]] || ok=FAIL
  [[ "$(field " $failures_line" failure_violations)" == 0 ]] || ok=FAIL
  [[ "$(field " $sends_line" sends_204)" -gt 0 ]] || ok=FAIL
  report crash "instances=$instances clients=$clients+16 requests=$(field "$SOAK_LINE" requests) \
out_after_ms=$((down_ms - killed_ms)) $failures_line $sends_line \
soak_max_ms=$(field "$SOAK_LINE" max_ms) result=$ok"
}

run_rolling() {
  set_up "$instances"
  # Long enough for every restart: a drain delay of 3 s, the drain, a start and two checks.
  local length=$((seconds > 10 * instances + 20 ? seconds : 10 * instances + 20)) i started
  soak rolling "$length"
  after 5
  started="$(rel_now_ms)"
  for ((i = 1; i <= instances; i++)); do
    "$MURVALE_ROOT/scripts/cluster" --restart "$i" >>"$run_dir/cluster.log" 2>&1 ||
      murvale_die "restarting instance $i failed"
  done
  local took=$(($(rel_now_ms) - started))
  soak_wait rolling
  local failed=$(($(field "$SOAK_LINE" unexpected) + $(field "$SOAK_LINE" connection_errors)))
  report rolling "instances=$instances clients=$clients restarted=$instances restarts_ms=$took \
requests=$(field "$SOAK_LINE" requests) rate=$(field "$SOAK_LINE" rate) failed=$failed \
by_status=$(field "$SOAK_LINE" failed_by_status) max_ms=$(field "$SOAK_LINE" max_ms) \
result=$([[ $failed == 0 ]] && echo pass || echo FAIL)"
}

run_pg_restart() {
  set_up "$instances"
  soak pg-restart
  after "$((seconds / 3))"
  local stopped back ready_ms i _
  stopped="$(rel_now_ms)"
  rel_pg_stop fast
  sleep 5
  murvale_pg_start "$REL_PG_DATA" "$REL_PG_LOG" 9>&-
  back="$(rel_now_ms)"
  # Every instance by itself, nothing restarted.
  for ((i = 1; i <= instances; i++)); do
    for _ in $(seq 1 300); do
      [[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$(state "admin_$i")/ready")" \
        == 200 ]] && break
      sleep 0.1
    done
  done
  ready_ms=$(($(rel_now_ms) - back))
  local up=0
  for _ in $(seq 1 600); do
    up="$(curl -s "http://127.0.0.1:$(state stats_port)/stats;csv" |
      awk -F, '$1 == "instances" && $2 ~ /^app/ && $18 ~ /^UP/ { n++ } END { print n + 0 }')"
    ((up == instances)) && break
    sleep 0.1
  done
  local serving_ms=$(($(rel_now_ms) - back))
  soak_wait pg-restart
  local late
  late="$(awk -v from="$((back + serving_ms + 500))" \
    '$1 > from { n++ } END { print n + 0 }' "$run_dir/pg-restart.failures")"
  local same=1
  for ((i = 1; i <= instances; i++)); do rel_running "$(state "pid_$i")" || same=0; done
  report pg-restart "instances=$instances clients=$clients down_ms=$((back - stopped)) \
all_ready_after_ms=$ready_ms haproxy_all_up_after_ms=$serving_ms \
failed_while_down=$(wc -l <"$run_dir/pg-restart.failures") failed_after_up=$late \
same_processes=$same result=$([[ $late == 0 && $same == 1 && $up == "$instances" ]] && echo pass || echo FAIL)"
}

# wrk_rps SCRIPT URL: requests a second of one 5 s wrk round.
wrk_rps() {
  local out
  out="$(MURVALE_COOKIE="$cookie" MURVALE_DATA=ZGF0YQ== MURVALE_KEY=key MURVALE_KEY_A=ak-a \
    MURVALE_KEY_B=ak-b timeout 60 wrk -t 4 -c 64 -d 5s -s "$MURVALE_ROOT/bench/wrk/$1" "$2" 2>&1)"
  local line
  line="$(grep '^RESULT ' <<<"$out" | tail -n 1)"
  [[ -n "$line" ]] || murvale_die "wrk printed no result: $(tail -n 2 <<<"$out")"
  (($(field "$line" status_errors) == 0)) || murvale_die "wrk saw errors: $line"
  printf '%.0f\n' "$(field "$line" rps)"
}

run_scaling() {
  command -v wrk >/dev/null || murvale_die "wrk is needed for the scaling run"
  set_up 3
  # HAProxy to the first one and the first two instances as well, from the set's own file.
  local k ports=() cfg
  for k in 1 2; do
    local p s
    murvale_free_port p
    murvale_free_port s
    cfg="$run_dir/haproxy-$k.cfg"
    awk -v k="$k" -v p="$p" -v s="$s" '
      /^    server app/ { if (++n > k) next }
      /^    bind 127.0.0.1:/ { if (!b++) { print "    bind 127.0.0.1:" p; next } else { print "    bind 127.0.0.1:" s; next } }
      { print }' "$MURVALE_CLUSTER_DIR/haproxy.cfg" >"$cfg"
    haproxy -db -f "$cfg" >>"$run_dir/haproxy-$k.log" 2>&1 </dev/null &
    extra_pids+=($!)
    ports+=("$p")
  done
  ports+=("$(state public_port)")
  sleep 3
  local direct
  direct="http://127.0.0.1:$(state port_1)"
  local body='{"username":"scale","password":"pw","confirm_password":"pw",
    "asymmetric_private_key":"priv","asymmetric_public_key":"pub","symmetric_key":"sym"}'
  curl -s -o /dev/null -H 'Content-Type: application/json' -d "$body" "$direct/api/v1/signup"
  cookie="$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
    -d '{"username":"scale","password":"pw"}' "$direct/api/v1/login" |
    sed -n 's/^Set-Cookie: session_token=\([^;]*\).*/\1/Ip' | tr -d '\r')"
  [[ -n "$cookie" ]] || murvale_die "no session for the scaling run"
  local route script path target line
  for route in check send; do
    script=session.lua
    path=/api/v1/auth/check
    if [[ "$route" == send ]]; then script=send.lua; path=/api/v1/auth/message; fi
    declare -A sum=()
    for _ in 1 2 3; do
      sum[direct]=$((${sum[direct]:-0} + $(wrk_rps "$script" "$direct$path")))
      for k in 1 2 3; do
        target="http://127.0.0.1:${ports[$((k - 1))]}$path"
        sum[$k]=$((${sum[$k]:-0} + $(wrk_rps "$script" "$target")))
      done
    done
    line="route=$route direct_1=$((sum[direct] / 3)) haproxy_1=$((sum[1] / 3))"
    line+=" haproxy_2=$((sum[2] / 3)) haproxy_3=$((sum[3] / 3))"
    report scaling "$line wrk_connections=64 wrk_threads=4 rounds=3x5s result=pass"
    unset sum
  done
}

rel_log "$(nproc) cores; runs: ${runs[*]}; logs in $run_dir"
for run in "${runs[@]}"; do
  rel_log "run $run"
  "run_${run//-/_}"
done
"$MURVALE_ROOT/scripts/cluster" --stop >/dev/null 2>&1 || true
exit "$status"
