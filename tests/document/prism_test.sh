#!/usr/bin/env bash
# The server as a validating proxy sees it: Prism, in front of the real binary with
# docs/api.yaml, carries one scenario of every operation (prism_scenario.cjs) and reports every
# request and answer that the document does not allow; the test fails on any of them but the
# known form of the JSON answers (labelled text/plain, which the scenario checks itself), on any
# status other than the one expected, and on any operation left out. A second Prism with
# docs/admin.yaml carries a request to each route of the operators' listener.
#
#   prism_test.sh SOURCE_DIR SERVER_BINARY [DOCUMENT]
#
# DOCUMENT (default SOURCE_DIR/docs/api.yaml) lets the same scenario be run against another
# version of the document, to compare the counts. Prism and the scenario's two helpers (ajv,
# yaml) are installed with the machine's npm into ${MURVALE_TOOL_CACHE:-~/.cache/murvale}/ on
# first use, within MURVALE_NPM_TIMEOUT seconds (default 240); when that fails, so does the
# test. Needs MURVALE_TEST_DATABASE_URL, as scripts/test provides.
set -euo pipefail
SOURCE_DIR="$1"
SERVER="$2"
DOCUMENT="${3:-$SOURCE_DIR/docs/api.yaml}"
# shellcheck source=tests/deploy/common.sh
source "$SOURCE_DIR/tests/deploy/common.sh"

# Prism 5.15 and later ask for Node.js 24; 5.14 runs on the Node.js 18 and 20 of Debian machines.
prism_version=5.14.2
tools=""
murvale_npm_tool tools "prism-cli-$prism_version-ajv-8.21.0-yaml-2.9.1" \
  "@stoplight/prism-cli@$prism_version" ajv@8.21.0 ajv-formats@3.0.1 yaml@2.9.1 ||
  fail "the validating proxy could not be installed"

db_url=""
scratch_database murvale_prism

port="" proxy_port="" admin_port="" admin_proxy_port=""
murvale_free_port port
murvale_free_port proxy_port
murvale_free_port admin_port
murvale_free_port admin_proxy_port
mkdir -p "$DEPLOY_TMP/attachments"
# Limits the scenario reaches on purpose: a burst of four logins per username, bodies up to
# 1 MiB. The other rate limits are off, so that its many requests do not run into them.
(cd "$DEPLOY_TMP" && exec env -i DATABASE_URL="$db_url" PORT="$port" LISTEN_ADDRESS=127.0.0.1 \
  ADMIN_ADDRESS="127.0.0.1:$admin_port" ATTACHMENTS_DIR="$DEPLOY_TMP/attachments" BCRYPT_COST=4 IO_THREADS=2 \
  DB_POOL_SIZE=4 MAX_BODY_BYTES=1048576 RATE_LIMIT_LOGIN_USER=1/1h,4 \
  RATE_LIMIT_LOGIN_ADDRESS=off RATE_LIMIT_SIGNUP_ADDRESS=off RATE_LIMIT_SESSION=off \
  "$SERVER" >"$DEPLOY_TMP/server.out" 2>"$DEPLOY_TMP/server.err") &
DEPLOY_PIDS+=($!)
# Without --errors the proxy passes every answer on and lists what it found wrong in its
# sl-violations header, which the scenario reads; with it, each JSON answer (labelled text/plain)
# would be replaced by an error of the proxy's own and the scenario could not go on.
(exec "$tools/node_modules/.bin/prism" proxy "$DOCUMENT" "http://127.0.0.1:$port" \
  --host 127.0.0.1 --port "$proxy_port" >"$DEPLOY_TMP/prism.log" 2>&1) &
DEPLOY_PIDS+=($!)
(exec "$tools/node_modules/.bin/prism" proxy "$SOURCE_DIR/docs/admin.yaml" \
  "http://127.0.0.1:$admin_port" --host 127.0.0.1 --port "$admin_proxy_port" \
  >"$DEPLOY_TMP/prism-admin.log" 2>&1) &
DEPLOY_PIDS+=($!)

# The tree of files answers 403 as soon as the server (or the proxy) is up.
wait_for_status "http://127.0.0.1:$port/files/" 403 ||
  fail "the server did not start: $(tail -n 5 "$DEPLOY_TMP/server.err")"
wait_for_status "http://127.0.0.1:$proxy_port/files/" 403 ||
  fail "the proxy did not start: $(tail -n 5 "$DEPLOY_TMP/prism.log")"
wait_for_status "http://127.0.0.1:$admin_proxy_port/health" 200 ||
  fail "the operators' proxy did not start: $(tail -n 5 "$DEPLOY_TMP/prism-admin.log")"

# The operators' listener: each route once, its answer as the document says (the metrics route
# is the one a default build has).
admin_violations=0
for route in /health /ready /metrics; do
  head="$(curl -s -D - -o /dev/null --max-time 10 "http://127.0.0.1:$admin_proxy_port$route")"
  status="$(sed -n '1s/^HTTP\/[0-9.]* \([0-9]*\).*/\1/p' <<<"$head")"
  found="$(grep -i '^sl-violations:' <<<"$head" || true)"
  if [[ "$status" != 200 || -n "$found" ]]; then
    printf 'VIOLATION GET %s on the operators'"'"' listener: %s %s\n' "$route" "$status" "$found"
    admin_violations=$((admin_violations + 1))
  fi
done
printf 'operators'"'"' listener: 3 routes, violations: %s\n' "$admin_violations"

# The scenario opens the events channel with Node.js's own WebSocket, behind a flag before 22.
node_flags=()
node -e 'process.exit(typeof WebSocket === "function" ? 0 : 1)' ||
  node_flags=(--experimental-websocket)
scenario=0
NODE_PATH="$tools/node_modules" timeout 90 node "${node_flags[@]}" \
  "$SOURCE_DIR/tests/document/prism_scenario.cjs" "http://127.0.0.1:$proxy_port" \
  "http://127.0.0.1:$port" "$DOCUMENT" || scenario=$?
((scenario == 0 && admin_violations == 0)) ||
  fail "the server and its documents disagree (proxy logs in $DEPLOY_TMP, kept with" \
    "DEPLOY_KEEP=1)"
