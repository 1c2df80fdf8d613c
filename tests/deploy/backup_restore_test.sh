#!/usr/bin/env bash
# The backup and restore of docs/operations.md, step by step, on a database made by
# deploy/postgres-role.sql: a user with a profile image and a session is backed up (the dump
# first, then the files, neither readable by others), the session is revoked, the database is
# dropped and the files lost; after the restore the user logs in, the image is served, and the
# session revoked after the dump is not valid again.
#
#   backup_restore_test.sh SOURCE_DIR ADMIN_BINARY SERVER_BINARY
#
# Needs MURVALE_TEST_DATABASE_URL (a superuser connection to the database postgres of a
# throw-away cluster, as scripts/test provides).
set -euo pipefail
SOURCE_DIR="$1"
ADMIN="$2"
SERVER="$3"
# shellcheck source=tests/deploy/common.sh
source "$(dirname "$0")/common.sh"

admin_url="${MURVALE_TEST_DATABASE_URL:?MURVALE_TEST_DATABASE_URL is not set; run scripts/test}"
pg_dir="$(sed -n 's/.*[?&]host=\([^&]*\).*/\1/p' <<<"$admin_url")"
pg_dir="$(printf '%b' "${pg_dir//%/\\x}")"
pg_port="$(sed -n 's/.*[?&]port=\([0-9]*\).*/\1/p' <<<"$admin_url")"
# The commands of the documents, pointed at the test cluster instead of the local default.
pg=(-h "$pg_dir" -p "$pg_port" -U postgres)
name="murvale_restore_$$_$RANDOM"
psql -q -X -v ON_ERROR_STOP=1 -v role="$name" -v db="$name" -f - "$admin_url" \
  <"$SOURCE_DIR/deploy/postgres-role.sql" >"$DEPLOY_TMP/psql.log" 2>&1 ||
  fail "the role script failed: $(cat "$DEPLOY_TMP/psql.log")"
DEPLOY_CLEANUPS+=("psql -q -X '$admin_url' -c 'DROP DATABASE IF EXISTS $name WITH (FORCE)' -c 'DROP ROLE IF EXISTS $name' >/dev/null")
url="${admin_url/postgres@\/postgres\?/$name@/$name?}"
attachments="$DEPLOY_TMP/attachments"
backups="$DEPLOY_TMP/backups"
mkdir -p "$attachments"

port=""
murvale_free_port port
server_pid=""
start_server() {
  (cd "$DEPLOY_TMP" && exec env -i DATABASE_URL="$url" PORT="$port" ATTACHMENTS_DIR="$attachments" \
    BCRYPT_COST=4 IO_THREADS=1 DB_POOL_SIZE=2 ADMIN_ADDRESS= "$SERVER" \
    >>"$DEPLOY_TMP/server.out" 2>>"$DEPLOY_TMP/server.err") &
  server_pid=$!
  DEPLOY_PIDS+=($!)
  local _
  for _ in $(seq 1 300); do
    [[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/v1/auth/check" || true)" == 401 ]] &&
      return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the server did not start: $(tail -n 5 "$DEPLOY_TMP/server.err")"
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}
# call WANT WHAT CURL_ARGS...
call() {
  local want="$1" what="$2" got
  shift 2
  got="$(curl -sS -o "$DEPLOY_TMP/body" -w '%{http_code}' "$@")" || fail "$what: curl failed"
  [[ "$got" == "$want" ]] || fail "$what: $got instead of $want: $(head -c 200 "$DEPLOY_TMP/body")"
}
base="http://127.0.0.1:$port/api/v1"
json=(-H 'Content-Type: application/json')
login='{"username":"kept","password":"pw"}'

start_server
call 204 signup "${json[@]}" -d '{"username":"kept","password":"pw","confirm_password":"pw",
  "asymmetric_private_key":"priv","asymmetric_public_key":"pub","symmetric_key":"sym"}' "$base/signup"
call 200 login -c "$DEPLOY_TMP/jar" "${json[@]}" -d "$login" "$base/login"
head -c 5000 /dev/urandom >"$DEPLOY_TMP/image.png"
printf '{"mimetype":"image/png","extension":"png","data":"%s"}' "$(base64 -w 0 "$DEPLOY_TMP/image.png")" \
  >"$DEPLOY_TMP/upload.json"
call 204 upload -b "$DEPLOY_TMP/jar" "${json[@]}" --data-binary "@$DEPLOY_TMP/upload.json" "$base/auth/image"

# ---- the backup, as written -------------------------------------------------------------------
(
  install -d -m 0700 "$backups"
  umask 077
  b="$backups/$(date +%F)"
  pg_dump -Fc -f "$b.dump" "$url"
  mkdir -p "$backups/attachments"
  cp -an "$attachments/." "$backups/attachments/"
) || fail "the backup commands failed"
b="$backups/$(date +%F)"
[[ "$(stat -c %a "$b.dump")" == 600 ]] || fail "the dump is readable by others: $(stat -c %a "$b.dump")"
[[ -n "$(ls "$backups/attachments")" ]] || fail "no file was copied"

# After the backup: the session is revoked (a stolen phone, say).
env -i DATABASE_URL="$url" ATTACHMENTS_DIR="$attachments" "$ADMIN" sessions revoke kept >/dev/null
call 401 "the revoked session" -b "$DEPLOY_TMP/jar" "$base/auth/check"

# ---- the loss, then the restore, as written ---------------------------------------------------
stop_server
dropdb "${pg[@]}" --if-exists "$name"
rm -rf "${attachments:?}"/*
createdb "${pg[@]}" "$name"
psql -q -X "${pg[@]}" -d "$name" -c "REVOKE ALL ON DATABASE $name FROM PUBLIC" \
  -c "GRANT CONNECT ON DATABASE $name TO $name" \
  -c 'REVOKE CREATE ON SCHEMA public FROM PUBLIC' -c "GRANT USAGE, CREATE ON SCHEMA public TO $name"
pg_restore "${pg[@]}" -d "$name" <"$b.dump"
cp -an "$backups/attachments/." "$attachments/"
chown -R --reference="$attachments" "$attachments"
psql -q -X "${pg[@]}" -d "$name" -c 'DELETE FROM sessions'
start_server

call 401 "the session revoked after the dump, after the restore" -b "$DEPLOY_TMP/jar" "$base/auth/check"
call 200 "login after the restore" "${json[@]}" -d "$login" "$base/login"
link="$(sed -n 's/.*"image_link": *"\([^"]*\)".*/\1/p' "$DEPLOY_TMP/body")"
[[ -n "$link" ]] || fail "the restored user has no image"
call 200 "the restored image" "http://127.0.0.1:$port/files/$link"
cmp -s "$DEPLOY_TMP/body" "$DEPLOY_TMP/image.png" || fail "the restored image differs"
owner="$(psql -X -At "${pg[@]}" -d "$name" -c "SELECT tableowner FROM pg_tables WHERE tablename = 'users'")"
[[ "$owner" == "$name" ]] || fail "the restored tables belong to $owner, not the server's role"
echo "backed up, lost and restored: the user logs in, the image is served, no old session holds"
