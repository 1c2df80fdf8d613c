#!/usr/bin/env bash
# Hostile load: each attack of tests/reliability/attacks.py in turn against one server, with
# well-behaved traffic (bench/soak_client.cpp, --clients of them) running beside it.
#
#   tests/reliability/hostile_load.sh [--seconds S] [--clients N] [--only NAME[,NAME...]]
#
# For each attack, over its --seconds (default 20): the server's peak resident memory (VmHWM,
# reset before each attack), the p99 of the well-behaved requests and how many of them got an
# answer other than their route's success (target 0), what the attack itself was answered, and
# whether the server process lived (always). Loopback only; every attack is bounded in time.
# Prints a table; the exit status is 0 only when the server lived through every attack and no
# well-behaved request failed.
set -euo pipefail

# shellcheck source=tests/reliability/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

seconds=20
clients=32
only=""
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift ;;
    --clients) clients="$2"; shift ;;
    --only) only="$2"; shift ;;
    -h | --help)
      murvale_usage
      exit 0
      ;;
    *) murvale_die "unknown option '$1'" ;;
  esac
  shift
done
attacks=(amplification nested uploads declared handlers headers trickle unread descriptors script)
if [[ -n "$only" ]]; then IFS=, read -r -a attacks <<<"$only"; fi
command -v curl >/dev/null || murvale_die "curl is needed"
command -v python3 >/dev/null || murvale_die "python3 is needed"

rel_lock
rel_build
client="$(rel_build_client)"
run_dir="$(mktemp -d /tmp/murvale-hostile.XXXXXX)"
started_cluster=0
status=1
# shellcheck disable=SC2317  # invoked by the trap below
cleanup() {
  rel_server_stop
  if ((started_cluster)); then rel_pg_stop fast; fi
  if ((status != 0)); then rel_log "log kept in $run_dir"; else rm -rf "$run_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

murvale_pg_running "$REL_PG_DATA" || started_cluster=1
rel_pg_start
rel_fresh_db murvale_hostile
mkdir -p "$run_dir/attachments"
# The attacks open many connections and descriptors; the server raises its own limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
rel_server_start murvale_hostile "$run_dir/attachments" "$run_dir/server.log"
server_pid="$REL_SERVER_PID"
base="http://127.0.0.1:$REL_SERVER_PORT"

# The attacker's own account, an 8 MiB file to ask ranges of, and a page of 20 payloads of 2 MB
# of "<" (each written as \u003c, six bytes) under one key.
password="hostile-pw"
curl -s -o /dev/null -X POST "$base/api/v1/signup" --data "{\"username\":\"attacker\",\
\"password\":\"$password\",\"confirm_password\":\"$password\",\"asymmetric_private_key\":\"a\",\
\"asymmetric_public_key\":\"b\",\"symmetric_key\":\"c\"}"
cookie="$(curl -s -D - -o /dev/null -X POST "$base/api/v1/login" \
  --data "{\"username\":\"attacker\",\"password\":\"$password\"}" |
  sed -n 's/^[Ss]et-[Cc]ookie: session_token=\([^;]*\).*/\1/p' | tr -d '\r')"
[[ -n "$cookie" ]] || murvale_die "the attacker could not log in"
big_file="hostilehostilehostilehostileaaaa"
head -c $((8 << 20)) /dev/urandom >"$run_dir/attachments/$big_file"
python3 - "$run_dir/page.json" <<'EOF'
import json, sys
payload = "<" * (2 << 20)
items = [{"message_data": {"id": f"dddddddd-0000-4000-8000-{i:012d}", "data": payload,
                           "sender_id": "s", "symmetric_key": "k"},
          "message": [{"message_data_id": f"dddddddd-0000-4000-8000-{i:012d}",
                       "symmetric_key": "k", "association_key": "hostile-key"}]}
         for i in range(20)]
open(sys.argv[1], "w").write(json.dumps(items))
EOF
code="$(curl -s -o /dev/null -w '%{http_code}' -X POST -b "session_token=$cookie" \
  --data-binary "@$run_dir/page.json" "$base/api/v1/auth/message")"
[[ "$code" == 204 ]] || murvale_die "storing the page of '<' answered $code"
rm -f "$run_dir/page.json"

rows=()
failed=0
for attack in "${attacks[@]}"; do
  rel_running "$server_pid" || { rows+=("$attack | - | - | - | server gone before | no"); failed=1; continue; }
  echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true
  soak_out="$run_dir/soak-$attack.out"
  "$client" soak --port "$REL_SERVER_PORT" --pid "$server_pid" --clients "$clients" \
    --seconds "$seconds" --warmup 1 --tag "h$attack$$" >"$soak_out" 2>&1 &
  soak_pid=$!
  rel_wait_ready "$soak_out" "$soak_pid"
  rel_log "attack $attack for ${seconds}s"
  attack_line="$(timeout $((seconds * 3 + 60)) python3 "$(dirname "$0")/attacks.py" "$attack" \
    --port "$REL_SERVER_PORT" --seconds "$((seconds - 2))" --cookie "$cookie" --user attacker \
    --password "$password" --file "$big_file" --key hostile-key 2>>"$run_dir/attacks.err" ||
    echo "attack=$attack failed")"
  wait "$soak_pid" || true
  alive=no
  rel_running "$server_pid" && alive=yes
  peak="$(awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$server_pid/status" 2>/dev/null ||
    echo -)"
  summary="$(grep '^summary ' "$soak_out" | tail -n 1 || true)"
  p99="$(sed -n 's/.* p99_ms=\([^ ]*\).*/\1/p' <<<"$summary")"
  unexpected="$(sed -n 's/.* unexpected=\([^ ]*\).*/\1/p' <<<"$summary")"
  noanswer="$(sed -n 's/.* connection_errors=\([^ ]*\).*/\1/p' <<<"$summary")"
  rows+=("$attack | ${peak:-?} | ${p99:-?} | ${unexpected:-?}+${noanswer:-?} | ${attack_line#attack=$attack } | $alive")
  if [[ "$alive" != yes || "${unexpected:-1}" != 0 || "${noanswer:-1}" != 0 ]]; then failed=1; fi
  # Uploads of the attacks are not needed and add up.
  find "$run_dir/attachments" -type f -size +1M ! -name "$big_file" -delete 2>/dev/null || true
done

printf '%s\n' "attack | peak RSS MiB | p99 ms of the others | their unexpected+unanswered | attack's answers | lived"
printf '%s\n' "${rows[@]}"
status=$failed
exit "$status"
