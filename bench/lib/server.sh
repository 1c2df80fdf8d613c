# shellcheck shell=bash
# Server instances, nginx, and the width the throughput sections run at.
# Sourced by bench/run, which defines the options and globals used here.

declare -A SERVER_PORT SERVER_PID SERVER_ADMIN

# start_server NAME DATABASE BCRYPT_COST [NAME=VALUE...]: starts an instance and waits until it
# answers. Each instance has its operators' listener on a port of its own. Its rate limits are
# off, since every figure but limits and flood sends far more than a client may, and so are the
# caps of connections per client address and per session, since every client of the run is one
# loopback address with a session or two; events connections get only a hundred descriptors, so
# the HTTP connections have the budget they had before events took their share (the events
# section gives its instances their own). Settings given after the cost go into its environment
# last and win. SERVER_BINARY names another binary.
start_server() {
  local name="$1" db="$2" cost="$3" binary="${SERVER_BINARY:-$BUILD_DIR/murvale}" port admin pid
  local code="" _
  shift 3
  murvale_free_port port
  murvale_free_port admin
  mkdir -p "$RUN_DIR/attachments-$name"
  # From the run directory, which has no .env, so that the checkout's settings cannot leak in.
  (
    cd "$RUN_DIR"
    exec env DATABASE_URL="$(db_url "$db")" PORT="$port" BCRYPT_COST="$cost" \
      ATTACHMENTS_DIR="$RUN_DIR/attachments-$name" IO_THREADS="$IO" \
      DB_POOL_SIZE="$POOL" ADMIN_ADDRESS="127.0.0.1:$admin" RATE_LIMITS=off \
      MAX_CONNECTIONS_PER_ADDRESS=4000000000 EVENTS_MAX_PER_SESSION=4000000000 \
      EVENTS_MAX_PER_ADDRESS=4000000000 EVENTS_MAX_CONNECTIONS=100 "$@" "$binary"
  ) >"$RUN_DIR/server-$name.log" 2>&1 &
  pid=$!
  STARTED_PIDS+=("$pid")
  for _ in $(seq 1 300); do
    if ! kill -0 "$pid" 2>/dev/null; then
      murvale_log "the $name server exited; end of $RUN_DIR/server-$name.log:"
      tail -n 20 "$RUN_DIR/server-$name.log" >&2 || true
      return 1
    fi
    code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 \
      "http://127.0.0.1:$port/api/v1/signup" || true)"
    [[ "$code" == 405 ]] && break
    sleep 0.1
  done
  [[ "$code" == 405 ]] || {
    murvale_log "the $name server did not answer on port $port"
    return 1
  }
  SERVER_PORT[$name]="$port"
  SERVER_PID[$name]="$pid"
  SERVER_ADMIN[$name]="$admin"
  murvale_log "server '$name' (bcrypt cost $cost, database $db) on 127.0.0.1:$port, pid $pid"
}

stop_server() {
  [[ -n "${SERVER_PID[$1]:-}" ]] || return 0
  stop_pid "${SERVER_PID[$1]}"
  unset "SERVER_PID[$1]" "SERVER_PORT[$1]" "SERVER_ADMIN[$1]"
}

NGINX_PID=""
NGINX_PORT=""
start_nginx() {
  local dir="$RUN_DIR/nginx" user_line="" _
  rm -rf "$dir"
  mkdir -p "$dir"
  murvale_free_port NGINX_PORT
  if murvale_is_root; then
    user_line="user nobody nogroup;"
  fi
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@WORKERS@|$IO|g" \
    -e "s|@USER_LINE@|$user_line|g" -e "s|@FILES@|$RUN_DIR/attachments-main|g" \
    "$BENCH_DIR/nginx.conf.in" >"$dir/nginx.conf"
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/stdout.log" 2>&1 &
  NGINX_PID=$!
  STARTED_PIDS+=("$NGINX_PID")
  for _ in $(seq 1 100); do
    [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$NGINX_PORT/" ||
      true)" == 204 ]] && return 0
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.1
  done
  murvale_log "nginx did not start; $dir/error.log:"
  cat "$dir/error.log" >&2 || true
  return 1
}

stop_nginx() {
  [[ -n "$NGINX_PID" ]] || return 0
  stop_pid "$NGINX_PID"
  NGINX_PID=""
}

# at_width W: the main server and what measures it at width W (set_width), the server restarted
# with W I/O threads unless it has them.
MAIN_WIDTH=""
at_width() {
  [[ "$MAIN_WIDTH" != "$1" ]] || return 0
  set_width "$1"
  if [[ -n "$MAIN_WIDTH" ]]; then
    stop_server main
    start_server main "$MAIN_DB" 4 || return 1
  fi
  MAIN_WIDTH="$1"
  murvale_log "width $1: I/O threads $IO, nginx workers $IO, wrk/pgbench threads $threads"
}
