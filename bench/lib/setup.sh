# shellcheck shell=bash
# The data every section shares: the main server's user and session, the read
# conversation, and the cost-14 server's user.
# Sourced by bench/run, which defines the options and globals used here.

RUN_ID="$(date +%s)$$"
PASSWORD=benchpass1
# Payload sizes as clients send them: ciphertext of a short message and an RSA-2048 wrapped key.
DATA_TEXT="$(head -c 192 /dev/urandom | base64 -w 0)"
KEY_TEXT="$(head -c 258 /dev/urandom | base64 -w 0)"
READ_KEY=bench-read
READ_ROWS=1000
MAIN_COOKIE=""
MAIN_SID=""
READ_IDS=""

set_up_main() {
  start_server main "$MAIN_DB" 4 || return 1
  local user="bench_main_$RUN_ID"
  signup "${SERVER_PORT[main]}" "$user" "$PASSWORD" || return 1
  MAIN_COOKIE="$(login "${SERVER_PORT[main]}" "$user" "$PASSWORD")" || return 1
  MAIN_SID="$(session_row "$MAIN_DB" "$user")"
  [[ -n "$MAIN_SID" ]] || {
    murvale_log "no session row for $user"
    return 1
  }
}

# The read section's conversation: READ_ROWS messages, each with its own payload; and around it
# FILLER_ROWS messages in FILLER_ROWS / 100 other conversations. Without them the tables are so
# small that PostgreSQL reads the payloads by scanning their whole table, which is neither what
# a deployment's database does nor a fair measure of the statement.
FILLER_ROWS=100000
load_read_rows() {
  pg "$MAIN_DB" -v data="$DATA_TEXT" -v skey="$KEY_TEXT" -v key="$READ_KEY" -v rows="$READ_ROWS" \
    -v filler="$FILLER_ROWS" <<'SQL'
SET session_replication_role = replica;
INSERT INTO message_data (id, data, attachment_id, sender_id, symmetric_key)
SELECT md5('filler-data-' || n)::uuid, 'd', NULL, 'bench-sender', 'k'
FROM generate_series(1, :filler) n;
INSERT INTO messages (id, message_data_id, symmetric_key, association_key, expiry_raw, expiry,
                      created_at)
SELECT md5('filler-row-' || n)::uuid, md5('filler-data-' || n)::uuid, 'k',
       'bench-filler-' || (n % (:filler / 100)), '', NULL, now() - n * interval '1 second'
FROM generate_series(1, :filler) n;
SET session_replication_role = DEFAULT;
INSERT INTO message_data (id, data, attachment_id, sender_id, symmetric_key)
SELECT md5('read-data-' || n)::uuid, :'data', NULL, 'bench-sender', :'skey'
FROM generate_series(1, :rows) n;
INSERT INTO messages (id, message_data_id, symmetric_key, association_key, expiry_raw, expiry,
                      created_at)
SELECT md5('read-row-' || n)::uuid, md5('read-data-' || n)::uuid, :'skey', :'key', '', NULL,
       now() - (:rows - n) * interval '1 second'
FROM generate_series(1, :rows) n;
ANALYZE messages;
ANALYZE message_data;
SQL
  READ_IDS="$(pg "$MAIN_DB" -c "SELECT '{' || string_agg(message_data_id::text, ',') || '}'
    FROM (SELECT message_data_id FROM messages WHERE association_key = '$READ_KEY'
          ORDER BY created_at DESC LIMIT 20) page")"
}


SLOW_USER=""
BCRYPT_SECONDS=""

set_up_slow() {
  start_server slow "$MAIN_DB" 14 || return 1
  # Created through the cost-14 server, so that its stored hash has cost 14.
  SLOW_USER="bench_slow_$RUN_ID"
  signup "${SERVER_PORT[slow]}" "$SLOW_USER" "$PASSWORD"
}

time_bcrypt() {
  local out
  out="$("$BUILD_DIR/bench/murvale_bcrypt_time" --cost 14 --runs "$bcrypt_runs")" || return 1
  BCRYPT_SECONDS="$(field "$out" seconds)"
  murvale_log "one cost-14 bcrypt on one core: $BCRYPT_SECONDS s"
}
