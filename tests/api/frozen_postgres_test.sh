#!/usr/bin/env bash
# The real server over a PostgreSQL frozen with SIGSTOP (postmaster and backends), as a hung or
# partitioned database server looks to its clients.
#
#   tests/api/frozen_postgres_test.sh SERVER_BINARY
#
# The cluster is a private one of this run, never the shared test cluster, which other tests use
# meanwhile. With DB_STATEMENT_TIMEOUT_SECONDS=2, every request that needs the database while it
# is frozen gets its route's failure answer (503 from the session gate and from login) within
# the deadline and a margin; the outage is logged once; after SIGCONT the same process serves
# again without a restart. Exits 0 only when all of that holds.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

binary="${1:?usage: $0 SERVER_BINARY}"
deadline=2
# What an answer may take beyond the deadline on a machine busy with other builds.
margin_ms=1500
pg_port=5432  # names the socket in the private directory only: the cluster takes no TCP

tmp="$(mktemp -d /tmp/murvale-frozen.XXXXXX)"
server_pid=""
frozen=()
failures=0

# shellcheck disable=SC2317  # invoked by the trap below
cleanup() {
  # Never leave a cluster stopped behind.
  ((${#frozen[@]} == 0)) || kill -CONT "${frozen[@]}" 2>/dev/null || true
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [[ -f "$tmp/data/postmaster.pid" ]]; then
    murvale_pg_stop "$tmp/data" immediate || murvale_log "could not stop the private cluster"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  murvale_log "FAIL: $*"
  failures=$((failures + 1))
}

now_ms() { date +%s%3N; }

# The postmaster and every process it started.
cluster_pids() {
  local postmaster status
  postmaster="$(head -n 1 "$tmp/data/postmaster.pid")"
  echo "$postmaster"
  for status in /proc/[0-9]*/status; do
    if [[ "$(awk '/^PPid:/ { print $2 }' "$status" 2>/dev/null)" == "$postmaster" ]]; then
      basename "$(dirname "$status")"
    fi
  done
}

# request NAME METHOD PATH [BODY]: sends one request with the session cookie and writes
# "STATUS MILLISECONDS" to $tmp/NAME.
request() {
  local name="$1" method="$2" path="$3" body="${4:-}" start status
  start="$(now_ms)"
  status="$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 -X "$method" \
    -b "$tmp/cookies" -c "$tmp/cookies.$name" ${body:+--data "$body"} \
    "http://127.0.0.1:$http_port$path" || true)"
  echo "$status $(($(now_ms) - start))" >"$tmp/$name"
}

# expect NAME STATUS: the answer of request NAME had STATUS within the deadline and margin.
expect() {
  local got ms
  read -r got ms <"$tmp/$1"
  [[ "$got" == "$2" ]] || fail "$1 answered $got, expected $2"
  ((ms <= deadline * 1000 + margin_ms)) || fail "$1 took $ms ms"
  murvale_log "$1: $got in $ms ms"
}

command -v curl >/dev/null || murvale_die "curl is needed"
if murvale_is_root; then
  chown postgres:postgres "$tmp"
fi
murvale_pg_check_socket "$tmp" "$pg_port"
murvale_pg_initdb "$tmp/data" --no-sync
{
  printf 'listen_addresses = %s\n' "''"
  printf 'unix_socket_directories = %s\n' "$(murvale_conf_quote "$tmp")"
  printf 'port = %s\n' "$pg_port"
  printf 'fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n'
} | murvale_as_pg tee -a "$tmp/data/postgresql.conf" >/dev/null
murvale_pg_start "$tmp/data" "$tmp/postgres.log"

mkdir -p "$tmp/attachments"
: >"$tmp/server.log"
env -i PATH="$PATH" DATABASE_URL="$(murvale_pg_uri "$tmp" "$pg_port" postgres)" PORT=0 \
  LISTEN_ADDRESS=127.0.0.1 ADMIN_ADDRESS= BCRYPT_COST=4 DB_STATEMENT_TIMEOUT_SECONDS="$deadline" \
  ATTACHMENTS_DIR="$tmp/attachments" "$binary" >"$tmp/statements.log" 2>"$tmp/server.log" &
server_pid=$!

# The second listening line names the port taken.
http_port=""
for _ in $(seq 1 600); do
  http_port="$(sed -n 's/.*Listening on port :\([1-9][0-9]*\)$/\1/p' "$tmp/server.log")"
  [[ -z "$http_port" ]] || break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n "$http_port" ]] || { cat "$tmp/server.log" >&2; murvale_die "the server did not start"; }

credentials='{"username":"frozen","password":"pw"'
request signup POST /api/v1/signup "$credentials"',"confirm_password":"pw","asymmetric_private_key":"a","asymmetric_public_key":"b","symmetric_key":"c"}'
expect signup 204
request login POST /api/v1/login "$credentials}"
expect login 200
cp "$tmp/cookies.login" "$tmp/cookies"
request check GET /api/v1/auth/check
expect check 200

mapfile -t frozen < <(cluster_pids)
kill -STOP "${frozen[@]}"
murvale_log "froze PostgreSQL (${#frozen[@]} processes)"
# Two waves: the first finds the idle connections, the second has to connect.
for wave in 1 2; do
  clients=()
  for i in 1 2 3; do
    request "frozen$wave-check$i" GET /api/v1/auth/check &
    clients+=($!)
  done
  for i in 1 2; do
    request "frozen$wave-login$i" POST /api/v1/login "$credentials}" &
    clients+=($!)
  done
  wait "${clients[@]}"
  for i in 1 2 3; do expect "frozen$wave-check$i" 503; done
  for i in 1 2; do expect "frozen$wave-login$i" 503; done
done

kill -CONT "${frozen[@]}"
frozen=()
murvale_log "let PostgreSQL go on"
start="$(now_ms)"
status=""
while (($(now_ms) - start < 15000)); do
  request recovered GET /api/v1/auth/check
  read -r status _ <"$tmp/recovered"
  [[ "$status" != 200 ]] || break
  sleep 0.1
done
[[ "$status" == 200 ]] || fail "still answering $status after SIGCONT"
murvale_log "serving again $(($(now_ms) - start)) ms after SIGCONT"
kill -0 "$server_pid" 2>/dev/null || fail "the server did not survive"

outages="$(grep -c 'database: cannot reach the server' "$tmp/server.log" || true)"
((outages == 1)) || fail "the outage was logged $outages times"
grep -q 'database: reachable again' "$tmp/server.log" || fail "the end of the outage was not logged"
if ((failures)); then
  cat "$tmp/server.log" >&2
  exit 1
fi
