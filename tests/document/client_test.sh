#!/usr/bin/env bash
# A client generated from docs/api.yaml works: openapi-typescript turns the document into
# TypeScript types, `tsc --strict` compiles a small client scenario against them (client.ts:
# sign-up, login, send, read a page, list friend requests) and the compiled client runs against
# the real binary.
#
#   client_test.sh SOURCE_DIR SERVER_BINARY [DOCUMENT]
#
# DOCUMENT (default SOURCE_DIR/docs/api.yaml) lets the same client be tried on another version
# of the document. openapi-typescript and TypeScript are installed with the machine's npm into
# ${MURVALE_TOOL_CACHE:-~/.cache/murvale}/ on first use, within MURVALE_NPM_TIMEOUT seconds
# (default 240); when that fails, so does the test. Needs MURVALE_TEST_DATABASE_URL, as
# scripts/test provides.
set -euo pipefail
SOURCE_DIR="$1"
SERVER="$2"
DOCUMENT="${3:-$SOURCE_DIR/docs/api.yaml}"
# shellcheck source=tests/deploy/common.sh
source "$SOURCE_DIR/tests/deploy/common.sh"

tools=""
murvale_npm_tool tools openapi-typescript-7.13.0-typescript-5.9.3 \
  openapi-typescript@7.13.0 typescript@5.9.3 ||
  fail "the client generator could not be installed"

work="$DEPLOY_TMP/client"
mkdir -p "$work"
cp "$SOURCE_DIR/tests/document/client.ts" "$SOURCE_DIR/tests/document/tsconfig.json" "$work/"
"$tools/node_modules/.bin/openapi-typescript" "$DOCUMENT" --output "$work/api.d.ts" \
  >"$DEPLOY_TMP/generate.log" 2>&1 ||
  fail "openapi-typescript refused the document: $(tail -n 5 "$DEPLOY_TMP/generate.log")"
# The compiler's settings (tsconfig.json) are strict ones, exact optional members included.
(cd "$work" && "$tools/node_modules/.bin/tsc" --strict --project tsconfig.json) ||
  fail "the client does not compile against the types generated from the document"

db_url=""
scratch_database murvale_client
port=""
murvale_free_port port
mkdir -p "$DEPLOY_TMP/attachments"
(cd "$DEPLOY_TMP" && exec env -i DATABASE_URL="$db_url" PORT="$port" LISTEN_ADDRESS=127.0.0.1 \
  ADMIN_ADDRESS= ATTACHMENTS_DIR="$DEPLOY_TMP/attachments" BCRYPT_COST=4 IO_THREADS=2 \
  DB_POOL_SIZE=4 RATE_LIMITS=off "$SERVER" >"$DEPLOY_TMP/server.out" 2>"$DEPLOY_TMP/server.err") &
DEPLOY_PIDS+=($!)
wait_for_status "http://127.0.0.1:$port/files/" 403 ||
  fail "the server did not start: $(tail -n 5 "$DEPLOY_TMP/server.err")"

timeout 60 node "$work/out/client.js" "http://127.0.0.1:$port" ||
  fail "the generated client failed against the server"
