#!/usr/bin/env bash
# deploy/nginx.conf in front of the real server on its own database, run with the settings of
# deploy/murvale.env: Debian's nginx with the file as shipped but for its ports, upstream
# address and certificate (a self-signed one made here), then the client's address and the
# Secure cookie as the server sees them through nginx, sign-up, login, the session check, the events channel's switch to WebSocket, a
# profile image upload and its download under
# /files/ over TLS; the body limit on both sides of 64 MiB; the redirect from plain HTTP; and the
# forwarding headers as an upstream receives them.
#
#   nginx_test.sh SOURCE_DIR SERVER_BINARY
#
# Needs MURVALE_TEST_DATABASE_URL (a superuser connection to the database postgres of a
# throw-away cluster, as scripts/test provides).
set -euo pipefail
SOURCE_DIR="$1"
SERVER="$2"
# shellcheck source=tests/deploy/common.sh
source "$(dirname "$0")/common.sh"

db_url=""
scratch_database murvale_nginx

# ---- certificate, server ---------------------------------------------------------------------

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$DEPLOY_TMP/key.pem" -out "$DEPLOY_TMP/cert.pem" 2>/dev/null

server_port="" https_port="" http_port="" echo_port=""
murvale_free_port server_port
mkdir -p "$DEPLOY_TMP/attachments" "$DEPLOY_TMP/server"
# The settings of deploy/murvale.env, as the unit gives them, but for this test's port,
# directory, database and cost.
mapfile -t shipped < <(grep -E '^[A-Z_]+=' "$SOURCE_DIR/deploy/murvale.env")
(cd "$DEPLOY_TMP/server" && exec env -i "${shipped[@]}" DATABASE_URL="$db_url" PORT="$server_port" \
  ATTACHMENTS_DIR="$DEPLOY_TMP/attachments" BCRYPT_COST=4 IO_THREADS=2 DB_POOL_SIZE=4 ADMIN_ADDRESS= \
  "$SERVER" >"$DEPLOY_TMP/server.out" 2>"$DEPLOY_TMP/server.err") &
DEPLOY_PIDS+=($!)

# wait_for URL STATUS PID [CURL_ARGS...]: until URL answers STATUS, for at most 30 s.
wait_for() {
  local url="$1" want="$2" pid="$3" _
  shift 3
  for _ in $(seq 1 300); do
    [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$@" "$url" || true)" == "$want" ]] &&
      return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
wait_for "http://127.0.0.1:$server_port/api/v1/auth/check" 401 "${DEPLOY_PIDS[-1]}" ||
  fail "the server did not start: $(cat "$DEPLOY_TMP/server.err")"

# ---- nginx -----------------------------------------------------------------------------------

murvale_free_port https_port
murvale_free_port http_port
user_line=""
# As root the workers would otherwise run as nobody, who cannot enter the private directory
# that holds the buffered bodies.
[[ "$(id -u)" -eq 0 ]] && user_line="user root;"

# start_nginx NAME UPSTREAM_PORT [EXTRA_HTTP_TEXT]: deploy/nginx.conf with this test's ports,
# upstream and certificate, inside a main file of its own; waits until it answers.
start_nginx() {
  local dir="$DEPLOY_TMP/$1"
  mkdir -p "$dir"
  sed -e "s|^\(\s*listen\) 443 ssl|\1 127.0.0.1:$https_port ssl|" \
    -e "s|^\(\s*listen\) 80;|\1 127.0.0.1:$http_port;|" \
    -e '/listen \[::\]/d' \
    -e "s|server 127.0.0.1:8080;|server 127.0.0.1:$2;|" \
    -e "s|/etc/ssl/murvale/fullchain.pem|$DEPLOY_TMP/cert.pem|" \
    -e "s|/etc/ssl/murvale/privkey.pem|$DEPLOY_TMP/key.pem|" \
    "$SOURCE_DIR/deploy/nginx.conf" >"$dir/murvale.conf"
  for changed in "$https_port ssl" "$http_port;" "127.0.0.1:$2;" "$DEPLOY_TMP/cert.pem"; do
    grep -qF "$changed" "$dir/murvale.conf" || fail "deploy/nginx.conf no longer has the line for $changed"
  done
  cat >"$dir/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  include $dir/murvale.conf;
  ${3:-}
}
CONF
  nginx -t -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/test.log" 2>&1 ||
    fail "nginx -t: $(cat "$dir/test.log")"
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/stdout.log" 2>&1 &
  DEPLOY_PIDS+=($!)
  NGINX_PID=$!
  wait_for "http://127.0.0.1:$http_port/" 301 "$NGINX_PID" ||
    fail "nginx did not start: $(cat "$dir/error.log")"
}

