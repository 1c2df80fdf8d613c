# shellcheck shell=bash
# Shared by the deployment tests: a scratch directory removed on exit (kept with DEPLOY_KEEP=1,
# to read the logs of a failed run), processes stopped on exit, free ports, and failing with a
# message.

DEPLOY_TMP="$(mktemp -d /tmp/murvale-deploy.XXXXXX)"
DEPLOY_PIDS=()
DEPLOY_CLEANUPS=()

# shellcheck disable=SC2317  # invoked by the trap below
deploy_cleanup() {
  local pid step
  for pid in "${DEPLOY_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for step in "${DEPLOY_CLEANUPS[@]}"; do eval "$step" || true; done
  if [[ -n "${DEPLOY_KEEP:-}" ]]; then
    printf 'kept %s\n' "$DEPLOY_TMP" >&2
  else
    rm -rf "$DEPLOY_TMP"
  fi
}
trap deploy_cleanup EXIT

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# free_port: a TCP port nothing on loopback listens on, from a range below the kernel's
# ephemeral ports and clear of the well-known ones.
free_port() {
  local port _
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 12000))
    if [[ -z "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]] &&
      ! [[ " ${DEPLOY_PORTS:-} " == *" $port "* ]]; then
      DEPLOY_PORTS="${DEPLOY_PORTS:-} $port"
      echo "$port"
      return 0
    fi
  done
  fail "found no free port"
}

# install_to PREFIX: the build's installation, as an operator makes it.
install_to() {
  cmake --install "$BUILD_DIR" --prefix "$1" >"$DEPLOY_TMP/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$DEPLOY_TMP/install.log")"
}
