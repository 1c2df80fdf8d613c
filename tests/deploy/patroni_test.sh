#!/usr/bin/env bash
# deploy/patroni.yml and deploy/haproxy-postgres.cfg, the database failover kit: Patroni's
# timing must let a primary that lost etcd demote itself before its leader key can expire
# (loop_wait + 2 x retry_timeout <= ttl, or two primaries may take writes at once), commits
# must wait for a synchronous replica (or a failover can lose acknowledged writes), pg_rewind
# must find what it needs to bring a demoted primary back, the installed Patroni must renew its
# leader key safely through the store the file names, and HAProxy must send new
# connections to the node whose Patroni answers /primary with 200 alone and cut the sessions of
# one that stops answering so. tests/reliability/failover.sh runs both for real.
#
#   patroni_test.sh SOURCE_DIR
set -euo pipefail
SOURCE_DIR="$1"
# shellcheck source=tests/deploy/common.sh
source "$(dirname "$0")/common.sh"

command -v haproxy >/dev/null || fail "haproxy is not installed (scripts/lib.sh installs it)"
if ! /usr/bin/python3 -c 'import yaml' 2>/dev/null; then
  fail "Debian's python3 with yaml is needed (the patroni package brings it)"
fi

patroni_version="$(patroni --version 2>/dev/null || true)"
cfg="$SOURCE_DIR/deploy/patroni.yml"
/usr/bin/python3 - "$cfg" "$patroni_version" <<'PY' || fail "deploy/patroni.yml"
import sys, yaml
c = yaml.safe_load(open(sys.argv[1]))
dcs = c["bootstrap"]["dcs"]
problems = []
ttl, loop, retry = dcs["ttl"], dcs["loop_wait"], dcs["retry_timeout"]
if loop + 2 * retry > ttl:
    problems.append(f"loop_wait {loop} + 2 x retry_timeout {retry} exceeds ttl {ttl}")
if dcs.get("synchronous_mode") is not True:
    problems.append("synchronous_mode is not on")
params = dcs["postgresql"]["parameters"]
if str(params.get("synchronous_commit", "on")) not in ("on", "remote_apply", "remote_write"):
    problems.append("synchronous_commit does not wait for the replica")
if dcs["postgresql"].get("use_pg_rewind") and str(params.get("wal_log_hints")) != "on" \
        and not any("data-checksums" in str(x) for x in c["bootstrap"].get("initdb", [])):
    problems.append("use_pg_rewind without wal_log_hints or data checksums")
# Before 3.0.3 Patroni's etcd3 client overwrote the leader key with a new lease whatever it held,
# so a primary that hung past the ttl took the key back from its successor.
version = sys.argv[2].split()[-1] if len(sys.argv) > 2 and sys.argv[2] else ""
if "etcd3" in c and version and tuple(int(x) for x in version.split(".")[:3]) < (3, 0, 3):
    problems.append(f"etcd3 with Patroni {version}, which can hand the leader key back to a "
                    "primary that hung past the ttl")
if not c["postgresql"].get("use_unix_socket"):
    problems.append("Patroni reaches its own PostgreSQL over the network")
for p in problems:
    print("FAIL:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY

# HAProxy in front of two stand-in nodes: each a TCP listener that greets with its name, and a
# REST port whose /primary answers 200 or 503 as a file says. Connections go to the one that
# answers 200, and to the other once the two swap, with the old one's sessions cut.
cfg="$SOURCE_DIR/deploy/haproxy-postgres.cfg"
pg1="" pg2="" rest1="" rest2="" front="" stats=""
for v in pg1 pg2 rest1 rest2 front stats; do murvale_free_port "$v"; done
echo 200 >"$DEPLOY_TMP/role1"
echo 503 >"$DEPLOY_TMP/role2"
/usr/bin/python3 - "$DEPLOY_TMP" "$pg1" "$pg2" "$rest1" "$rest2" <<'PY' &
import http.server, socketserver, sys, threading
tmp, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
class Node(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(self.server.name.encode() + b"\n")
        self.request.recv(1)  # until the peer closes
def rest(i):
    class Rest(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            code = int(open(f"{tmp}/role{i}").read()) if self.path == "/primary" else 404
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()
        def log_message(self, *a):
            pass
    return Rest
servers = []
for i in (1, 2):
    n = socketserver.ThreadingTCPServer(("127.0.0.1", ports[i - 1]), Node)
    n.daemon_threads = True
    n.name = f"db{i}"
    r = http.server.ThreadingHTTPServer(("127.0.0.1", ports[i + 1]), rest(i))
    servers += [n, r]
for s in servers:
    threading.Thread(target=s.serve_forever, daemon=True).start()
threading.Event().wait()
PY
DEPLOY_PIDS+=($!)
sed -e "s|^    bind :5000$|    bind 127.0.0.1:$front|" \
  -e "s|^    bind 127.0.0.1:8405$|    bind 127.0.0.1:$stats|" \
  -e '/^    server db[0-9]* 10\.0\.0\./d' \
  -e "s|^\(    default-server .*\)$|\1\n    server db1 127.0.0.1:$pg1 port $rest1\n    server db2 127.0.0.1:$pg2 port $rest2|" \
  "$cfg" >"$DEPLOY_TMP/haproxy.cfg"
grep -q "server db2 127.0.0.1:$pg2" "$DEPLOY_TMP/haproxy.cfg" ||
  fail "deploy/haproxy-postgres.cfg no longer has the lines this test fills in"
haproxy -c -q -f "$DEPLOY_TMP/haproxy.cfg" || fail "haproxy -c refused $cfg"
haproxy -db -f "$DEPLOY_TMP/haproxy.cfg" >"$DEPLOY_TMP/haproxy.log" 2>&1 </dev/null &
DEPLOY_PIDS+=($!)

# greeting: the name of the node a new connection through HAProxy reaches ("" for none).
greeting() {
  timeout 3 /usr/bin/python3 -c 'import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
print(s.makefile().readline().strip())' "$front" 2>/dev/null || true
}
# view NAME: HAProxy's view of server NAME (UP, DOWN, ...), from its statistics page.
view() {
  curl -s --max-time 2 "http://127.0.0.1:$stats/stats;csv" 2>/dev/null |
    awk -F, -v s="$1" '$1 == "postgres" && $2 == s { print $18 }'
}
# wait_for UP DOWN: until HAProxy holds UP up and DOWN down (at most 10 s; a server starts up
# until its first checks fail), then a new connection must reach UP.
wait_for() {
  local _
  for _ in $(seq 1 100); do
    [[ "$(view "$1")" == UP && "$(view "$2")" == DOWN ]] && break
    sleep 0.1
  done
  [[ "$(greeting)" == "$1" ]]
}
wait_for db1 db2 || fail "connections do not reach the node whose /primary answers 200"
# A session held open through HAProxy to db1, then the roles swap.
exec 3<>"/dev/tcp/127.0.0.1/$front"
read -r -t 3 held <&3 || true
[[ "$held" == db1 ]] || fail "the held session reached '$held', not db1"
echo 503 >"$DEPLOY_TMP/role1"
echo 200 >"$DEPLOY_TMP/role2"
wait_for db2 db1 || fail "connections do not move to the new primary"
# The demoted node's session is cut by HAProxy: reading it meets the end (status 1) rather than
# the time limit (above 128).
cut=0
read -r -t 5 _ <&3 || cut=$?
((cut == 1)) || fail "the session to the old primary is still open"
exec 3<&-
echo "ok"
