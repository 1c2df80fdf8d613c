# shellcheck shell=bash
# Shared by the fault scripts in tests/reliability/ and by bench/soak: a private PostgreSQL
# cluster in .local/rel-pg/ (unix socket only), a Release server built in build-rel/ and run on
# a free loopback port, and the load client bench/soak_client.cpp. Source it; it defines
# functions and variables and runs nothing.
#
# Settings (environment):
#   MURVALE_REL_PG_PORT   port naming the cluster's socket (default 55480; never TCP)
#   MURVALE_REL_BIN       server binary to use instead of building build-rel/murvale

# shellcheck source=scripts/lib.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)/scripts/lib.sh"

# Messages name the script by its path in the checkout.
MURVALE_SCRIPT="$(realpath --relative-to="$MURVALE_ROOT" "$0" 2>/dev/null || basename "$0")"

REL_PG_DIR="$MURVALE_ROOT/.local/rel-pg"
REL_PG_DATA="$REL_PG_DIR/data"
REL_PG_SOCKET="$REL_PG_DIR/socket"
REL_PG_LOG="$REL_PG_DIR/postgres.log"
REL_PG_PORT="${MURVALE_REL_PG_PORT:-55480}"
REL_BUILD="$MURVALE_ROOT/build-rel"
REL_BIN="${MURVALE_REL_BIN:-$REL_BUILD/murvale}"
REL_SERVER_PID=""
REL_SERVER_PORT=""

rel_log() {
  printf '%s: %s\n' "$MURVALE_SCRIPT" "$*" >&2
}

# Builds the Release server unless MURVALE_REL_BIN names one.
rel_build() {
  if [[ -n "${MURVALE_REL_BIN:-}" ]]; then
    [[ -x "$REL_BIN" ]] || murvale_die "MURVALE_REL_BIN=$REL_BIN is not executable"
    return 0
  fi
  local log="$REL_BUILD/reliability-build.log"
  mkdir -p "$REL_BUILD"
  if [[ ! -f "$REL_BUILD/CMakeCache.txt" ]]; then
    cmake -S "$MURVALE_ROOT" -B "$REL_BUILD" -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 ||
      { cat "$log" >&2; murvale_die "configuring $REL_BUILD failed"; }
  fi
  cmake --build "$REL_BUILD" -j"$MURVALE_JOBS" --target murvale >"$log" 2>&1 ||
    { tail -n 40 "$log" >&2; murvale_die "building the server failed"; }
}

# Builds the load client (bench/soak_client.cpp on the tests' HTTP client) in build-rel/, with
# the benchmark targets switched on there; prints its path.
rel_build_client() {
  local log="$REL_BUILD/reliability-client-build.log"
  mkdir -p "$REL_BUILD"
  if [[ "$(murvale_cache_value "$REL_BUILD" MURVALE_BENCH || true)" != ON ]]; then
    cmake -S "$MURVALE_ROOT" -B "$REL_BUILD" -DCMAKE_BUILD_TYPE=Release -DMURVALE_BENCH=ON \
      >"$log" 2>&1 || { cat "$log" >&2; murvale_die "configuring $REL_BUILD failed"; }
  fi
  cmake --build "$REL_BUILD" -j"$MURVALE_JOBS" --target murvale_soak_client >"$log" 2>&1 ||
    { tail -n 40 "$log" >&2; murvale_die "building the load client failed"; }
  printf '%s\n' "$REL_BUILD/bench/murvale_soak_client"
}

# rel_wait_ready FILE PID: waits (at most 120 s) until the client writing FILE printed READY;
# fails when the client PID ended first.
rel_wait_ready() {
  local i
  for ((i = 0; i < 1200; i++)); do
    grep -q '^READY$' "$1" 2>/dev/null && return 0
    rel_running "$2" || murvale_die "the client ended before its load started"
    sleep 0.1
  done
  murvale_die "the client did not start its load within 120 s"
}

# rel_now_ms: wall-clock milliseconds, the clock the client's event times use.
rel_now_ms() {
  date +%s%3N
}

# Holds a lock for the rest of the calling script: the scripts share the cluster, and the
# outage script stops it, so only one of them runs at a time.
REL_LOCKED=0
rel_lock() {
  ((REL_LOCKED)) && return 0
  mkdir -p "$MURVALE_ROOT/.local"
  exec 9>"$MURVALE_ROOT/.local/rel-pg.lock"
  flock -n 9 || murvale_die "another reliability script is running (lock .local/rel-pg.lock)"
  REL_LOCKED=1
}

