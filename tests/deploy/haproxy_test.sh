#!/usr/bin/env bash
# deploy/haproxy.cfg in front of two real servers on one database and one attachment directory:
# a sign-up through one instance and a login through the other, the session of that login
# honoured by the first, a profile image uploaded through one and served (whole and in a range)
# by the other; a database outage (a TCP forwarder in front of the test cluster stopped), during
# which both stay in the balancer and serve files; then one instance draining (SIGTERM with a drain delay, so it goes on serving
# while /ready answers 503) is taken out by HAProxy's checks and gets no more requests.
#
#   haproxy_test.sh SOURCE_DIR SERVER_BINARY
#
# Which instance serves a request is forced with a test-only header (a `use-server` rule added
# to the shipped backend), so the test does not depend on the balancing.
#
# Needs MURVALE_TEST_DATABASE_URL (a superuser connection to the database postgres of a
# throw-away cluster, as scripts/test provides) and haproxy.
set -euo pipefail
SOURCE_DIR="$1"
SERVER="$2"
# shellcheck source=tests/deploy/common.sh
source "$(dirname "$0")/common.sh"

command -v haproxy >/dev/null || fail "haproxy is not installed (scripts/lib.sh installs it)"
db_url=""
scratch_database murvale_haproxy

# wait_for URL STATUS PID: until URL answers STATUS, for at most 30 s.
wait_for() {
  local _
  for _ in $(seq 1 300); do
    [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$1" || true)" == "$2" ]] && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# ---- the database, behind a TCP forwarder that the outage below stops ------------------------

