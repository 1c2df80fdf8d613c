#!/usr/bin/env bash
# cmake --install puts the two programs under the prefix, runnable from there, and nothing
# else of the build (no static libraries, test binaries or headers).
#
#   install_test.sh BUILD_DIR
set -euo pipefail
BUILD_DIR="$1"
# shellcheck source=tests/deploy/common.sh
source "$(dirname "$0")/common.sh"

prefix="$DEPLOY_TMP/prefix"
install_to "$prefix"
landed="$(cd "$prefix" && find . -mindepth 1 -not -type d | sort | paste -sd' ')"
[[ "$landed" == "./bin/murvale ./bin/murvale-admin" ]] || fail "installed: $landed"
for program in murvale murvale-admin; do
  [[ -x "$prefix/bin/$program" ]] || fail "$program is not executable"
done
version="$("$prefix/bin/murvale-admin" version)" || fail "the installed murvale-admin does not run"
[[ "$version" =~ ^murvale-admin\ [0-9]+\.[0-9]+\.[0-9]+(\+[0-9a-z.-]+)?$ ]] || fail "version printed: $version"
# The server reads its command line after the database: without one it stops at once with 1.
set +e
(cd "$DEPLOY_TMP" && env -i "$prefix/bin/murvale" >/dev/null 2>"$DEPLOY_TMP/server.err")
status=$?
set -e
if ((status != 1)) || ! grep -q "DATABASE_URL is not set" "$DEPLOY_TMP/server.err"; then
  fail "the installed server answered $status: $(cat "$DEPLOY_TMP/server.err")"
fi
echo "installed: $landed"
