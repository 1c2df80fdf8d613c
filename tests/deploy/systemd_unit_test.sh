#!/usr/bin/env bash
# deploy/murvale.service passes `systemd-analyze verify` (pointed at an installed server, since
# verify wants its ExecStart binary to exist), keeps its sandbox, gives the drain time to end
# before systemd kills, and makes exactly the attachment directory writable.
#
#   systemd_unit_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SOURCE_DIR="$1"
BUILD_DIR="$2"
# shellcheck source=tests/deploy/common.sh
source "$(dirname "$0")/common.sh"

unit_file="$SOURCE_DIR/deploy/murvale.service"
prefix="$DEPLOY_TMP/prefix"
install_to "$prefix"
grep -q '^ExecStart=/usr/local/bin/murvale$' "$unit_file" || fail "unexpected ExecStart line"
mkdir -p "$DEPLOY_TMP/units"
unit="$DEPLOY_TMP/units/murvale.service"
sed "s|^ExecStart=/usr/local/bin/murvale\$|ExecStart=$prefix/bin/murvale|" "$unit_file" >"$unit"
systemd-analyze verify "$unit" >"$DEPLOY_TMP/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$DEPLOY_TMP/verify.log")"
[[ ! -s "$DEPLOY_TMP/verify.log" ]] || fail "systemd-analyze verify warned: $(cat "$DEPLOY_TMP/verify.log")"

# value NAME: the unit's last value for NAME (later lines win, as in systemd).
value() {
  sed -n "s/^$1=//p" "$unit" | tail -n 1
}
for setting in NoNewPrivileges=yes DynamicUser=yes ProtectSystem=strict ProtectHome=yes \
  PrivateTmp=yes Restart=on-failure CapabilityBoundingSet=; do
  [[ "$(value "${setting%%=*}")" == "${setting#*=}" ]] || fail "the unit lacks $setting"
done
# Nothing beyond the state directories may be writable.
for widening in ReadWritePaths ReadWriteDirectories BindPaths LogsDirectory CacheDirectory \
  RuntimeDirectory ConfigurationDirectory; do
  [[ -z "$(value "$widening")" ]] || fail "the unit makes more writable: $widening"
done
attachments="$(sed -n 's/^Environment=ATTACHMENTS_DIR=//p' "$unit" | tail -n 1)"
state_dirs=" $(value StateDirectory) "
[[ "$attachments" == /var/lib/* && "$state_dirs" == *" ${attachments#/var/lib/} "* ]] ||
  fail "ATTACHMENTS_DIR=$attachments is not one of the state directories:$state_dirs"

# The drain's time, as the server's settings define it (25 s unless they say otherwise), must
# end before systemd's stop timeout kills the process.
drain="$(sed -n 's/.*= *\([0-9][0-9]*\).*SHUTDOWN_TIMEOUT_SECONDS.*/\1/p' \
  "$SOURCE_DIR/src/app/settings.h" | head -n 1)"
drain="${drain:-25}"
stop="$(value TimeoutStopSec)"
[[ "$stop" =~ ^[0-9]+$ ]] || fail "TimeoutStopSec=$stop is not in whole seconds"
((stop > drain)) || fail "TimeoutStopSec=$stop does not exceed the drain's $drain s"
echo "verified; drain ${drain}s, stop timeout ${stop}s, attachments in $attachments"
