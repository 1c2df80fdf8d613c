#!/usr/bin/env bash
# The server's unit passes `systemd-analyze verify`, pointed at an installed build since verify
# wants its ExecStart binary to exist; it keeps its sandbox, only the server's attachment directory is
# writable, and the server's drain ends before systemd's stop timeout kills it.
#
#   systemd_unit_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SOURCE_DIR="$1"
BUILD_DIR="$2"
# shellcheck source=tests/deploy/common.sh
source "$(dirname "$0")/common.sh"

prefix="$DEPLOY_TMP/prefix"
install_to "$prefix"
units="$DEPLOY_TMP/units"
mkdir -p "$units"
sed "s|^ExecStart=/usr/local/bin/|ExecStart=$prefix/bin/|" "$SOURCE_DIR/deploy/murvale.service" \
  >"$units/murvale.service"
grep -q "^ExecStart=$prefix/bin/murvale\$" "$units/murvale.service" || fail "unexpected ExecStart"
systemd-analyze verify "$units"/* >"$DEPLOY_TMP/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$DEPLOY_TMP/verify.log")"
[[ ! -s "$DEPLOY_TMP/verify.log" ]] || fail "systemd-analyze verify warned: $(cat "$DEPLOY_TMP/verify.log")"

# value FILE NAME: the last value for NAME in a unit of $units (later lines win, as in systemd).
value() {
  sed -n "s/^$2=//p" "$units/$1" | tail -n 1
}
for setting in NoNewPrivileges=yes DynamicUser=yes ProtectSystem=strict ProtectHome=yes \
  PrivateTmp=yes CapabilityBoundingSet= UMask=0077; do
  [[ "$(value murvale.service "${setting%%=*}")" == "${setting#*=}" ]] ||
    fail "the unit lacks $setting"
done
# Nothing beyond the server's state directories may be writable.
for widening in ReadWritePaths ReadWriteDirectories BindPaths LogsDirectory CacheDirectory \
  RuntimeDirectory ConfigurationDirectory; do
  [[ -z "$(value murvale.service "$widening")" ]] || fail "the unit makes more writable: $widening"
done
[[ "$(value murvale.service Restart)" == on-failure ]] || fail "the server is not restarted"
attachments="$(sed -n 's/^Environment=ATTACHMENTS_DIR=//p' "$units/murvale.service" | tail -n 1)"
state_dirs=" $(value murvale.service StateDirectory) "
[[ "$attachments" == /var/lib/* && "$state_dirs" == *" ${attachments#/var/lib/} "* ]] ||
  fail "ATTACHMENTS_DIR=$attachments is not one of the state directories:$state_dirs"

# The drain's time, as the server's settings define it (25 s unless they say otherwise), must
# end before systemd's stop timeout kills the process.
drain="$(sed -n 's/.*= *\([0-9][0-9]*\).*SHUTDOWN_TIMEOUT_SECONDS.*/\1/p' \
  "$SOURCE_DIR/src/app/settings.h" | head -n 1)"
drain="${drain:-25}"
stop="$(value murvale.service TimeoutStopSec)"
[[ "$stop" =~ ^[0-9]+$ ]] || fail "TimeoutStopSec=$stop is not in whole seconds"
((stop > drain)) || fail "TimeoutStopSec=$stop does not exceed the drain's $drain s"
echo "verified; drain ${drain}s, stop timeout ${stop}s, attachments in $attachments"
