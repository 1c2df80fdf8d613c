# shellcheck shell=bash
# Shell functions shared by scripts/run and scripts/test. Source it; it defines functions and a
# few variables and runs nothing else. Every function reports failure through its status, so the
# callers' `set -euo pipefail` stops on the first thing that goes wrong.

MURVALE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
MURVALE_PG_BIN="${MURVALE_PG_BIN:-/usr/lib/postgresql/15/bin}"
MURVALE_SCRIPT="scripts/$(basename "$0")"

# How many compilers, tests and clang-tidy processes run at once: MURVALE_JOBS, or one per core.
# On a machine shared with other work a smaller number keeps the others responsive.
MURVALE_JOBS="${MURVALE_JOBS:-$(nproc)}"
if [[ ! "$MURVALE_JOBS" =~ ^[1-9][0-9]*$ ]]; then
  printf '%s: error: MURVALE_JOBS must be a positive whole number, not "%s"\n' \
    "$MURVALE_SCRIPT" "$MURVALE_JOBS" >&2
  exit 1
fi

# Everything needed to build, test and run the server, including the PostgreSQL 15 server the
# scripts start privately, the openssl tool that generates the seeding keys; curl, which the
# frozen-database test speaks HTTP with; nginx, haproxy, systemd-analyze and ss for the tests of
# the deployment kit and scripts/cluster; etcd and Patroni for the database failover of
# scripts/cluster --ha and its kit in deploy/.
MURVALE_PACKAGES=(
  build-essential cmake pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-context1.81-dev
  libpq-dev libssl-dev nettle-dev libcrypt-dev libgtest-dev libbenchmark-dev
  postgresql-15 postgresql-client-15 openssl
  nginx haproxy curl systemd iproute2
  prometheus-cpp-dev prometheus
  etcd-server patroni
)

murvale_log() {
  printf '%s: %s\n' "$MURVALE_SCRIPT" "$*" >&2
}

murvale_die() {
  murvale_log "error: $*"
  exit 1
}

# Prints the running script's usage: the comment block after its #! line.
murvale_usage() {
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
}

murvale_is_root() {
  [[ "$(id -u)" -eq 0 ]]
}

# Runs a command as root: directly when already root, otherwise through sudo.
murvale_as_root() {
  if murvale_is_root; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    murvale_die "need root to run '$*' and sudo is not available"
  fi
}

