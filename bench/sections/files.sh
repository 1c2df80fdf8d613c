# shellcheck shell=bash
# files: /files/ from the directory store and from the database store, against nginx serving
# the same file from the same disk; a 1 MiB image uploaded to each store; the database's bytes
# for each MiB it stores.
# Sourced by bench/run, which defines the options and globals used here.

# upload_image PORT MIB: uploads a profile image of MIB MiB of random bytes as the main user;
# prints the stored file's name.
upload_image() {
  local body="$RUN_DIR/image-$2.json" code
  if [[ ! -s "$body" ]]; then
    { printf '{"mimetype":"image/png","extension":"png","data":"'
      head -c $(($2 << 20)) /dev/urandom | base64 -w 0
      printf '"}'; } >"$body"
  fi
  code="$(status_of "http://127.0.0.1:$1/api/v1/auth/image" -X POST \
    -b "session_token=$MAIN_COOKIE" --data-binary "@$body")"
  [[ "$code" == 204 ]] || {
    problem "POST /api/v1/auth/image of $2 MiB answers $code, not 204"
    return 1
  }
  pg "$MAIN_DB" -c "SELECT a.file_path FROM sessions s JOIN users u ON u.id = s.user_id
                    JOIN attachments a ON a.id = u.attachment_id WHERE s.id = '$MAIN_SID'"
}

# files_rate URL RANGE: "RPS MBPS" of GETs of URL (with a Range header when RANGE is set).
files_rate() {
  local line
  line="$(MURVALE_RANGE="$2" wrk_run files.lua "$1" "$FILES_C" "$FILES_T" "$duration" ok \
    --timeout 60s)" || return 1
  printf '%s %s\n' "$(field "$line" rps)" "$(field "$line" mbps)"
}

# upload_rate PORT: 1 MiB image uploads a second, FILES_UPLOADS of them FILES_C at a time.
upload_rate() {
  local body="$RUN_DIR/image-1.json" start end codes
  start="$(date +%s%N)"
  codes="$(seq 1 "$FILES_UPLOADS" | xargs -P "$FILES_C" -I{} curl -s -o /dev/null \
    -w '%{http_code}\n' --max-time 120 -X POST -b "session_token=$MAIN_COOKIE" \
    --data-binary "@$body" "http://127.0.0.1:$1/api/v1/auth/image" | sort | uniq -c |
    tr -s ' ' | tr '\n' ';')"
  end="$(date +%s%N)"
  [[ "$codes" == " $FILES_UPLOADS 204;" ]] || {
    problem "uploads answered:$codes"
    return 1
  }
  awk "BEGIN { printf \"%.1f\", $FILES_UPLOADS / (($end - $start) / 1e9) }"
}

