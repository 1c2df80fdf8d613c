# shellcheck shell=bash
# metrics-floor, metrics-check, metrics-read, scrape-check: what counting costs.
# Sourced by bench/run, which defines the options and globals used here.

# What counting costs: floor, check and read of the server against the same sources built with
# -DMURVALE_METRICS=OFF, both on the main database, alternating in rounds; and the check while
# something scrapes /metrics every 100 ms against the check without it.

# rate_at KIND NAME: one measurement of KIND (floor, check, read) on server NAME; prints the rate
# and the RESULT line.
rate_at() {
  local kind="$1" port="${SERVER_PORT[$2]}" line
  case "$kind" in
    floor)
      line="$(wrk_run plain.lua "http://127.0.0.1:$port/api/v1/signup" "$connections" \
        "$threads" "$duration" all-errors)" || return 1
      ;;
    check)
      line="$(MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua \
        "http://127.0.0.1:$port/api/v1/auth/check" "$connections" "$threads" "$duration" ok)" ||
        return 1
      ;;
    read)
      line="$(MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua \
        "http://127.0.0.1:$port/api/v1/auth/messages/$READ_KEY?page=0" "$connections" \
        "$threads" "$duration" ok)" || return 1
      ;;
  esac
  printf '%s %s\n' "$(field "$line" rps)" "$line"
}

METRICS_KIND=""
metrics_on() { rate_at "$METRICS_KIND" main; }
metrics_off() {
  local out
  out="$(rate_at "$METRICS_KIND" nometrics)" || return 1
  printf '%s\n' "${out%% *}"
}

# The check on the main server while a scraper fetches /metrics every 100 ms.
scraped_check() {
  local out scraper
  (
    while :; do
      curl -s -o /dev/null --max-time 2 "http://127.0.0.1:${SERVER_ADMIN[main]}/metrics" || true
      sleep 0.1
    done
  ) &
  scraper=$!
  STARTED_PIDS+=("$scraper")
  out="$(rate_at check main)" || {
    stop_pid "$scraper"
    return 1
  }
  stop_pid "$scraper"
  printf '%s\n' "$out"
}
unscraped_check() {
  local out
  out="$(rate_at check main)" || return 1
  printf '%s\n' "${out%% *}"
}

section_metrics() {
  local target=">= 0.97" kind code
  if [[ ! -x "$NO_METRICS_DIR/murvale" ]]; then
    record_error metrics-floor "$target" "$NO_METRICS_DIR/murvale is missing"
    return 0
  fi
  code="$(status_of "http://127.0.0.1:${SERVER_ADMIN[main]}/metrics")"
  [[ "$code" == 200 ]] || {
    record_error metrics-floor "$target" "GET /metrics answers $code, not 200"
    return 0
  }
  SERVER_BINARY="$NO_METRICS_DIR/murvale" start_server nometrics "$MAIN_DB" 4 || {
    record_error metrics-floor "$target" "the server without metrics did not start"
    return 0
  }
  READ_URL="http://127.0.0.1:${SERVER_PORT[main]}/api/v1/auth/messages/$READ_KEY?page=0"
  for kind in floor check read; do
    METRICS_KIND="$kind"
    # Warm both, so that neither pays for first connections and cold caches in its first round.
    rate_at "$kind" main >/dev/null 2>&1 || true
    rate_at "$kind" nometrics >/dev/null 2>&1 || true
    if paired "metrics-$kind" metrics_on metrics_off; then
      record "metrics-$kind" "$P_RATIO" ">=" 0.97 \
        "$kind with metrics: $(k "$P_SERVER") req/s" \
        "compiled out: $(k "$P_REFERENCE") req/s"
    else
      record_error "metrics-$kind" "$target" "$(last_problem)"
    fi
  done
  if paired scrape-check scraped_check unscraped_check; then
    record scrape-check "$P_RATIO" ">=" 0.97 \
      "check, /metrics every 100 ms: $(k "$P_SERVER") req/s" \
      "check alone: $(k "$P_REFERENCE") req/s"
  else
    record_error scrape-check "$target" "$(last_problem)"
  fi
  stop_server nometrics
}
