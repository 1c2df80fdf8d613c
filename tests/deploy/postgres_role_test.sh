#!/usr/bin/env bash
# deploy/postgres-role.sql gives the server what it needs and no more: as that role the admin
# program creates the schema on the empty database and the server serves a sign-up and login,
# while creating a database, a role or a schema is refused. (Which databases it may reach at all
# is pg_hba.conf's matter; this test cluster trusts every local connection.)
#
#   postgres_role_test.sh SOURCE_DIR ADMIN_BINARY SERVER_BINARY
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
[[ "$admin_url" == postgresql://postgres@/postgres\?* ]] ||
  fail "expected a URI for the user postgres and the database postgres"
name="murvale_role_$$_$RANDOM"
# As the documents say to run it: from standard input, with no password on the command line.
psql -q -X -v ON_ERROR_STOP=1 -v role="$name" -v db="$name" -f - "$admin_url" \
  <"$SOURCE_DIR/deploy/postgres-role.sql" >"$DEPLOY_TMP/psql.log" 2>&1 ||
  fail "the role script failed: $(cat "$DEPLOY_TMP/psql.log")"
[[ "$(psql -X -At "$admin_url" -c "SELECT rolpassword IS NULL FROM pg_authid WHERE rolname = '$name'")" == t ]] ||
  fail "the role got a password without one given"
DEPLOY_CLEANUPS+=("psql -q -X '$admin_url' -c 'DROP DATABASE IF EXISTS $name WITH (FORCE)' -c 'DROP ROLE IF EXISTS $name' >/dev/null")
url="${admin_url/postgres@\/postgres\?/$name@/$name?}"

cd "$DEPLOY_TMP"
env -i DATABASE_URL="$url" "$ADMIN" migrate >"$DEPLOY_TMP/migrate.log" 2>&1 ||
  fail "migrate as the role: $(cat "$DEPLOY_TMP/migrate.log")"
# Every table of the schema is the role's own.
tables="$(psql -X -At "$url" -c "SELECT count(*) FILTER (WHERE tableowner = '$name') || ' ' || count(*) FROM pg_tables WHERE schemaname = 'public'")"
read -r owned total <<<"$tables"
[[ "$total" -gt 0 && "$owned" == "$total" ]] || fail "the role owns $owned of $total tables"

port=""
murvale_free_port port
env -i DATABASE_URL="$url" PORT="$port" ATTACHMENTS_DIR="$DEPLOY_TMP" BCRYPT_COST=4 \
  IO_THREADS=1 DB_POOL_SIZE=2 ADMIN_ADDRESS= "$SERVER" >/dev/null 2>"$DEPLOY_TMP/server.err" &
DEPLOY_PIDS+=($!)
up=0
for _ in $(seq 1 300); do
  code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/v1/auth/check" || true)"
  [[ "$code" == 401 ]] && up=1 && break
  kill -0 "${DEPLOY_PIDS[-1]}" 2>/dev/null || break
  sleep 0.1
done
((up)) || fail "the server did not serve as the role: $(cat "$DEPLOY_TMP/server.err")"
post() {
  curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -d "$2" \
    "http://127.0.0.1:$port/api/v1/$1"
}
[[ "$(post signup '{"username":"r","password":"pw","confirm_password":"pw",
  "asymmetric_private_key":"a","asymmetric_public_key":"b","symmetric_key":"c"}')" == 204 ]] ||
  fail "sign-up as the role failed: $(cat "$DEPLOY_TMP/server.err")"
[[ "$(post login '{"username":"r","password":"pw"}')" == 200 ]] || fail "login as the role failed"
env -i DATABASE_URL="$url" ATTACHMENTS_DIR="$DEPLOY_TMP" "$ADMIN" user delete r >/dev/null ||
  fail "user delete as the role"

for refused in "CREATE DATABASE ${name}_other" "CREATE ROLE ${name}_other" \
  "CREATE SCHEMA ${name}_other" "CREATE TABLE pg_catalog.x (i int)"; do
  if psql -X -q "$url" -c "$refused" >/dev/null 2>&1; then fail "the role may: $refused"; fi
done
echo "the role migrates, serves and deletes, and may create no database, role or schema"
