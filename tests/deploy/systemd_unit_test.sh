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
for unit in murvale.service murvale@.service; do
  sed "s|^ExecStart=/usr/local/bin/|ExecStart=$prefix/bin/|" "$SOURCE_DIR/deploy/$unit" >"$units/$unit"
  grep -q "^ExecStart=$prefix/bin/murvale\$" "$units/$unit" || fail "unexpected ExecStart in $unit"
done
cp "$SOURCE_DIR/deploy/murvale.socket" "$units/"
# The template is verified as one of its instances.
ln -s murvale@.service "$units/murvale@1.service"
systemd-analyze verify "$units/murvale.service" "$units/murvale@1.service" "$units/murvale.socket" \
  >"$DEPLOY_TMP/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$DEPLOY_TMP/verify.log")"
[[ ! -s "$DEPLOY_TMP/verify.log" ]] || fail "systemd-analyze verify warned: $(cat "$DEPLOY_TMP/verify.log")"

# The template is the single unit but for its name and its instance's own settings file: the
# same sandbox, restarts, timeouts and user.
settings_of() {
  grep -v -e '^#' -e '^$' -e '^Description=' -e '^EnvironmentFile=/etc/murvale/murvale-%i.env$' "$1"
}
diff <(settings_of "$units/murvale.service") <(settings_of "$units/murvale@.service") \
  >"$DEPLOY_TMP/template.diff" || fail "murvale@.service differs from murvale.service: $(cat "$DEPLOY_TMP/template.diff")"
grep -q '^EnvironmentFile=/etc/murvale/murvale-%i.env$' "$units/murvale@.service" ||
  fail "the template reads no settings of its instance"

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
# Every end systemd did not ask for, a signal's too (a SIGHUP's used to count as clean), is
# restarted.
[[ "$(value murvale.service Restart)" == always ]] || fail "the server is not always restarted"

# The settings file: the one the unit requires, with names the README's table lists, read by
# the server's own rules (murvale-admin --env loads every setting before it connects).
env_file="$SOURCE_DIR/deploy/murvale.env"
[[ "$(value murvale.service EnvironmentFile)" == /etc/murvale/murvale.env ]] ||
  fail "the unit does not require /etc/murvale/murvale.env"
grep -q '^Environment=ATTACHMENTS_DIR=' "$units/murvale.service" &&
  fail "the unit sets ATTACHMENTS_DIR itself, apart from the file the admin program reads"
while IFS= read -r line; do
  [[ -z "$line" || "$line" == \#* ]] && continue
  [[ "$line" =~ ^([A-Z_]+)=([^\ \"\']*)$ ]] || fail "not a plain NAME=value line in murvale.env: $line"
  grep -q "^| \`${BASH_REMATCH[1]}\` |" "$SOURCE_DIR/README.md" ||
    fail "murvale.env sets ${BASH_REMATCH[1]}, which the README's settings table does not list"
done <"$env_file"
set +e
DATABASE_URL='postgresql://u@/x?host=/nonexistent-dir&port=1' \
  "$prefix/bin/murvale-admin" --env "$env_file" sessions sweep >/dev/null 2>"$DEPLOY_TMP/admin.err"
set -e
grep -q "cannot connect to the database" "$DEPLOY_TMP/admin.err" ||
  fail "the settings of murvale.env do not load: $(cat "$DEPLOY_TMP/admin.err")"
# The socket unit listens where murvale.env has the server listen, so that enabling it moves
# nothing.
[[ "$(value murvale.socket ListenStream)" == "$(sed -n 's/^LISTEN_ADDRESS=//p' "$env_file"):$(sed -n 's/^PORT=//p' "$env_file")" ]] ||
  fail "murvale.socket listens on $(value murvale.socket ListenStream), not where murvale.env says"
attachments="$(sed -n 's/^ATTACHMENTS_DIR=//p' "$env_file" | tail -n 1)"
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
# Behind a balancer the instances serve DRAIN_DELAY_SECONDS=3 more before the drain.
((stop > drain + 3)) || fail "TimeoutStopSec=$stop does not exceed the drain's $drain s and its 3 s delay"
echo "verified; drain ${drain}s, stop timeout ${stop}s, attachments in $attachments"
