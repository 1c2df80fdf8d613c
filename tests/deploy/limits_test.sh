#!/usr/bin/env bash
# murvale-admin limits show|lift against two real instances on one database, as an operator
# helps a user that the limits hold: each instance counts on its own, the admin program asks
# every instance it is told of, shows which limits hold a name and an address, and lifts them
# without a restart (which would forget every count).
#
#   limits_test.sh ADMIN_BINARY SERVER_BINARY
#
# Needs MURVALE_TEST_DATABASE_URL (a superuser connection to the database postgres of a
# throw-away cluster, as scripts/test provides).
set -euo pipefail
ADMIN="$1"
SERVER="$2"
# shellcheck source=tests/deploy/common.sh
source "$(dirname "$0")/common.sh"

db_url=""
scratch_database murvale_limits
declare -A port admin pid
for name in a b; do
  murvale_free_port "port[$name]"
  murvale_free_port "admin[$name]"
  mkdir -p "$DEPLOY_TMP/$name"
  (cd "$DEPLOY_TMP/$name" && exec env -i DATABASE_URL="$db_url" PORT="${port[$name]}" \
    LISTEN_ADDRESS=127.0.0.1 ADMIN_ADDRESS="127.0.0.1:${admin[$name]}" ATTACHMENTS_DIR=. \
    BCRYPT_COST=4 IO_THREADS=1 DB_POOL_SIZE=2 EVENTS=off \
    RATE_LIMIT_LOGIN_USER=1/1h,1 RATE_LIMIT_LOGIN_ADDRESS=3/1h,3 \
    "$SERVER" >"$DEPLOY_TMP/$name.out" 2>"$DEPLOY_TMP/$name.err") &
  pid[$name]=$!
  DEPLOY_PIDS+=($!)
done
for name in a b; do
  for _ in $(seq 1 300); do
    [[ "$(curl -s --max-time 2 "http://127.0.0.1:${admin[$name]}/ready" || true)" == ready ]] && break
    kill -0 "${pid[$name]}" 2>/dev/null || fail "$name ended: $(tail -n 3 "$DEPLOY_TMP/$name.err")"
    sleep 0.1
  done
done
login() {
  curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    -d '{"username":"nobody","password":"x"}' "http://127.0.0.1:${port[$1]}/api/v1/login"
}
for name in a b; do
  [[ "$(login "$name")" == 401 ]] || fail "the first login on $name"
  [[ "$(login "$name")" == 429 ]] || fail "the second login on $name was not limited"
done

instances=(--instance "127.0.0.1:${admin[a]}" --instance "127.0.0.1:${admin[b]}")
shown="$(env -i "$ADMIN" "${instances[@]}" limits show nobody)" || fail "limits show failed"
expected="127.0.0.1:${admin[a]}: login_user: 100% used, next request allowed in 3600 s
127.0.0.1:${admin[b]}: login_user: 100% used, next request allowed in 3600 s"
[[ "$shown" == "$expected" ]] || fail "limits show nobody: $shown"
address="$(env -i "$ADMIN" "${instances[@]}" limits show 127.0.0.1)" || fail "limits show failed"
grep -q "^127.0.0.1:${admin[a]}: login_address: 67% used, next request allowed now$" <<<"$address" ||
  fail "limits show 127.0.0.1: $address"
grep -q ": failed_logins: " <<<"$address" || fail "the failed logins are not shown: $address"

lifted="$(env -i "$ADMIN" "${instances[@]}" limits lift nobody)" || fail "limits lift failed"
[[ "$lifted" == "127.0.0.1:${admin[a]}: lifted login_user
127.0.0.1:${admin[b]}: lifted login_user" ]] || fail "limits lift nobody: $lifted"
for name in a b; do
  [[ "$(login "$name")" == 401 ]] || fail "a login on $name after the lift was still limited"
done
# Without --instance, this host's ADMIN_ADDRESS from the settings; an instance that does not
# answer fails the command, naming it.
own="$(env -i ADMIN_ADDRESS="127.0.0.1:${admin[a]}" "$ADMIN" limits show nobody)"
[[ "$own" == "127.0.0.1:${admin[a]}: login_user: 100% used, next request allowed in 3600 s" ]] ||
  fail "limits show on ADMIN_ADDRESS: $own"
closed=""
murvale_free_port closed
set +e
env -i "$ADMIN" --instance "127.0.0.1:$closed" limits lift nobody >/dev/null 2>"$DEPLOY_TMP/closed.err"
status=$?
set -e
((status == 1)) && grep -q "^murvale-admin: 127.0.0.1:$closed: Connection refused$" "$DEPLOY_TMP/closed.err" ||
  fail "an instance that does not answer: status $status, $(cat "$DEPLOY_TMP/closed.err")"
echo "limits shown and lifted on two instances; the lifted logins go through"
