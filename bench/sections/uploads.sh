# shellcheck shell=bash
# uploads: the check's p99 while large profile images upload, against alone.
# Sourced by bench/run, which defines the options and globals used here.

# The session check's p99 with a connection on every I/O thread, alone and while 16 clients
# upload 32 MiB profile images: parsing, Base64 and the file writes of the uploads must not hold
# up the threads that serve everyone else.
section_uploads() {
  local target="<= 2" url="http://127.0.0.1:${SERVER_PORT[main]}/api/v1/auth/check"
  local c="$IO" t=$((IO < 4 ? IO : 4)) uploaders=16 body="$RUN_DIR/upload.json" r line
  local alones=() durings=() ratios=() pids=() i alone during code
  if [[ ! -s "$body" ]]; then
    { printf '{"mimetype":"image/png","extension":"png","data":"'
      head -c $((32 << 20)) /dev/urandom | base64 -w 0
      printf '"}'; } >"$body"
  fi
  code="$(status_of "http://127.0.0.1:${SERVER_PORT[main]}/api/v1/auth/image" -X POST \
    -b "session_token=$MAIN_COOKIE" --data-binary "@$body")"
  [[ "$code" == 204 ]] || {
    record_error uploads "$target" "POST /api/v1/auth/image of 32 MiB answers $code, not 204"
    return 0
  }
  MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua "$url" "$c" "$t" "$warmup" any >/dev/null ||
    true
  for ((r = 1; r <= rounds; r++)); do
    line="$(MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua "$url" "$c" "$t" "$duration" \
      ok --timeout 60s)" || {
      record_error uploads "$target" "$(last_problem)"
      return 0
    }
    alone="$(field "$line" p99_us)"
    pids=()
    for ((i = 0; i < uploaders; i++)); do
      (
        end=$((SECONDS + duration + 2))
        while ((SECONDS < end)); do
          curl -s -o /dev/null --max-time 120 -X POST -b "session_token=$MAIN_COOKIE" \
            --data-binary "@$body" "http://127.0.0.1:${SERVER_PORT[main]}/api/v1/auth/image" ||
            true
        done
      ) &
      pids+=("$!")
      STARTED_PIDS+=("$!")
    done
    # The first bodies are on their way after a second.
    sleep 1
    line="$(MURVALE_COOKIE="$MAIN_COOKIE" wrk_run session.lua "$url" "$c" "$t" "$duration" \
      ok --timeout 60s)" || {
      for i in "${pids[@]}"; do stop_pid "$i"; done
      record_error uploads "$target" "$(last_problem) (during uploads)"
      return 0
    }
    during="$(field "$line" p99_us)"
    for i in "${pids[@]}"; do
      wait "$i" 2>/dev/null || true
      stop_pid "$i"
    done
    # The uploads' files are not needed, and 32 MiB each adds up.
    find "$RUN_DIR/attachments-main" -type f -size +1M -delete 2>/dev/null || true
    alones+=("$alone")
    durings+=("$during")
    ratios+=("$(ratio "$during" "$alone")")
    murvale_log "uploads round $r: check p99 $alone us alone, $during us during $uploaders uploads"
  done
  record uploads "$(median "${ratios[@]}")" "<=" 2 \
    "check p99 during $uploaders uploads of 32 MiB: $(ms "$(median "${durings[@]}")")" \
    "alone: $(ms "$(median "${alones[@]}")") ($c connections)"
}