# The test cluster listens on its unix socket only; a second HAProxy, in TCP mode, passes
# 127.0.0.1:PORT to it. Stopping that HAProxy is a database outage for the instances alone.
pg_dir="$(sed -n 's/.*[?&]host=\([^&]*\).*/\1/p' <<<"$db_url")"
pg_dir="$(printf '%b' "${pg_dir//%/\\x}")"
pg_port="$(sed -n 's/.*[?&]port=\([0-9]*\).*/\1/p' <<<"$db_url")"
pg_db="${db_url#postgresql://postgres@/}"
pg_db="${pg_db%%\?*}"
[[ -S "$pg_dir/.s.PGSQL.$pg_port" ]] || fail "no socket for $db_url"
forward=""
murvale_free_port forward
cat >"$DEPLOY_TMP/forward.cfg" <<CONF
defaults
    mode tcp
    timeout connect 2s
    timeout client 1h
    timeout server 1h
listen postgres
    bind 127.0.0.1:$forward
    server db unix@$pg_dir/.s.PGSQL.$pg_port
CONF
start_forward() {
  haproxy -db -f "$DEPLOY_TMP/forward.cfg" >"$DEPLOY_TMP/forward.log" 2>&1 </dev/null &
  forward_pid=$!
  DEPLOY_PIDS+=($!)
  local _
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$forward") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "the forwarder did not start: $(cat "$DEPLOY_TMP/forward.log")"
}
forward_pid=""
start_forward
db_url="postgresql://postgres@127.0.0.1:$forward/$pg_db"

# ---- two instances, started together on a fresh database (their migrations take turns) -------

mkdir -p "$DEPLOY_TMP/attachments"
declare -A port admin pid
# app2 is the one drained below; app1 stops at once at the end.
declare -A delay=([app1]=0 [app2]=60)
for name in app1 app2; do
  murvale_free_port "port[$name]"
  murvale_free_port "admin[$name]"
  mkdir -p "$DEPLOY_TMP/$name"
  (cd "$DEPLOY_TMP/$name" && exec env -i DATABASE_URL="$db_url" PORT="${port[$name]}" \
    LISTEN_ADDRESS=127.0.0.1 ADMIN_ADDRESS="127.0.0.1:${admin[$name]}" RATE_LIMITS=off \
    ATTACHMENTS_DIR="$DEPLOY_TMP/attachments" BCRYPT_COST=4 IO_THREADS=2 DB_POOL_SIZE=4 \
    TRUSTED_PROXIES=127.0.0.1/32 DRAIN_DELAY_SECONDS="${delay[$name]}" \
    "$SERVER" >"$DEPLOY_TMP/$name.out" 2>"$DEPLOY_TMP/$name.err") &
  pid[$name]=$!
  DEPLOY_PIDS+=($!)
done
for name in app1 app2; do
  wait_for "http://127.0.0.1:${admin[$name]}/ready" 200 "${pid[$name]}" ||
    fail "$name did not become ready: $(tail -n 5 "$DEPLOY_TMP/$name.err")"
done

# ---- HAProxy with the shipped file -----------------------------------------------------------

public="" stats=""
murvale_free_port public
murvale_free_port stats
servers="    server app1 127.0.0.1:${port[app1]} port ${admin[app1]}\n"
servers+="    server app2 127.0.0.1:${port[app2]} port ${admin[app2]}\n"
servers+="    use-server app1 if { req.hdr(x-test-instance) app1 }\n"
servers+="    use-server app2 if { req.hdr(x-test-instance) app2 }"
sed -e "s|^    bind :8080$|    bind 127.0.0.1:$public|" \
  -e "s|^    bind 127.0.0.1:8404$|    bind 127.0.0.1:$stats|" \
  -e "s|^    maxconn 8000$|    maxconn 1000|" \
  -e '/^    server app[0-9]* 10\.0\.0\./d' \
  -e "s|^\(    default-server .*\)$|\1\n$servers|" \
  "$SOURCE_DIR/deploy/haproxy.cfg" >"$DEPLOY_TMP/haproxy.cfg"
for changed in "bind 127.0.0.1:$public" "bind 127.0.0.1:$stats" "port ${admin[app2]}"; do
  grep -qF "$changed" "$DEPLOY_TMP/haproxy.cfg" ||
    fail "deploy/haproxy.cfg no longer has the line for $changed"
done
haproxy -c -q -f "$DEPLOY_TMP/haproxy.cfg" 2>"$DEPLOY_TMP/haproxy-check.log" ||
  fail "haproxy -c: $(cat "$DEPLOY_TMP/haproxy-check.log")"
# The shipped maxconn starts within a descriptor limit of 20,000 (HAProxy wants two a
# connection and refuses to start short of them): still running after a second is started.
sed -e "s|^    bind :8080$|    bind 127.0.0.1:$public|" -e "s|^    bind 127.0.0.1:8404$|    bind 127.0.0.1:$stats|" \
  "$SOURCE_DIR/deploy/haproxy.cfg" >"$DEPLOY_TMP/limit.cfg"
set +e
(ulimit -Hn 20000 && ulimit -n 20000 &&
  exec timeout 1 haproxy -db -f "$DEPLOY_TMP/limit.cfg" >"$DEPLOY_TMP/limit.log" 2>&1 </dev/null)
limited=$?
set -e
((limited == 124)) || fail "deploy/haproxy.cfg does not start with 20,000 descriptors: $(cat "$DEPLOY_TMP/limit.log")"
haproxy -db -f "$DEPLOY_TMP/haproxy.cfg" >"$DEPLOY_TMP/haproxy.log" 2>&1 </dev/null &
DEPLOY_PIDS+=($!)
haproxy_pid=$!

# view NAME: HAProxy's state of the instance ("UP", "DOWN", "UP 1/2", ...).
view() {
  curl -s --max-time 2 "http://127.0.0.1:$stats/stats;csv" |
    awk -F, -v s="$1" '$1 == "instances" && $2 == s { print $18 }'
}
# wait_view NAME STATE: until HAProxy's state of NAME is STATE, for at most 20 s.
wait_view() {
  local _
  for _ in $(seq 1 200); do
    [[ "$(view "$1")" == "$2" ]] && return 0
    kill -0 "$haproxy_pid" 2>/dev/null || fail "haproxy exited: $(cat "$DEPLOY_TMP/haproxy.log")"
    sleep 0.1
  done
  fail "HAProxy saw $1 as '$(view "$1")', not $2"
}
wait_view app1 UP
wait_view app2 UP

base="http://127.0.0.1:$public"
json=(-H 'Content-Type: application/json')
# on NAME WANT WHAT CURL_ARGS...: one request through HAProxy to instance NAME.
on() {
  local name="$1" want="$2" what="$3" got
  shift 3
  got="$(curl -sS --max-time 30 -o "$DEPLOY_TMP/body" -w '%{http_code}' \
    -H "X-Test-Instance: $name" "$@")" || fail "$what: curl failed ($?)"
  [[ "$got" == "$want" ]] || fail "$what: $got instead of $want: $(head -c 300 "$DEPLOY_TMP/body")"
}
# served NAME PATH: how many requests for PATH instance NAME logged.
served() {
  grep -c " $2, Content Length" "$DEPLOY_TMP/$1.err" || true
}

# ---- state lives in the database and the shared directory, not in an instance ----------------

jar="$DEPLOY_TMP/cookies"
on app1 204 "sign-up through app1" "${json[@]}" -d '{"username":"spread","password":"pw",
  "confirm_password":"pw","asymmetric_private_key":"priv","asymmetric_public_key":"pub",
  "symmetric_key":"sym"}' "$base/api/v1/signup"
