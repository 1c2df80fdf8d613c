# shellcheck shell=bash
# The figures' arithmetic: medians, ratios and composed limits come from murvale_bench_figures
# (bench/figures/, tested with the other unit tests), in the forms the table has always shown.
# Sourced by bench/run, which defines the options and globals used here.

FIGURES="$BUILD_DIR/bench/murvale_bench_figures"

# median VALUE...: the middle value, or the mean of the middle two.
median() {
  "$FIGURES" median "$@"
}

# ratio NUMERATOR DENOMINATOR: six significant digits.
ratio() {
  "$FIGURES" ratio "$1" "$2"
}

# composed_limit HTTP_RATE DATABASE_RATE: 1 / (1/HTTP + 1/DATABASE).
composed_limit() {
  "$FIGURES" limit "$1" "$2"
}

# paired_medians: reads one "SERVER REFERENCE [HTTP]" line a round and prints
# "server=... reference=... ratio=..." (with an HTTP rate: "http=... limit=... composed=..."
# too), each the median over the rounds.
paired_medians() {
  "$FIGURES" paired
}

# calc EXPRESSION: a unit's conversion, through awk.
calc() {
  awk "BEGIN { printf \"%.6g\", $1 }"
}
