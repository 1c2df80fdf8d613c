#!/usr/bin/env bash
# The events channel from a real browser: headless Chromium, driven with playwright-core, logs
# in through the API with fetch, opens the WebSocket with the cookie it got and sees the event of
# a message that another session sends.
#
#   events_browser_test.sh SOURCE_DIR SERVER_BINARY
#
# Chromium (the Debian package) is installed when missing and the script runs as root;
# playwright-core is installed with the machine's npm into
# ${MURVALE_TOOL_CACHE:-~/.cache/murvale}/playwright-core-VERSION on first use. When either
# cannot be had the test is skipped (exit 77) with one line saying why. Needs
# MURVALE_TEST_DATABASE_URL, as scripts/test provides.
set -euo pipefail
SOURCE_DIR="$1"
SERVER="$2"
# shellcheck source=tests/deploy/common.sh
source "$SOURCE_DIR/tests/deploy/common.sh"

skip() {
  printf 'SKIPPED: %s\n' "$*"
  exit 77
}

if ! command -v chromium >/dev/null 2>&1; then
  murvale_is_root && command -v apt-get >/dev/null 2>&1 ||
    skip "chromium is not installed, and only root installs it here"
  printf 'installing chromium\n'
  # The package index is refreshed only when the package is not known yet.
  if ! apt-cache show chromium >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive timeout 300 apt-get update -q </dev/null >/dev/null 2>&1 || true
  fi
  DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y -q --no-install-recommends \
    chromium </dev/null >"$DEPLOY_TMP/apt.log" 2>&1 ||
    skip "chromium could not be installed: $(tail -n 1 "$DEPLOY_TMP/apt.log")"
fi
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 ||
  skip "node and npm are not installed"

version=1.56.1
cache_root="${MURVALE_TOOL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/murvale}"
tool_dir="$cache_root/playwright-core-$version"
if [[ ! -f "$tool_dir/node_modules/playwright-core/package.json" ]]; then
  mkdir -p "$cache_root"
  staging="$(mktemp -d "$cache_root/.playwright-core-$version.XXXXXX")"
  printf 'installing playwright-core@%s into %s\n' "$version" "$tool_dir"
  # No browser download: the Debian package is the browser.
  if ! PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 timeout --kill-after=10 "${MURVALE_NPM_TIMEOUT:-240}" \
    npm install --prefix "$staging" --no-save --no-audit --no-fund --loglevel=error \
    --fetch-timeout=60000 --fetch-retries=2 --fetch-retry-maxtimeout=20000 \
    "playwright-core@$version" </dev/null >"$DEPLOY_TMP/npm.log" 2>&1; then
    rm -rf "$staging"
    skip "playwright-core@$version could not be installed from the npm registry"
  fi
  rm -rf "$tool_dir"
  mv "$staging" "$tool_dir"
fi

db_url=""
scratch_database murvale_browser

port=""
murvale_free_port port
mkdir -p "$DEPLOY_TMP/attachments" "$DEPLOY_TMP/run"
cp "$SOURCE_DIR/tests/browser/events_page.txt" "$DEPLOY_TMP/attachments/events_page.txt"
(cd "$DEPLOY_TMP/run" && exec env -i DATABASE_URL="$db_url" PORT="$port" LISTEN_ADDRESS=127.0.0.1 \
  ADMIN_ADDRESS= RATE_LIMITS=off ATTACHMENTS_DIR="$DEPLOY_TMP/attachments" BCRYPT_COST=4 \
  IO_THREADS=2 DB_POOL_SIZE=4 "$SERVER" >"$DEPLOY_TMP/server.out" 2>"$DEPLOY_TMP/server.err") &
DEPLOY_PIDS+=($!)
for _ in $(seq 1 300); do
  [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 \
    "http://127.0.0.1:$port/files/events_page.txt" || true)" == 200 ]] && break
  sleep 0.1
done

# Chromium refuses its own sandbox as root; the page is ours.
NODE_PATH="$tool_dir/node_modules" timeout 120 node "$SOURCE_DIR/tests/browser/events_browser.cjs" \
  "http://127.0.0.1:$port" "$(command -v chromium)" ||
  fail "the browser did not see the event (server log: $(tail -n 5 "$DEPLOY_TMP/server.out"))"
printf '1 passed, 0 failed\n'