on app2 200 "login through app2" -c "$jar" "${json[@]}" -d '{"username":"spread","password":"pw"}' \
  "$base/api/v1/login"
grep -q session_token "$jar" || fail "login set no session cookie"
on app1 200 "the session of app2's login, checked by app1" -b "$jar" "$base/api/v1/auth/check"
[[ "$(served app1 /api/v1/signup)" == 1 && "$(served app2 /api/v1/login)" == 1 &&
  "$(served app1 /api/v1/auth/check)" == 1 ]] || fail "the requests did not reach the instances named"

head -c 100000 /dev/urandom >"$DEPLOY_TMP/image.png"
{
  printf '{"mimetype":"image/png","extension":"png","data":"'
  base64 -w 0 "$DEPLOY_TMP/image.png"
  printf '"}'
} >"$DEPLOY_TMP/upload.json"
on app1 204 "upload through app1" -b "$jar" "${json[@]}" --data-binary "@$DEPLOY_TMP/upload.json" \
  "$base/api/v1/auth/image"
on app2 200 "login through app2 after the upload" "${json[@]}" \
  -d '{"username":"spread","password":"pw"}' "$base/api/v1/login"
link="$(sed -n 's/.*"image_link": *"\([^"]*\)".*/\1/p' "$DEPLOY_TMP/body")"
[[ -n "$link" ]] || fail "the login answer names no image: $(cat "$DEPLOY_TMP/body")"
on app2 200 "the image served by app2" "$base/files/$link"
cmp -s "$DEPLOY_TMP/body" "$DEPLOY_TMP/image.png" || fail "/files/$link from app2 is not the upload"
on app2 206 "a range of the image from app2" -r 10-19 "$base/files/$link"
cmp -s "$DEPLOY_TMP/body" <(tail -c +11 "$DEPLOY_TMP/image.png" | head -c 10) ||
  fail "the range from app2 is not bytes 10 to 19 of the upload"

# ---- a database outage takes no instance out, and files are still served ---------------------

kill "$forward_pid"
wait "$forward_pid" 2>/dev/null || true
for name in app1 app2; do
  readiness="$(curl -s --max-time 2 "http://127.0.0.1:${admin[$name]}/ready")"
  [[ "$readiness" == "ready, database unreachable" ]] ||
    fail "$name's /ready during the outage: $readiness"
done
# More than HAProxy's two failed checks at 1 s each: still both up.
sleep 2.5
[[ "$(view app1)" == UP && "$(view app2)" == UP ]] ||
  fail "HAProxy took instances out during the outage: app1 $(view app1), app2 $(view app2)"
for name in app1 app2; do
  on "$name" 200 "the image from $name during the outage" "$base/files/$link"
  cmp -s "$DEPLOY_TMP/body" "$DEPLOY_TMP/image.png" || fail "/files/$link during the outage"
  on "$name" 503 "a session check on $name during the outage" --max-time 10 -b "$jar" \
    "$base/api/v1/auth/check"
done
start_forward
for _ in $(seq 1 100); do
  [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -b "$jar" -H 'X-Test-Instance: app1' \
    "$base/api/v1/auth/check")" == 200 ]] && break
  sleep 0.1
done
on app1 200 "a session check after the outage" -b "$jar" "$base/api/v1/auth/check"
on app2 200 "a session check on app2 after the outage" -b "$jar" "$base/api/v1/auth/check"

# ---- a draining instance is taken out --------------------------------------------------------

kill -TERM "${pid[app2]}"
wait_for "http://127.0.0.1:${admin[app2]}/ready" 503 "${pid[app2]}" ||
  fail "app2's /ready did not turn 503 on SIGTERM"
wait_view app2 DOWN
before="$(served app2 /api/v1/auth/check)"
app1_checks="$(served app1 /api/v1/auth/check)"
for _ in 1 2 3 4 5 6; do
  on app2 200 "a check asked of the drained app2" -b "$jar" "$base/api/v1/auth/check"
done
[[ "$(served app2 /api/v1/auth/check)" == "$before" ]] ||
  fail "HAProxy still sent requests to app2 after its /ready answered 503"
[[ "$(served app1 /api/v1/auth/check)" == "$((app1_checks + 6))" ]] ||
  fail "app1 did not take app2's requests"
# app2 went on serving all along: the drain delay, not a closed port, took it out.
kill -0 "${pid[app2]}" 2>/dev/null || fail "app2 ended within its drain delay"
# ---- the shipped stick table for a limit across instances -----------------------------------

limited="" limited_stats=""
murvale_free_port limited
murvale_free_port limited_stats
sed -e "s|^    bind :8080$|    bind 127.0.0.1:$limited|" \
  -e "s|^    bind 127.0.0.1:8404$|    bind 127.0.0.1:$limited_stats|" \
  -e 's|^    # \(stick-table type ipv6 .*\)$|    \1|' -e 's|^    # \(http-request track-sc0 .*\)$|    \1|' \
  -e 's|^    # \(http-request return status 429 .*\)$|    \1|' -e 's|gt 120 }|gt 2 }|' \
  -e '/^    server app[0-9]* 10\.0\.0\./d' -e "s|^\(    default-server .*\)$|\1\n    server app1 127.0.0.1:${port[app1]} port ${admin[app1]}|" \
  "$SOURCE_DIR/deploy/haproxy.cfg" >"$DEPLOY_TMP/limited.cfg"
grep -q '^    stick-table type ipv6' "$DEPLOY_TMP/limited.cfg" || fail "no stick table to uncomment"
haproxy -db -f "$DEPLOY_TMP/limited.cfg" >"$DEPLOY_TMP/limited.log" 2>&1 </dev/null &
DEPLOY_PIDS+=($!)
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$limited") 2>/dev/null && break
  sleep 0.05
done
for attempt in 1 2; do
  code="$(curl -s -o /dev/null -w '%{http_code}' "${json[@]}" -d '{"username":"spread","password":"pw"}' \
    "http://127.0.0.1:$limited/api/v1/login")"
  [[ "$code" == 200 ]] || fail "login $attempt through the limited HAProxy: $code"
done
curl -s -D "$DEPLOY_TMP/limited-headers" -o "$DEPLOY_TMP/limited-body" "${json[@]}" \
  -d '{"username":"spread","password":"pw"}' "http://127.0.0.1:$limited/api/v1/login"
grep -q '^HTTP/1.1 429' "$DEPLOY_TMP/limited-headers" || fail "the third login: $(head -n 1 "$DEPLOY_TMP/limited-headers")"
grep -qi '^Retry-After: 60' "$DEPLOY_TMP/limited-headers" || fail "no Retry-After on HAProxy's 429"
[[ "$(cat "$DEPLOY_TMP/limited-body")" == "Too Many Requests" && "$(tail -c 1 "$DEPLOY_TMP/limited-body" | od -An -c | tr -d ' ')" == '\n' ]] ||
  fail "HAProxy's 429 is not the instances' form: $(od -c "$DEPLOY_TMP/limited-body" | head -n 2)"
echo "sign-up, login, session and files across two instances; an outage takes none out; a draining instance is taken out; the stick table limits across instances"