stop_nginx() {
  kill "$NGINX_PID"
  wait "$NGINX_PID" 2>/dev/null || true
}

base="https://localhost:$https_port"
# tls CURL_ARGS...: curl over TLS to this test's nginx, trusting only its certificate.
tls() {
  curl -sS --max-time 60 --cacert "$DEPLOY_TMP/cert.pem" \
    --resolve "localhost:$https_port:127.0.0.1" "$@"
}
# expect_status WANT WHAT CURL_ARGS...
expect_status() {
  local want="$1" what="$2" got
  shift 2
  got="$(tls -o "$DEPLOY_TMP/body" -w '%{http_code}' "$@")" || fail "$what: curl failed ($?)"
  [[ "$got" == "$want" ]] || fail "$what: $got instead of $want: $(head -c 300 "$DEPLOY_TMP/body")"
}

# ---- what an upstream receives ---------------------------------------------------------------

murvale_free_port echo_port
start_nginx forwarding "$echo_port" "server {
    listen 127.0.0.1:$echo_port;
    location / {
      return 200 'for=\$http_x_forwarded_for proto=\$http_x_forwarded_proto host=\$http_host\n';
    }
  }"
# A client's own claim about its address does not pass.
seen="$(tls -H 'X-Forwarded-For: 203.0.113.7' -H 'X-Forwarded-Proto: http' "$base/api/v1/x")"
[[ "$seen" == "for=127.0.0.1 proto=https host=localhost" ]] || fail "the upstream saw: $seen"
stop_nginx

# ---- the real server behind it ---------------------------------------------------------------

start_nginx proxy "$server_port"
location="$(curl -s -o /dev/null -w '%{redirect_url}' -H 'Host: chat.example.com' \
  "http://127.0.0.1:$http_port/api/v1/login?x=1")"
[[ "$location" == "https://chat.example.com/api/v1/login?x=1" ]] || fail "plain HTTP went to $location"

jar="$DEPLOY_TMP/cookies"
json=(-H 'Content-Type: application/json')
expect_status 204 signup "${json[@]}" -d '{"username":"proxied","password":"pw",
  "confirm_password":"pw","asymmetric_private_key":"priv","asymmetric_public_key":"pub",
  "symmetric_key":"sym"}' "$base/api/v1/signup"
# From another loopback address than nginx's own, so that the server's view of the client
# tells the two apart.
expect_status 200 login --interface 127.0.0.2 -c "$jar" "${json[@]}" \
  -d '{"username":"proxied","password":"pw"}' "$base/api/v1/login"
grep -q session_token "$jar" || fail "login set no session cookie"
# With the shipped TRUSTED_PROXIES the server believes nginx: the cookie is Secure (the
# jar's fourth column), and the client is the one nginx saw, not nginx.
[[ "$(awk '$6 == "session_token" { print $4 }' "$jar")" == TRUE ]] ||
  fail "the session cookie through nginx is not Secure: $(cat "$jar")"
grep -q '"route":"/api/v1/login","status":200,.*"client":"127.0.0.2"' "$DEPLOY_TMP/server.out" ||
  fail "the access log does not name the client behind nginx: $(tail -n 3 "$DEPLOY_TMP/server.out")"
