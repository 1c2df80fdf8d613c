# shellcheck shell=bash
# tail: p99 / p50 of the read section's server rounds (its own rounds when run alone).
# Sourced by bench/run, which defines the options and globals used here.

section_tail() {
  local target="<= 5" r line
  if ((${#READ_TAILS[@]} == 0)); then
    # Run alone: the read section's server runs, without the reference.
    READ_URL="http://127.0.0.1:${SERVER_PORT[main]}/api/v1/auth/messages/$READ_KEY?page=0"
    read_ready || {
      record_error tail "$target" "$(last_problem)"
      return 0
    }
    local p50s=() p99s=()
    for ((r = 1; r <= rounds; r++)); do
      line="$(read_server)" || {
        record_error tail "$target" "$(last_problem)"
        return 0
      }
      line="${line#* }"
      READ_TAILS+=("$(ratio "$(field "$line" p99_us)" "$(field "$line" p50_us)")")
      p50s+=("$(field "$line" p50_us)")
      p99s+=("$(field "$line" p99_us)")
    done
    READ_P50="$(median "${p50s[@]}")"
    READ_P99="$(median "${p99s[@]}")"
  fi
  record tail "$(median "${READ_TAILS[@]}")" "<=" 5 \
    "read p99 $(ms "$READ_P99") / p50 $(ms "$READ_P50")" "($connections connections)"
}
