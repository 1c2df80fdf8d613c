# shellcheck shell=bash
# The table: rows recorded by the sections, printed at the end.
# Sourced by bench/run, which defines the options and globals used here.

# k NUMBER: a rate for the table (12345.6 -> 12346).
k() {
  awk "BEGIN { printf \"%.0f\", $1 }"
}

# ms MICROSECONDS: a latency for the table.
ms() {
  awk "BEGIN { printf \"%.2f ms\", $1 / 1000 }"
}


ROWS=()
declare -A R_MEASURED R_REFERENCE R_VALUE R_TARGET R_VERDICT R_UNIT
FAILED=0
# Appended to every row's name: "@W" while the sections run at width W of --widths.
ROW_SUFFIX=""

# record ROW VALUE OP LIMIT MEASURED REFERENCE [UNIT]: one row of the table; OP is ">=" or "<=".
record() {
  local row="$1$ROW_SUFFIX" value="$2" op="$3" limit="$4" verdict
  if awk "BEGIN { exit !($value $op $limit) }"; then verdict=ok; else verdict=MISS; fi
  ROWS+=("$row")
  R_VALUE[$row]="$(awk "BEGIN { printf \"%.2f\", $value }")"
  R_TARGET[$row]="$op $limit"
  R_MEASURED[$row]="$5"
  R_REFERENCE[$row]="$6"
  R_UNIT[$row]="${7:-}"
  R_VERDICT[$row]="$verdict"
}

# record_info ROW VALUE MEASURED REFERENCE [UNIT]: a figure with no target that explains another.
record_info() {
  local row="$1$ROW_SUFFIX"
  ROWS+=("$row")
  R_VALUE[$row]="$(awk "BEGIN { printf \"%.2f\", $2 }")"
  R_TARGET[$row]="-"
  R_MEASURED[$row]="$3"
  R_REFERENCE[$row]="$4"
  R_UNIT[$row]="${5:-}"
  R_VERDICT[$row]=info
}

# record_error ROW TARGET REASON: a figure that could not be measured.
record_error() {
  local row="$1$ROW_SUFFIX"
  ROWS+=("$row")
  R_VALUE[$row]=ERR
  R_TARGET[$row]="$2"
  R_MEASURED[$row]="$3"
  R_REFERENCE[$row]=""
  R_UNIT[$row]=""
  R_VERDICT[$row]=ERR
  FAILED=1
  murvale_log "$row: $3"
}

print_results() {
  local row line="" w=13
  for row in "${ROWS[@]}"; do
    ((${#row} <= w)) || w=${#row}
  done
  printf '\n%-*s %-46s %-46s %9s %-9s %s\n' "$w" figure measured reference value target verdict
  for row in "${ROWS[@]}"; do
    printf '%-*s %-46s %-46s %9s %-9s %s\n' "$w" "$row" "${R_MEASURED[$row]}" \
      "${R_REFERENCE[$row]}" "${R_VALUE[$row]}${R_UNIT[$row]}" "${R_TARGET[$row]}" \
      "${R_VERDICT[$row]}"
  done
  printf '\n'
  for row in "${ROWS[@]}"; do
    line+=" $row=${R_VALUE[$row]}${R_UNIT[$row]}"
  done
  printf 'ratios (nproc=%s, io_threads=%s, connections=%s, %ss x %s):%s\n' "$CORES" \
    "$(IFS=,; echo "${widths[*]:-$IO}")" "$connections" "$duration" "$rounds" "$line"
}
