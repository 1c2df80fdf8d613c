# shellcheck shell=bash
# Users and sessions through the API.
# Sourced by bench/run, which defines the options and globals used here.

# signup PORT USERNAME PASSWORD: creates a user through the API.
signup() {
  local code
  code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 -X POST \
    -H 'Content-Type: application/json' \
    --data "{\"username\":\"$2\",\"password\":\"$3\",\"confirm_password\":\"$3\",\"asymmetric_private_key\":\"bench-private\",\"asymmetric_public_key\":\"bench-public\",\"symmetric_key\":\"bench-symmetric\"}" \
    "http://127.0.0.1:$1/api/v1/signup" || true)"
  [[ "$code" == 204 ]] || {
    murvale_log "signup of $2 answered ${code:-nothing}"
    return 1
  }
}

# login PORT USERNAME PASSWORD: prints the session cookie's value.
login() {
  local headers cookie
  headers="$(curl -s -D - -o /dev/null --max-time 60 -X POST -H 'Content-Type: application/json' \
    --data "{\"username\":\"$2\",\"password\":\"$3\"}" "http://127.0.0.1:$1/api/v1/login" || true)"
  cookie="$(sed -n 's/^[Ss]et-[Cc]ookie: *session_token=\([^;]*\).*/\1/p' <<<"$headers" | tr -d '\r')"
  [[ -n "$cookie" ]] || {
    murvale_log "login of $2 gave no session cookie: $(head -n 1 <<<"$headers" | tr -d '\r')"
    return 1
  }
  printf '%s\n' "$cookie"
}

# session_row DB USERNAME: the id of the user's newest session row (the digest of its cookie).
session_row() {
  pg "$1" -c "SELECT s.id FROM sessions s JOIN users u ON u.id = s.user_id
              WHERE u.username = '$2' ORDER BY s.expiry DESC LIMIT 1"
}

# status_of URL [CURL_ARGS...]: the HTTP status of one request.
status_of() {
  local url="$1"
  shift
  curl -s -o /dev/null -w '%{http_code}' --max-time 30 "$@" "$url" || true
}
