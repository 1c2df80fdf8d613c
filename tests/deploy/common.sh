# shellcheck shell=bash
# Shared by the deployment tests: a scratch directory removed on exit (kept with DEPLOY_KEEP=1,
# to read the logs of a failed run), processes stopped on exit, free ports, and failing with a
# message.

# shellcheck source=scripts/lib.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)/scripts/lib.sh"

DEPLOY_TMP="$(mktemp -d /tmp/murvale-deploy.XXXXXX)"
DEPLOY_PIDS=()
DEPLOY_CLEANUPS=()

# shellcheck disable=SC2317  # invoked by the trap below
deploy_cleanup() {
  local pid step
  for pid in "${DEPLOY_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for step in "${DEPLOY_CLEANUPS[@]}"; do eval "$step" || true; done
  if [[ -n "${DEPLOY_KEEP:-}" ]]; then
    printf 'kept %s\n' "$DEPLOY_TMP" >&2
  else
    rm -rf "$DEPLOY_TMP"
  fi
}
trap deploy_cleanup EXIT

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# scratch_database PREFIX: creates a database of its own on the cluster of
# MURVALE_TEST_DATABASE_URL (a superuser URI naming the database postgres, as scripts/test
# provides), dropped on exit, and sets db_url to its URI.
scratch_database() {
  local admin_url="${MURVALE_TEST_DATABASE_URL:?MURVALE_TEST_DATABASE_URL is not set; run scripts/test}"
  [[ "$admin_url" == */postgres\?* ]] || fail "expected a URI naming the database postgres"
  local db="$1_$$_$RANDOM"
  psql -q -X -v ON_ERROR_STOP=1 "$admin_url" -c "CREATE DATABASE $db" >/dev/null
  DEPLOY_CLEANUPS+=("psql -q -X '$admin_url' -c 'DROP DATABASE IF EXISTS $db WITH (FORCE)' >/dev/null")
  db_url="${admin_url/\/postgres\?//$db?}"
}

# install_to PREFIX: the build's installation, as an operator makes it.
install_to() {
  cmake --install "$BUILD_DIR" --prefix "$1" >"$DEPLOY_TMP/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$DEPLOY_TMP/install.log")"
}

# wait_for_status URL STATUS: true once URL answers STATUS, within 30 seconds.
wait_for_status() {
  local _
  for _ in $(seq 1 300); do
    [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$1" || true)" == "$2" ]] && return 0
    sleep 0.1
  done
  return 1
}
