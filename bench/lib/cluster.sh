# shellcheck shell=bash
# The private PostgreSQL cluster and psql on it.
# Sourced by bench/run, which defines the options and globals used here.

start_cluster() {
  mkdir -p "$MURVALE_ROOT/.local"
  murvale_pg_reachable "$MURVALE_ROOT/.local"
  murvale_pg_mkdir "$PG_DIR" "$PG_SOCKET"
  if [[ ! -f "$PG_DATA/PG_VERSION" ]]; then
    murvale_log "creating the benchmark PostgreSQL cluster in $PG_DATA"
    murvale_pg_initdb "$PG_DATA" --no-sync
    printf "\ninclude_if_exists = 'bench.conf'\n" |
      murvale_as_pg tee -a "$PG_DATA/postgresql.conf" >/dev/null
  fi
  if murvale_pg_running "$PG_DATA"; then
    PG_PORT="$(sed -n 4p "$PG_DATA/postmaster.pid")"
    murvale_log "the benchmark cluster is already running (port $PG_PORT); using it"
    return 0
  fi
  murvale_pg_check_socket "$PG_SOCKET" "$PG_PORT"
  # Durability costs the server and pgbench the same, and only blurs the difference between
  # them on a machine whose disk is shared; the data is scratch.
  {
    printf 'listen_addresses = %s\n' "''"
    printf 'unix_socket_directories = %s\n' "$(murvale_conf_quote "$PG_SOCKET")"
    printf 'unix_socket_permissions = 0700\n'
    printf 'port = %s\n' "$PG_PORT"
    printf 'max_connections = 500\n'
    printf 'fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n'
    printf 'max_wal_size = 2GB\ncheckpoint_timeout = 30min\n'
  } | murvale_as_pg tee "$PG_DATA/bench.conf" >/dev/null
  murvale_log "starting the benchmark PostgreSQL cluster"
  murvale_pg_start "$PG_DATA" "$PG_DIR/postgres.log"
  PG_STARTED=1
}

# set_durability: --durable's settings, over bench.conf's, on a running cluster (all three take
# a reload), so that a cluster left running by an earlier run gets this run's.
set_durability() {
  local value=off
  ((durable)) && value=on
  pg postgres -c "ALTER SYSTEM SET fsync = $value" -c "ALTER SYSTEM SET synchronous_commit = $value" \
    -c "ALTER SYSTEM SET full_page_writes = $value" -c "SELECT pg_reload_conf()" >/dev/null
  murvale_log "durability $value (fsync, synchronous_commit, full_page_writes)"
}

# pg DB [PSQL_ARGS...]: psql as the superuser, unaligned rows, stopping at the first error.
pg() {
  local db="$1"
  shift
  PGOPTIONS="-c client_min_messages=warning" "$MURVALE_PG_BIN/psql" -X -q -tA -v ON_ERROR_STOP=1 -h "$PG_SOCKET" -p "$PG_PORT" -U postgres \
    -d "$db" "$@"
}

database_exists() {
  [[ "$(pg postgres -c "SELECT 1 FROM pg_database WHERE datname = '$1'")" == 1 ]]
}

db_url() {
  murvale_pg_uri "$PG_SOCKET" "$PG_PORT" "$1"
}