section_files() {
  local dir="$RUN_DIR/attachments-main" small large r what source port url rate
  local kinds=(small large range) stores=(directory postgres nginx)
  declare -A name=() range=() rps=() mbps=()
  # Fewer connections than the throughput sections: each answer is up to 32 MiB, and two
  # cores must be able to run it.
  FILES_C=$((connections < 8 ? connections : 8))
  FILES_T=$((threads < FILES_C ? threads : FILES_C))
  FILES_UPLOADS=$((FILES_C * 8))
  start_server files "$MAIN_DB" 4 ATTACHMENTS_STORE=postgres || {
    record_error files "-" "the server on the database store did not start"
    return 0
  }
  # Uploaded as clients upload, into the directory, then copied into the database's store:
  # the same names, bytes and times in both.
  if ! small="$(upload_image "${SERVER_PORT[main]}" 1)" ||
    ! large="$(upload_image "${SERVER_PORT[main]}" 32)"; then
    record_error files "-" "$(last_problem)"
    stop_server files
    return 0
  fi
  DATABASE_URL="$(db_url "$MAIN_DB")" ATTACHMENTS_DIR="$dir" "$BUILD_DIR/murvale-admin" \
    attachments copy --to postgres >&2 || {
    record_error files "-" "murvale-admin attachments copy failed"
    stop_server files
    return 0
  }
  [[ -n "$NGINX_PID" ]] || start_nginx || {
    record_error files "-" "nginx did not start"
    stop_server files
    return 0
  }
  name=([small]="$small" [large]="$large" [range]="$large")
  range=([small]="" [large]="" [range]="bytes=1048576-1114111")
  for what in "${kinds[@]}"; do
    for source in "${stores[@]}"; do
      case "$source" in
        directory) port="${SERVER_PORT[main]}" ;;
        postgres) port="${SERVER_PORT[files]}" ;;
        nginx) port="$NGINX_PORT" ;;
      esac
      url="http://127.0.0.1:$port/files/${name[$what]}"
      MURVALE_RANGE="${range[$what]}" wrk_run files.lua "$url" "$FILES_C" "$FILES_T" "$warmup" \
        any >/dev/null || true
      for ((r = 1; r <= rounds; r++)); do
        rate="$(files_rate "$url" "${range[$what]}")" || {
          record_error "files-$what" "-" "$source: $(last_problem)"
          stop_server files
          return 0
        }
        rps[$what,$source]+="${rate% *} "
        mbps[$what,$source]+="${rate#* } "
      done
      # shellcheck disable=SC2086  # the rounds' figures, one word each
      rps[$what,$source]="$(median ${rps[$what,$source]})"
      # shellcheck disable=SC2086
      mbps[$what,$source]="$(median ${mbps[$what,$source]})"
      murvale_log "files $what from $source: $(k "${rps[$what,$source]}") req/s," \
        "$(k "${mbps[$what,$source]}") MB/s"
    done
  done
  local label served
  declare -A labels=([small]="1 MiB file" [large]="32 MiB file" [range]="64 KiB range of it")
  for what in "${kinds[@]}"; do
    label="${labels[$what]}"
    for source in directory postgres; do
      served="$(k "${rps[$what,$source]}") req/s, $(k "${mbps[$what,$source]}") MB/s"
      record_info "files-${what}-$source" \
        "$(ratio "${rps[$what,$source]}" "${rps[$what,nginx]}")" \
        "$label from the $source store: $served" \
        "nginx from disk: $(k "${rps[$what,nginx]}") req/s, $(k "${mbps[$what,nginx]}") MB/s"
    done
  done

  # What the database holds for each MiB of file, indexes and its own overhead included: read
  # before the uploads below add rows and dead ones.
  local per
  per="$(pg "$MAIN_DB" -c "SELECT (pg_total_relation_size('attachment_files') +
      pg_total_relation_size('attachment_chunks'))::float8 / sum(size) FROM attachment_files")"
  record_info files-db-size "$per" "database bytes per stored byte" \
    "$(pg "$MAIN_DB" -c "SELECT pg_size_pretty(sum(size)) FROM attachment_files") in files"

  local directory_rates=() postgres_rates=() ratios=() d p
  for ((r = 1; r <= rounds; r++)); do
    if ! d="$(upload_rate "${SERVER_PORT[main]}")" ||
      ! p="$(upload_rate "${SERVER_PORT[files]}")"; then
      record_error files-upload "-" "$(last_problem)"
      stop_server files
      return 0
    fi
    directory_rates+=("$d")
    postgres_rates+=("$p")
    ratios+=("$(ratio "$p" "$d")")
    murvale_log "files upload round $r: $d/s to the directory, $p/s to the database"
    # Only the two served files are kept.
    pg "$MAIN_DB" -c "DELETE FROM attachment_files WHERE name NOT IN ('$small', '$large')" \
      >/dev/null
    find "$dir" -type f ! -name "$small" ! -name "$large" -delete
  done
  record_info files-upload "$(median "${ratios[@]}")" \
    "1 MiB image uploads to the database store: $(median "${postgres_rates[@]}")/s" \
    "to the directory store: $(median "${directory_rates[@]}")/s ($FILES_C at a time)"
  stop_server files
  stop_nginx
}
