#!/usr/bin/env bash
# deploy/alerts.yml passes `promtool check rules` and its own unit tests (alerts_test.yml: the
# rules fire on an incident's series and stay quiet otherwise); every query of
# deploy/grafana-dashboard.json is valid PromQL; and every metric either names is one that
# docs/operations.md lists, so a renamed metric cannot leave an alert watching nothing.
#
#   alerts_test.sh SOURCE_DIR
set -euo pipefail
SOURCE_DIR="$1"
# shellcheck source=tests/deploy/common.sh
source "$(dirname "$0")/common.sh"

command -v promtool >/dev/null || fail "promtool is not installed (scripts/lib.sh installs prometheus)"
cp "$SOURCE_DIR/deploy/alerts.yml" "$SOURCE_DIR/tests/deploy/alerts_test.yml" "$DEPLOY_TMP/"
promtool check rules "$DEPLOY_TMP/alerts.yml" >"$DEPLOY_TMP/check.log" 2>&1 ||
  fail "promtool check rules: $(cat "$DEPLOY_TMP/check.log")"
(cd "$DEPLOY_TMP" && promtool test rules alerts_test.yml) >"$DEPLOY_TMP/test.log" 2>&1 ||
  fail "promtool test rules: $(cat "$DEPLOY_TMP/test.log")"

# The dashboard's queries, as recording rules, for promtool to parse (they quote with ', so that
# no JSON escape is in them; a query may stand on the line after its key).
dashboard="$SOURCE_DIR/deploy/grafana-dashboard.json"
{
  printf 'groups:\n  - name: dashboard\n    rules:\n'
  n=0
  while IFS= read -r expr; do
    n=$((n + 1))
    printf '      - record: dashboard:query%d\n        expr: %s\n' "$n" "'${expr//\'/\'\'}'"
  done < <(tr -d '\n' <"$dashboard" | grep -o '"expr": *"[^"]*"' | sed 's/^"expr": *"\(.*\)"$/\1/')
} >"$DEPLOY_TMP/dashboard.yml"
grep -q 'dashboard:query1$' "$DEPLOY_TMP/dashboard.yml" || fail "no query found in the dashboard"
promtool check rules "$DEPLOY_TMP/dashboard.yml" >"$DEPLOY_TMP/dashboard.log" 2>&1 ||
  fail "a dashboard query is not valid PromQL: $(cat "$DEPLOY_TMP/dashboard.log")"

# Each metric named must be one of the documented ones (histogram series by their family).
documented="$(grep -o '`\(murvale\|process\)_[a-z_]*`' "$SOURCE_DIR/docs/operations.md" | tr -d '`' | sort -u)"
for name in $(grep -oh '\b\(murvale\|process\)_[a-z_]*' "$SOURCE_DIR/deploy/alerts.yml" "$dashboard" | sort -u); do
  family="${name%_bucket}"
  grep -qx "$family" <<<"$documented" || fail "$name is not a metric docs/operations.md lists"
done
echo "alert rules checked and tested; $n dashboard queries parse; every metric named is listed"
