#!/usr/bin/env bash
# Uploads into an attachment directory that cannot take them: mounted read-only, full, and
# nearly full (less room than the upload, so the write fails part-way).
#
#   tests/reliability/attachments_fault.sh
#
# Each case mounts a small tmpfs as ATTACHMENTS_DIR (needs root and mount), starts the server
# and tries every upload route: profile image, conversation image, a file message, and a send
# that carries a text message next to the file. Each must answer 500 "Error"; afterwards no
# attachment, payload or message row exists, no user or conversation points at an image, and
# the directory holds exactly what it held before (no partial file). Then the directory is
# made usable again and the same uploads succeed without restarting the server.
# Prints one line per case; the exit status is 0 only when every case passes.
set -euo pipefail

# shellcheck source=tests/reliability/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

murvale_is_root || murvale_die "needs root to mount the test file systems"
command -v curl >/dev/null || murvale_die "curl is needed"

rel_lock
rel_build
run_dir="$(mktemp -d /tmp/murvale-attachments.XXXXXX)"
mount_point="$run_dir/attachments"
mkdir -p "$mount_point"
started_cluster=0
failed=0
# shellcheck disable=SC2317  # invoked by the trap below
cleanup() {
  rel_server_stop
  mountpoint -q "$mount_point" && umount "$mount_point"
  if ((started_cluster)); then rel_pg_stop fast; fi
  if ((failed)); then rel_log "logs kept in $run_dir"; else rm -rf "$run_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

murvale_pg_running "$REL_PG_DATA" || started_cluster=1
rel_pg_start

DB=murvale_attachments
api() {  # api METHOD PATH BODY_FILE: prints "status body" of one call with the session cookie
  local out
  out="$(curl -s --max-time 10 -o "$run_dir/body" -w '%{http_code}' -X "$1" \
    -H "Cookie: $cookie" --data-binary "@$3" "http://127.0.0.1:$REL_SERVER_PORT$2" || true)"
  printf '%s %s\n' "$out" "$(tr '\n' '|' <"$run_dir/body")"
}
count() {
  rel_psql "$DB" "$1"
}
listing() {
  find "$mount_point" -mindepth 1 -printf '%P %s\n' | sort
}

# A Base64 payload of N random bytes.
payload() {
  head -c "$1" /dev/urandom | base64 -w 0
}

# The upload bodies for one round, each with a file of `size` bytes and fresh ids.
write_bodies() {
  local size="$1" data detail payload_id
  data="$(payload "$size")"
  payload_id="$(cat /proc/sys/kernel/random/uuid)"
  printf '{"mimetype":"image/png","extension":"png","data":"%s"}' "$data" >"$run_dir/image.json"
  printf '[{"message_data":{"id":"%s","data":"","attachment":{"mimetype":"image/png",%s' \
    "$payload_id" "\"extension\":\"png\",\"data\":\"$data\"},\"sender_id\":\"s\"," \
    >"$run_dir/file.json"
  printf '"symmetric_key":"k"},"message":[{"message_data_id":"%s","symmetric_key":"k",%s' \
    "$payload_id" '"association_key":"ak"}]}]' >>"$run_dir/file.json"
  local text_id
  text_id="$(cat /proc/sys/kernel/random/uuid)"
  payload_id="$(cat /proc/sys/kernel/random/uuid)"
  {
    printf '[{"message_data":{"id":"%s","data":"text","sender_id":"s","symmetric_key":"k"},' \
      "$text_id"
    printf '"message":[{"message_data_id":"%s","symmetric_key":"k","association_key":"ak"}]},' \
      "$text_id"
    printf '{"message_data":{"id":"%s","data":"","attachment":{"data":"%s"},' "$payload_id" "$data"
    printf '"sender_id":"s","symmetric_key":"k"},"message":[{"message_data_id":"%s",' "$payload_id"
    printf '"symmetric_key":"k","association_key":"ak"}]}]'
  } >"$run_dir/mixed.json"
}

# uploads WANT SIZE: runs the four uploads with files of SIZE bytes and checks each answer.
uploads() {
  local want="$1" size="$2" answer problems=""
  write_bodies "$size"
  for call in "POST /api/v1/auth/image image.json" \
    "POST /api/v1/auth/conversations/$detail/image image.json" \
    "POST /api/v1/auth/message file.json" "POST /api/v1/auth/message mixed.json"; do
    read -r method path body <<<"$call"
    answer="$(api "$method" "$path" "$run_dir/$body")"
    if [[ "$answer" != "$want" ]]; then
      problems+=" [$method $path ($body): $answer]"
    fi
  done
  printf '%s' "$problems"
}

# run_case NAME MOUNT_OPTIONS ROOM UPLOAD_BYTES: ROOM is "-" to leave the file system empty, or
# the bytes left free after filling it (less than the upload).
run_case() {
  local name="$1" options="$2" room="$3" size="$4" problems="" before after
  mount -t tmpfs -o "$options" murvale-test "$mount_point"
  if [[ "$room" != - ]]; then
    head -c "$((64 << 20))" /dev/zero >"$mount_point/filler" 2>/dev/null || true
    ((room == 0)) || truncate -s "-$room" "$mount_point/filler"
  fi
  rel_fresh_db "$DB"
  REL_SERVER_PORT=""
  rel_server_start "$DB" "$mount_point" "$run_dir/server-$name.log"
  curl -s -o /dev/null --max-time 10 -X POST "http://127.0.0.1:$REL_SERVER_PORT/api/v1/signup" \
    -d '{"username":"u","password":"p","confirm_password":"p","asymmetric_private_key":"a",
         "asymmetric_public_key":"b","symmetric_key":"c"}'
  cookie="$(curl -s -D - -o /dev/null --max-time 10 -X POST \
    "http://127.0.0.1:$REL_SERVER_PORT/api/v1/login" -d '{"username":"u","password":"p"}' |
    sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')"
  detail="$(cat /proc/sys/kernel/random/uuid)"
  printf '{"id":"%s","name":"n","two_user":"t","users":[],"user_conversations":[%s' "$detail" \
    "{\"user_id\":\"$(count "SELECT id FROM users")\",\"conversation_detail_id\":\"c\"," \
    >"$run_dir/conversation.json"
  printf '"admin":"a","symmetric_key":"s"}]}' >>"$run_dir/conversation.json"
  [[ "$(api POST /api/v1/auth/conversations "$run_dir/conversation.json")" == "204 " ]] ||
    problems+=" [conversation not created]"

  before="$(listing)"
  problems+="$(uploads '500 Error|' "$size")"
  after="$(listing)"
  [[ "$before" == "$after" ]] || problems+=" [directory changed: '$before' -> '$after']"
  local rows
  rows="$(count "SELECT (SELECT count(*) FROM attachments) + (SELECT count(*) FROM message_data)
    + (SELECT count(*) FROM messages) + (SELECT count(*) FROM users WHERE attachment_id IS NOT
    NULL) + (SELECT count(*) FROM conversation_details WHERE attachment_id IS NOT NULL)")"
  [[ "$rows" == 0 ]] || problems+=" [$rows rows stored]"

  # Usable again: the same server takes the same uploads.
  if [[ "$options" == *ro* ]]; then
    mount -o remount,rw "$mount_point"
  else
    rm -f "$mount_point/filler"
  fi
  problems+="$(uploads '204 ' "$size")"
  rows="$(count "SELECT count(*) FROM attachments")"
  local files
  files="$(find "$mount_point" -type f | wc -l)"
  [[ "$rows" == 4 && "$files" == 4 ]] || problems+=" [after recovery: $rows rows, $files files]"

  rel_server_stop
  umount "$mount_point"
  if [[ -n "$problems" ]]; then
    failed=1
    printf 'case %-12s FAIL:%s\n' "$name" "$problems"
  else
    printf 'case %-12s pass: 4 uploads answered 500 "Error", 0 rows, directory unchanged;' "$name"
    printf ' after recovery 4 uploads stored\n'
  fi
}

run_case read-only "ro,size=1m" - 65536
run_case full "size=1m" 0 65536
run_case nearly-full "size=1m" 16384 65536
printf 'summary cases=3 result=%s\n' "$( ((failed)) && echo FAIL || echo pass)"
exit "$failed"
