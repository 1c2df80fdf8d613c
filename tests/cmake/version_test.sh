#!/usr/bin/env bash
# cmake/version.cmake, as every build runs it: the version follows the checkout's commit from
# one build to the next (not the commit the build was configured at), and a build on an
# unchanged checkout leaves the source alone, so nothing is recompiled.
#
#   version_test.sh SOURCE_DIR
set -euo pipefail
SOURCE_DIR="$1"
tmp="$(mktemp -d /tmp/murvale-version.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

repo="$tmp/repo"
git init -q "$repo"
commit() {
  git -C "$repo" -c user.name=t -c user.email=t@t commit -q --allow-empty -m "$1"
}
out="$tmp/version.cpp"
stamp() {
  cmake -DSOURCE_DIR="$repo" -DOUT="$out" -DPROJECT_VERSION=1.2.3 -P "$SOURCE_DIR/cmake/version.cmake"
}
version() { sed -n 's/.*return "\(.*\)";.*/\1/p' "$out"; }

commit first
stamp
first="$(git -C "$repo" rev-parse --short HEAD)"
[[ "$(version)" == "1.2.3+$first" ]] || fail "after the first build: $(version), not 1.2.3+$first"
touch -d '2000-01-01' "$out"
stamp
[[ "$(stat -c %Y "$out")" == "$(date -d 2000-01-01 +%s)" ]] ||
  fail "an unchanged checkout rewrote the version source"

commit second
stamp
second="$(git -C "$repo" rev-parse --short HEAD)"
[[ "$(version)" == "1.2.3+$second" ]] || fail "after a pull and rebuild: $(version), not 1.2.3+$second"

echo dirty >"$repo/file"
git -C "$repo" add file
stamp
[[ "$(version)" == "1.2.3+$second-dirty" ]] || fail "uncommitted changes: $(version)"

# Outside a checkout (a source tarball) the project's version alone.
rm -rf "$repo/.git"
stamp
[[ "$(version)" == "1.2.3" ]] || fail "outside a checkout: $(version)"
echo "version follows the checkout: $first, $second"
