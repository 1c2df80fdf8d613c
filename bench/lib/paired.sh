# shellcheck shell=bash
# Paired rounds of a server and its reference, and the rows they make.
# Sourced by bench/run, which defines the options and globals used here.

# paired ROW SERVER_FN REFERENCE_FN [HTTP_FN]: ROUNDS rounds of the server's measurement then
# the reference's. The functions print "RATE LINE..." (the server) and "RATE [FIELDS...]" (the
# reference). Sets P_SERVER (median server rate), P_REFERENCE, P_RATIO (median of the rounds'
# ratios), P_LINES (the server's RESULT lines), P_REFERENCE_LINES (the references' fields).
#
# With HTTP_FN (printing "RATE", nginx's), each round also measures the HTTP layer's reference
# and composes it with the database's: a request is an HTTP exchange then its statements, in
# series on the same cores, so together they allow 1 / (1/HTTP + 1/REFERENCE) a second. Sets
# P_HTTP (median nginx rate), P_LIMIT (median composed limit) and P_COMPOSED (median of the
# rounds' server / limit).
paired() {
  local server_fn="$2" reference_fn="$3" http_fn="${4:-}" r out s b n summary rounds_seen=()
  P_LINES=()
  P_REFERENCE_LINES=()
  for ((r = 1; r <= rounds; r++)); do
    out="$("$server_fn")" || return 1
    s="${out%% *}"
    P_LINES+=("${out#* }")
    out="$("$reference_fn")" || return 1
    b="${out%% *}"
    P_REFERENCE_LINES+=("${out#"$b"}")
    if [[ -n "$http_fn" ]]; then
      n="$("$http_fn")" || return 1
      rounds_seen+=("$s $b $n")
      murvale_log "$1 round $r: server $(k "$s")/s, reference $(k "$b")/s, nginx $(k "$n")/s," \
        "composed limit $(k "$(composed_limit "$n" "$b")")/s"
    else
      rounds_seen+=("$s $b")
      murvale_log "$1 round $r: server $(k "$s")/s, reference $(k "$b")/s"
    fi
  done
  summary="$(printf '%s\n' "${rounds_seen[@]}" | paired_medians)" || {
    problem "the rounds' medians could not be taken (see the log)"
    return 1
  }
  P_SERVER="$(field "$summary" server)"
  P_REFERENCE="$(field "$summary" reference)"
  P_RATIO="$(field "$summary" ratio)"
  if [[ -n "$http_fn" ]]; then
    P_HTTP="$(field "$summary" http)"
    P_LIMIT="$(field "$summary" limit)"
    P_COMPOSED="$(field "$summary" composed)"
  fi
}

# composed_reference ROW TARGET: sets HTTP_FN, paired's HTTP reference for ROW's composed
# limit: nginx, started (and warmed) unless it runs; empty, and the row an error, when it does not
# start.
HTTP_FN=""
composed_reference() {
  HTTP_FN=floor_nginx
  [[ -z "$NGINX_PID" ]] || return 0
  if start_nginx; then
    wrk_run plain.lua "http://127.0.0.1:$NGINX_PORT/" "$connections" "$threads" "$warmup" any \
      >/dev/null || true
  else
    HTTP_FN=""
    record_error "$1-composed" ">= $2" "nginx did not start"
  fi
}

# record_composed ROW TARGET: the server of the last paired run against its composed limit.
record_composed() {
  [[ -n "$HTTP_FN" ]] || return 0
  record "$1-composed" "$P_COMPOSED" ">=" "$2" "server: $(k "$P_SERVER") req/s" \
    "limit $(k "$P_LIMIT")/s: nginx $(k "$P_HTTP"), pgbench $(k "$P_REFERENCE")"
}

# median_field NAME LINE...: the median of field NAME over the lines.
median_field() {
  local name="$1" line values=()
  shift
  for line in "$@"; do
    values+=("$(field "$line" "$name")")
  done
  median "${values[@]}"
}

# record_costs ROW: what the last paired run's server rounds (costed) and pgbench rounds
# (PGBENCH_COSTS) spent per request: the server's CPU and context switches, and PostgreSQL's
# under the server against PostgreSQL's under pgbench, per transaction.
record_costs() {
  local cpu cs pg_cpu pg_cs ref_cpu ref_cs
  cpu="$(median_field cpu_us "${P_LINES[@]}")"
  cs="$(median_field cs "${P_LINES[@]}")"
  pg_cpu="$(median_field pg_cpu_us "${P_LINES[@]}")"
  pg_cs="$(median_field pg_cs "${P_LINES[@]}")"
  ref_cpu="$(median_field cpu_us "${P_REFERENCE_LINES[@]}")"
  ref_cs="$(median_field cs "${P_REFERENCE_LINES[@]}")"
  record_info "$1-cpu" "$cpu" "server: $cpu us CPU, $cs cs/req" \
    "its PostgreSQL: $pg_cpu us CPU, $pg_cs cs/req" us
  if awk "BEGIN { exit !($ref_cpu > 0) }"; then
    record_info "$1-pgcpu" "$(ratio "$pg_cpu" "$ref_cpu")" \
      "PostgreSQL for server: $pg_cpu us, $pg_cs cs/req" \
      "for pgbench: $ref_cpu us, $ref_cs cs/tx"
  fi
}