# murvale_install_packages [PACKAGE...]: installs whichever of the packages (MURVALE_PACKAGES
# when none is named) are missing. The package index is refreshed only when something has to be
# installed, so a machine that is already set up never touches the network.
# shellcheck disable=SC2120  # most callers want the whole list
murvale_install_packages() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    murvale_log "no dpkg-query: not a Debian system, assuming the build dependencies are present"
    return 0
  fi
  local missing=() pkg wanted=("$@")
  ((${#wanted[@]})) || wanted=("${MURVALE_PACKAGES[@]}")
  for pkg in "${wanted[@]}"; do
    if [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)" != "install ok installed" ]]
    then
      missing+=("$pkg")
    fi
  done
  ((${#missing[@]} == 0)) && return 0
  murvale_log "installing ${missing[*]}"
  murvale_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q </dev/null
  murvale_as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
  # The package starts a system-wide HAProxy of its own where systemd runs; the scripts start
  # theirs on ports of their choosing and need none, so it is stopped and kept from starting.
  # The same holds for the database failover kit: its scripts run their own etcd and Patroni.
  if [[ -d /run/systemd/system ]]; then
    for pkg in haproxy etcd-server patroni; do
      if [[ " ${missing[*]} " == *" $pkg "* ]]; then
        murvale_as_root systemctl disable --now "${pkg/-server/}.service" >/dev/null 2>&1 || true
      fi
    done
  fi
}

# murvale_cache_value BUILD_DIR NAME: prints NAME's value from BUILD_DIR's CMake cache.
murvale_cache_value() {
  local line
  line="$(grep -E "^$2(:[A-Za-z]+)?=" "$1/CMakeCache.txt" 2>/dev/null | head -n 1 || true)"
  [[ -n "$line" ]] || return 1
  printf '%s\n' "${line#*=}"
}

# murvale_build BUILD_DIR [--target NAME]... [-DNAME=VALUE...]: configures BUILD_DIR when it has
# no generated build system (never configured, or the last configure failed) or when one of the
# given cache values differs, then builds the named targets, or every target when none is named.
# Values that are not given keep whatever the cache holds.
murvale_build() {
  local dir="$1"
  shift
  local configure=0 arg def name value targets=() defs=()
  while (($#)); do
    if [[ "$1" == --target ]]; then
      targets+=(--target "$2")
      shift 2
    else
      defs+=("$1")
      shift
    fi
  done
  set -- "${defs[@]}"
  if [[ ! -f "$dir/CMakeCache.txt" || ! (-f "$dir/Makefile" || -f "$dir/build.ninja") ]]; then
    configure=1
  else
    for arg in "$@"; do
      [[ "$arg" == -D* ]] || continue
      def="${arg#-D}"
      name="${def%%=*}"
      name="${name%%:*}"
      value="${def#*=}"
      if [[ "$(murvale_cache_value "$dir" "$name" || true)" != "$value" ]]; then
        configure=1
      fi
    done
  fi
  if ((configure)); then
    murvale_log "configuring $dir"
    "${MURVALE_BUILD_PREFIX[@]}" cmake -S "$MURVALE_ROOT" -B "$dir" "$@"
  fi
  murvale_log "building $dir"
  "${MURVALE_BUILD_PREFIX[@]}" cmake --build "$dir" -j"$MURVALE_JOBS" "${targets[@]}"
}
# A command prefix for configure and build steps (the thread-sanitizer build needs one because
# test discovery runs the instrumented binaries at build time).
MURVALE_BUILD_PREFIX=()

# murvale_setting_present NAME: true when NAME or NAME_FILE is set to something non-empty in the
# environment or in the checkout's .env file, the two places the server reads settings from.
murvale_setting_present() {
  local name="$1" file_name="$1_FILE"
  [[ -n "${!name:-}" || -n "${!file_name:-}" ]] && return 0
  [[ -f "$MURVALE_ROOT/.env" ]] || return 1
  grep -Eq "^[[:space:]]*(export[[:space:]]+)?${name}(_FILE)?[[:space:]]*=[[:space:]]*[^[:space:]#]" \
    "$MURVALE_ROOT/.env"
}

# Percent-encodes a value for a URI query parameter.
murvale_uri_encode() {
  local LC_ALL=C s="$1" out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c="${s:i:1}"
    case "$c" in
      [A-Za-z0-9/._~-]) out+="$c" ;;
      *) out+="$(printf '%%%02X' "'$c")" ;;
    esac
  done
  printf '%s\n' "$out"
}

# murvale_pg_uri SOCKET_DIR PORT DATABASE: a libpq URI for the superuser over the unix socket.
murvale_pg_uri() {
  printf 'postgresql://postgres@/%s?host=%s&port=%s\n' "$3" "$(murvale_uri_encode "$1")" "$2"
}

# Quotes a value as a postgresql.conf string literal.
murvale_conf_quote() {
  printf "'%s'" "${1//\'/\'\'}"
}

# Runs a command as the owner of the PostgreSQL clusters: the postgres system user when root
# (the server refuses to run as root), otherwise the invoking user. It runs from / so that a
# working directory the postgres user cannot enter does not matter.
murvale_as_pg() {
  if murvale_is_root; then
    (cd / && runuser -u postgres -- "$@")
  else
    (cd / && "$@")
  fi
}

# Creates directories owned by the cluster owner, readable only by it.
murvale_pg_mkdir() {
  if murvale_is_root; then
    install -d -o postgres -g postgres -m 0700 "$@"
  else
    install -d -m 0700 "$@"
  fi
}

# murvale_pg_reachable DIR: when root, lets the postgres user traverse every directory from / to
# DIR by adding search permission (not read) for others exactly where it is missing.
murvale_pg_reachable() {
  murvale_is_root || return 0
  local dir="$1" dirs=()
  while [[ "$dir" != "/" && -n "$dir" ]]; do
    dirs=("$dir" "${dirs[@]}")
    dir="$(dirname "$dir")"
  done
  for dir in / "${dirs[@]}"; do
    if ! runuser -u postgres -- test -x "$dir"; then
      murvale_log "letting the postgres user traverse $dir (chmod o+x)"
      chmod o+x "$dir"
    fi
  done
}

# murvale_pg_check_socket SOCKET_DIR PORT: fails early when the socket path would exceed the
# kernel's limit for unix socket names, which PostgreSQL otherwise reports obscurely.
murvale_pg_check_socket() {
  local path="$1/.s.PGSQL.$2"
  if ((${#path} > 107)); then
    murvale_die "socket path $path is longer than 107 bytes; use a checkout with a shorter path"
  fi
}

# murvale_pg_initdb DATA_DIR [EXTRA_INITDB_ARGS...]: creates a cluster whose superuser is
# `postgres`, trusting local connections only (the clusters never listen on TCP and their socket
# directories are private to the owner).
murvale_pg_initdb() {
  local data="$1"
  shift
  murvale_as_pg "$MURVALE_PG_BIN/initdb" -D "$data" -U postgres --auth=trust \
    --encoding=UTF8 --locale=C "$@" >/dev/null
}

# murvale_pg_start DATA_DIR LOG_FILE: starts the cluster and waits until it accepts connections;
# on failure shows the end of its log.
murvale_pg_start() {
  if ! murvale_as_pg "$MURVALE_PG_BIN/pg_ctl" start -w -t 60 -D "$1" -l "$2" >/dev/null; then
    murvale_log "PostgreSQL did not start; end of $2:"
    tail -n 20 "$2" >&2 || true
    return 1
  fi
}

# murvale_pg_running DATA_DIR: true when the cluster's postmaster is alive.
murvale_pg_running() {
  [[ -f "$1/postmaster.pid" ]] && murvale_as_pg "$MURVALE_PG_BIN/pg_ctl" status -D "$1" >/dev/null
}

# murvale_pg_stop DATA_DIR [MODE]: stops the cluster (mode fast unless given) and waits.
murvale_pg_stop() {
  murvale_as_pg "$MURVALE_PG_BIN/pg_ctl" stop -w -t 60 -m "${2:-fast}" -D "$1" >/dev/null
}

# ---- the private cluster of scripts/run and scripts/cluster ----------------------------------
# Kept in .local/pg/, listening only on its own unix socket (port MURVALE_PG_PORT, default
# 55432), never on TCP.
MURVALE_LOCAL_DIR="$MURVALE_ROOT/.local"
MURVALE_LOCAL_PG_DIR="$MURVALE_LOCAL_DIR/pg"
MURVALE_LOCAL_PG_DATA="$MURVALE_LOCAL_PG_DIR/data"
MURVALE_LOCAL_PG_SOCKET="$MURVALE_LOCAL_PG_DIR/socket"
MURVALE_LOCAL_PG_LOG="$MURVALE_LOCAL_PG_DIR/postgres.log"
MURVALE_LOCAL_PG_PORT="${MURVALE_PG_PORT:-55432}"

# Creates the cluster on first use and makes sure it runs; sets MURVALE_LOCAL_PG_PORT to the
# port it is actually serving on (a cluster already running keeps the port it was started with).
murvale_local_pg_start() {
  local port="$MURVALE_LOCAL_PG_PORT" data="$MURVALE_LOCAL_PG_DATA"
  if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
    murvale_die "MURVALE_PG_PORT must be a port number, got '$port'"
  fi
  MURVALE_LOCAL_PG_PORT=$((10#$port))
  mkdir -p "$MURVALE_LOCAL_DIR"
  murvale_pg_reachable "$MURVALE_LOCAL_DIR"
  murvale_pg_mkdir "$MURVALE_LOCAL_PG_DIR" "$MURVALE_LOCAL_PG_SOCKET"

  if [[ ! -f "$data/PG_VERSION" ]]; then
    murvale_log "creating a private PostgreSQL cluster in $data"
    murvale_pg_initdb "$data"
    # Socket and port live in an included file rewritten on each start, so the settings follow
    # MURVALE_PG_PORT and a moved checkout.
    printf "\ninclude_if_exists = 'murvale.conf'\n" |
      murvale_as_pg tee -a "$data/postgresql.conf" >/dev/null
  fi

  if murvale_pg_running "$data"; then
    # Line 4 of postmaster.pid is the port the running server uses.
    local running_port
    running_port="$(sed -n 4p "$data/postmaster.pid")"
    if [[ "$running_port" != "$MURVALE_LOCAL_PG_PORT" ]]; then
      murvale_log "the private cluster is already running on port $running_port; using that"
      MURVALE_LOCAL_PG_PORT="$running_port"
    fi
    return 0
  fi

  murvale_pg_check_socket "$MURVALE_LOCAL_PG_SOCKET" "$MURVALE_LOCAL_PG_PORT"
  {
    printf 'listen_addresses = %s\n' "''"
    printf 'unix_socket_directories = %s\n' "$(murvale_conf_quote "$MURVALE_LOCAL_PG_SOCKET")"
    printf 'unix_socket_permissions = 0700\n'
    printf 'port = %s\n' "$MURVALE_LOCAL_PG_PORT"
  } | murvale_as_pg tee "$data/murvale.conf" >/dev/null
  murvale_log "starting the private PostgreSQL cluster (log: $MURVALE_LOCAL_PG_LOG)"
  murvale_pg_start "$data" "$MURVALE_LOCAL_PG_LOG"
}

# murvale_local_pg_psql DATABASE SQL: runs SQL on the private cluster as the superuser and
# prints unaligned tuples.
murvale_local_pg_psql() {
  "$MURVALE_PG_BIN/psql" -X -q -tA -v ON_ERROR_STOP=1 -h "$MURVALE_LOCAL_PG_SOCKET" \
    -p "$MURVALE_LOCAL_PG_PORT" -U postgres -d "$1" -c "$2"
}

# murvale_local_pg_create_db NAME: creates the database NAME in the private cluster unless it
# exists.
murvale_local_pg_create_db() {
  if [[ "$(murvale_local_pg_psql postgres \
    "SELECT 1 FROM pg_database WHERE datname = '$1'")" != "1" ]]; then
    murvale_log "creating database $1"
    "$MURVALE_PG_BIN/createdb" -h "$MURVALE_LOCAL_PG_SOCKET" -p "$MURVALE_LOCAL_PG_PORT" \
      -U postgres "$1"
  fi
}

murvale_local_pg_stop() {
  if [[ ! -f "$MURVALE_LOCAL_PG_DATA/PG_VERSION" ]]; then
    murvale_log "there is no private PostgreSQL cluster in $MURVALE_LOCAL_PG_DATA"
  elif murvale_pg_running "$MURVALE_LOCAL_PG_DATA"; then
    murvale_pg_stop "$MURVALE_LOCAL_PG_DATA"
    murvale_log "stopped the private PostgreSQL cluster (data kept in $MURVALE_LOCAL_PG_DATA)"
  else
    murvale_log "the private PostgreSQL cluster is not running"
  fi
}

# murvale_free_port VAR: sets VAR to a loopback TCP port that nothing listens on and that this
# shell has not handed out before, from 20000-31999: below the kernel's ephemeral ports, so the
# client connections of a run never take it, and clear of the well-known ones. It keeps its record
# in this shell, so call it directly, never inside `$(...)`.
MURVALE_TAKEN_PORTS=" "
murvale_free_port() {
  local candidate _
  for _ in $(seq 1 200); do
    candidate=$((20000 + RANDOM % 12000))
    [[ "$MURVALE_TAKEN_PORTS" == *" $candidate "* ]] && continue
    if ! command -v ss >/dev/null 2>&1 || [[ -z "$(ss -Hltn "sport = :$candidate" 2>/dev/null)" ]]
    then
      MURVALE_TAKEN_PORTS+="$candidate "
      printf -v "$1" '%s' "$candidate"
      return 0
    fi
  done
  murvale_log "found no free port"
  return 1
}

# ---- tools from the npm registry ---------------------------------------------------------------
# murvale_npm_tool VAR NAME PACKAGE@VERSION...: sets VAR to the directory that holds the packages
# (its node_modules/.bin has their commands), installing them on first use with the machine's npm
# into ${MURVALE_TOOL_CACHE:-~/.cache/murvale}/NAME and reusing that directory afterwards. NAME
# carries the versions, so a change of version installs anew beside the old one. The install may
# take MURVALE_NPM_TIMEOUT seconds (default 240) at most; when node or npm is missing, or the
# registry cannot be reached or is too slow, it says so in one line and fails, leaving no half
# install behind. The install's own output is shown only when it fails.
murvale_npm_tool() {
  local var="$1" name="$2"
  shift 2
  local cache_root="${MURVALE_TOOL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/murvale}"
  local dir="$cache_root/$name" timeout_s="${MURVALE_NPM_TIMEOUT:-240}" staging log
  if [[ ! -f "$dir/.installed" ]]; then
    if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
      murvale_log "node and npm are needed for $* and are not installed"
      return 1
    fi
    mkdir -p "$cache_root"
    staging="$(mktemp -d "$cache_root/.$name.XXXXXX")"
    log="$staging.log"
    murvale_log "installing $* into $dir"
    # npm waits up to five minutes per request and retries by default; the bounds here keep a
    # slow registry from eating the run, and the outer timeout caps the whole install.
    if ! timeout --kill-after=10 "$timeout_s" \
      npm install --prefix "$staging" --no-save --no-audit --no-fund --loglevel=error \
      --fetch-timeout=60000 --fetch-retries=2 --fetch-retry-maxtimeout=20000 \
      "$@" </dev/null >"$log" 2>&1; then
      tail -n 20 "$log" >&2 || true
      rm -rf "$staging" "$log"
      murvale_log "could not install $* from the npm registry within ${timeout_s}s" \
        "(unreachable or too slow)"
      return 1
    fi
    rm -f "$log"
    touch "$staging/.installed"
    rm -rf "$dir"
    mv "$staging" "$dir"
  fi
  printf -v "$var" '%s' "$dir"
}