# Creates the cluster on first use and starts it when it is not running. `fsync` stays on: the
# crash script depends on committed rows surviving.
rel_pg_start() {
  rel_lock
  mkdir -p "$MURVALE_ROOT/.local"
  murvale_pg_reachable "$MURVALE_ROOT/.local"
  murvale_pg_mkdir "$REL_PG_DIR" "$REL_PG_SOCKET"
  murvale_pg_check_socket "$REL_PG_SOCKET" "$REL_PG_PORT"
  if [[ ! -f "$REL_PG_DATA/PG_VERSION" ]]; then
    rel_log "creating a PostgreSQL cluster in $REL_PG_DATA"
    murvale_pg_initdb "$REL_PG_DATA"
    printf "\ninclude_if_exists = 'murvale.conf'\n" |
      murvale_as_pg tee -a "$REL_PG_DATA/postgresql.conf" >/dev/null
  fi
  if murvale_pg_running "$REL_PG_DATA"; then
    return 0
  fi
  {
    printf 'listen_addresses = %s\n' "''"
    printf 'unix_socket_directories = %s\n' "$(murvale_conf_quote "$REL_PG_SOCKET")"
    printf 'unix_socket_permissions = 0700\n'
    printf 'port = %s\n' "$REL_PG_PORT"
    printf 'max_connections = 200\n'
  } | murvale_as_pg tee "$REL_PG_DATA/murvale.conf" >/dev/null
  # Without the lock's descriptor, which the postmaster would otherwise keep (and the lock
  # with it) after the script ends.
  murvale_pg_start "$REL_PG_DATA" "$REL_PG_LOG" 9>&-
}

# rel_pg_stop [MODE]: stops the cluster (fast unless given); a stopped cluster is left alone.
rel_pg_stop() {
  if murvale_pg_running "$REL_PG_DATA"; then
    murvale_pg_stop "$REL_PG_DATA" "${1:-fast}"
  fi
}

# rel_psql DATABASE SQL: runs SQL as the superuser and prints unaligned tuples.
rel_psql() {
  "$MURVALE_PG_BIN/psql" -X -q -tA -v ON_ERROR_STOP=1 -h "$REL_PG_SOCKET" -p "$REL_PG_PORT" \
    -U postgres -d "$1" -c "$2"
}

# rel_fresh_db NAME: drops NAME when it exists and creates it empty.
rel_fresh_db() {
  rel_psql postgres "DROP DATABASE IF EXISTS \"$1\" WITH (FORCE)" >/dev/null
  rel_psql postgres "CREATE DATABASE \"$1\"" >/dev/null
}

rel_db_url() {
  murvale_pg_uri "$REL_PG_SOCKET" "$REL_PG_PORT" "$1"
}

# rel_server_start DATABASE ATTACHMENTS_DIR LOG [NAME=VALUE...]: starts the server in the
# background with bcrypt at cost 4 and rate limits off on a free port and waits (at most 30 s)
# until it answers. Sets REL_SERVER_PID and REL_SERVER_PORT. Extra settings go into its
# environment last, and win.
rel_server_start() {
  local db="$1" dir="$2" log="$3"
  shift 3
  [[ -n "${REL_SERVER_PORT:-}" ]] || murvale_free_port REL_SERVER_PORT
  # The operators' listener is off unless asked for: its fixed default port would clash with
  # other servers on the machine.
  env DATABASE_URL="$(rel_db_url "$db")" PORT="$REL_SERVER_PORT" ATTACHMENTS_DIR="$dir" \
    BCRYPT_COST=4 ADMIN_ADDRESS= RATE_LIMITS=off "$@" "$REL_BIN" >>"$log" 2>&1 </dev/null 9>&- &
  REL_SERVER_PID=$!
  local i
  for ((i = 0; i < 300; i++)); do
    if ! rel_running "$REL_SERVER_PID"; then
      tail -n 20 "$log" >&2
      murvale_die "the server exited during start-up"
    fi
    if [[ "$(rel_status GET /api/v1/auth/check)" == 401 ]]; then
      return 0
    fi
    sleep 0.1
  done
  murvale_die "the server did not answer within 30 s"
}

# rel_running PID: true while the process runs (an exited child not yet waited for does not).
rel_running() {
  local state
  state="$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" || return 1
  [[ -n "$state" && "$state" != Z ]]
}

# rel_server_stop: ends the server started last (TERM, then KILL after 10 s).
rel_server_stop() {
  [[ -n "$REL_SERVER_PID" ]] || return 0
  if rel_running "$REL_SERVER_PID"; then
    kill -TERM "$REL_SERVER_PID" 2>/dev/null || true
    local i
    for ((i = 0; i < 100; i++)); do
      rel_running "$REL_SERVER_PID" || break
      sleep 0.1
    done
    kill -KILL "$REL_SERVER_PID" 2>/dev/null || true
  fi
  wait "$REL_SERVER_PID" 2>/dev/null || true
  REL_SERVER_PID=""
}

# rel_status METHOD PATH [CURL_ARGS...]: the status of one request to the server ("000" when
# there was no answer within 10 s).
rel_status() {
  local method="$1" path="$2"
  shift 2
  curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X "$method" "$@" \
    "http://127.0.0.1:$REL_SERVER_PORT$path" || true
}