# The request line, which carries the path, is off.
if grep -q 'POST /api/v1/login' "$DEPLOY_TMP/server.err"; then
  fail "the plain request line is on: $(cat "$DEPLOY_TMP/server.err")"
fi
expect_status 200 "session check" -b "$jar" "$base/api/v1/auth/check"
expect_status 401 "session check without the cookie" "$base/api/v1/auth/check"
# The events channel's switch reaches the server and its 101 comes back (curl stops there).
switched="$(tls --http1.1 -o /dev/null -w '%{http_code}' --max-time 3 -b "$jar" \
  -H 'Connection: Upgrade' \
  -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' \
  -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "$base/api/v1/auth/events" || true)"
[[ "$switched" == 101 ]] || fail "the events channel through nginx answered $switched, not 101"
expect_status 426 "the events channel without the switch" --http1.1 -b "$jar" "$base/api/v1/auth/events"
# The path reaches the server as the client sent it, and the server cleans it itself.
expect_status 301 "a path with a double slash" --path-as-is "$base/api/v1//auth/check"

# 3 MiB of image, 4 MiB of Base64: past nginx's default body limit of 1 MiB.
head -c $((3 << 20)) /dev/urandom >"$DEPLOY_TMP/image.png"
{
  printf '{"mimetype":"image/png","extension":"png","data":"'
  base64 -w 0 "$DEPLOY_TMP/image.png"
  printf '"}'
} >"$DEPLOY_TMP/upload.json"
expect_status 204 upload -b "$jar" "${json[@]}" --data-binary "@$DEPLOY_TMP/upload.json" \
  "$base/api/v1/auth/image"
expect_status 200 "login after the upload" "${json[@]}" \
  -d '{"username":"proxied","password":"pw"}' "$base/api/v1/login"
link="$(sed -n 's/.*"image_link": *"\([^"]*\)".*/\1/p' "$DEPLOY_TMP/body")"
[[ -n "$link" ]] || fail "the login answer names no image: $(cat "$DEPLOY_TMP/body")"
expect_status 200 "the image under /files/" -D "$DEPLOY_TMP/answer-headers" "$base/files/$link"
cmp -s "$DEPLOY_TMP/body" "$DEPLOY_TMP/image.png" || fail "/files/$link is not the uploaded image"
grep -qi '^X-Content-Type-Options: nosniff' "$DEPLOY_TMP/answer-headers" ||
  fail "the server's file headers did not pass: $(cat "$DEPLOY_TMP/answer-headers")"
expect_status 206 "a range of the image" -r 10-19 "$base/files/$link"
cmp -s "$DEPLOY_TMP/body" <(tail -c +11 "$DEPLOY_TMP/image.png" | head -c 10) ||
  fail "the range is not bytes 10 to 19 of the image"

# A login of exactly MAX_BODY_BYTES (64 MiB) reaches the server, which reads the first JSON value
# and ignores the rest; one byte more stops at nginx.
printf '{"username":"proxied","password":"pw"}' >"$DEPLOY_TMP/limit"
truncate -s $((64 << 20)) "$DEPLOY_TMP/limit"
expect_status 200 "a login of MAX_BODY_BYTES" "${json[@]}" --data-binary "@$DEPLOY_TMP/limit" \
  "$base/api/v1/login"
cp "$DEPLOY_TMP/limit" "$DEPLOY_TMP/over"
truncate -s $(((64 << 20) + 1)) "$DEPLOY_TMP/over"
expect_status 413 "a body over the limit" "${json[@]}" --data-binary "@$DEPLOY_TMP/over" \
  "$base/api/v1/login"
grep -q 'client intended to send too large body' "$DEPLOY_TMP/proxy/error.log" ||
  fail "the 413 did not come from nginx"
stop_nginx
echo "signup, login, check, upload, /files/ and ranges through TLS; limits and headers hold"
