/*
 * Turns benchmark figures that arrive as text into medians, ratios and a composed limit, which go
 * out as text again. ParseNumber is the gate for the incoming figures, and a bad one comes back as
 * the error of a std::expected rather than as an exception. SummarizeRounds derives its figures
 * round by round, then takes the median of each column, and PairedLine lays the result out on one
 * line. No state is kept between calls.
 */
#include "figures.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace murvale::bench {

namespace {

// Keeps the original text beside its number, so that Median can sort by value and still return the
// middle figure as it was written.
struct Value {
  std::string text;
  double number;
};

std::expected<std::vector<Value>, std::string> parseAll(std::span<const std::string> texts) {
  std::vector<Value> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) {
    auto number = ParseNumber(text);
    if (!number) return std::unexpected(number.error());
    values.push_back({text, *number});
  }
  return values;
}

// A computed number as the table has always shown one: integral values whole, others with six
// significant digits.
std::string computed(double value) {
  // With a 64-bit long this rounds up to 2^63, which no long can hold, so the comparisons below
  // are strict: converting such a value would be undefined.
  constexpr double kLong = static_cast<double>(std::numeric_limits<long>::max());
  if (value > -kLong && value < kLong && value == std::trunc(value)) {
    return std::to_string(static_cast<long>(value));
  }
  return SixDigits(value);
}

}  // namespace

std::expected<double, std::string> ParseNumber(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [last, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so "12ms" is caught by last != end. It
  // also accepts "inf" and "nan", which isfinite turns away.
  if (text.empty() || error != std::errc{} || last != end || !std::isfinite(value)) {
    return std::unexpected("'" + std::string(text) + "' is not a number");
  }
  return value;
}

std::string SixDigits(double value) {
  char text[32];
  int length = std::snprintf(text, sizeof text, "%.6g", value);
  return std::string(text, static_cast<std::size_t>(length));
}

std::expected<std::string, std::string> Median(std::span<const std::string> texts) {
  auto values = parseAll(texts);
  if (!values) return std::unexpected(values.error());
  if (values->empty()) return std::unexpected("no values");
  // Stable, so equal numbers keep their input order: "2.0", "1", "2" sorts to "1", "2.0", "2" and
  // the answer is "2.0".
  std::ranges::stable_sort(*values, {}, &Value::number);
  std::size_t middle = values->size() / 2;
  if (values->size() % 2 == 1) return (*values)[middle].text;
  return computed(((*values)[middle - 1].number + (*values)[middle].number) / 2);
}

std::expected<std::string, std::string> Ratio(std::string_view numerator,
                                              std::string_view denominator) {
  auto n = ParseNumber(numerator);
  if (!n) return std::unexpected(n.error());
  auto d = ParseNumber(denominator);
  if (!d) return std::unexpected(d.error());
  if (*d == 0) return std::unexpected("division by zero");
  return SixDigits(*n / *d);
}

std::expected<std::string, std::string> ComposedLimit(std::string_view http,
                                                      std::string_view database) {
  auto h = ParseNumber(http);
  if (!h) return std::unexpected(h.error());
  auto d = ParseNumber(database);
  if (!d) return std::unexpected(d.error());
  if (*h == 0 || *d == 0) return std::unexpected("division by zero");
  // Adds the time per operation of both rates: 300 and 600 give 1 / (1/300 + 1/600) = 200, below
  // either one.
  return SixDigits(1 / (1 / *h + 1 / *d));
}

std::expected<Paired, std::string> SummarizeRounds(std::span<const Round> rounds) {
  if (rounds.empty()) return std::unexpected("no rounds");
  // One round without an http figure drops the composed columns for all rounds, so no median
  // covers only some of them.
  bool composed = std::ranges::all_of(rounds, [](const Round& r) { return !r.http.empty(); });
  std::vector<std::string> servers, references, ratios, https, limits, composeds;
  for (const Round& round : rounds) {
    // Each round's ratio and limit are rounded as they are logged, and the composed ratio is
    // taken against the rounded limit, so that the medians are of the numbers the log shows.
    auto ratio = Ratio(round.server, round.reference);
    if (!ratio) return std::unexpected(ratio.error());
    servers.push_back(round.server);
    references.push_back(round.reference);
    ratios.push_back(*ratio);
    if (!composed) continue;
    auto limit = ComposedLimit(round.http, round.reference);
    if (!limit) return std::unexpected(limit.error());
    auto share = Ratio(round.server, *limit);
    if (!share) return std::unexpected(share.error());
    https.push_back(round.http);
    limits.push_back(*limit);
    composeds.push_back(*share);
  }
  Paired paired;
  paired.server = *Median(servers);
  paired.reference = *Median(references);
  // The median of the rounds' ratios, not the ratio of the two medians: 10/20, 20/10 and 30/40
  // give 0.75, though both medians are 20.
  paired.ratio = *Median(ratios);
  if (composed) {
    paired.http = *Median(https);
    paired.limit = *Median(limits);
    paired.composed = *Median(composeds);
  }
  return paired;
}

std::string PairedLine(const Paired& paired) {
  std::string line =
      "server=" + paired.server + " reference=" + paired.reference + " ratio=" + paired.ratio;
  if (!paired.http.empty()) {
    line += " http=" + paired.http + " limit=" + paired.limit + " composed=" + paired.composed;
  }
  return line;
}

}  // namespace murvale::bench
