// The arithmetic of bench/run's figures: medians over rounds, ratios of a server to its
// reference, and the composed limit of an HTTP exchange followed by its statements.
//
// Numbers travel as the text the load drivers print and come back as the text the table and the
// ratios line show, so the forms here are the ones those have always had: a ratio or a limit
// with six significant digits, a median of an odd count as the middle value's own text and of
// an even count as the mean of the middle two, integral ones without a fraction.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace murvale::bench {

// A number as a load driver prints it ("12345.67", "1e-05"); an error for anything else,
// infinities and NaN included.
std::expected<double, std::string> ParseNumber(std::string_view text);

// Six significant digits, as C's "%.6g".
std::string SixDigits(double value);

std::expected<std::string, std::string> Median(std::span<const std::string> values);

// numerator / denominator, six significant digits.
std::expected<std::string, std::string> Ratio(std::string_view numerator,
                                              std::string_view denominator);

// What a machine allows a request that is an HTTP exchange then its statements, on the same
// cores: 1 / (1/http + 1/database), six significant digits.
std::expected<std::string, std::string> ComposedLimit(std::string_view http,
                                                      std::string_view database);

// One round of a paired figure: the server's rate, its reference's, and, for the composed
// figures, the HTTP layer's reference (empty otherwise).
struct Round {
  std::string server;
  std::string reference;
  std::string http;
};

// The medians over a paired figure's rounds. ratio is the median of the rounds' ratios (not
// the ratio of the medians), so that a burst of load on the machine, which hits both sides of
// a round, cancels; composed is likewise the median of the rounds' server / limit. http, limit
// and composed stay empty unless every round has an HTTP reference.
struct Paired {
  std::string server;
  std::string reference;
  std::string ratio;
  std::string http;
  std::string limit;
  std::string composed;
};

std::expected<Paired, std::string> SummarizeRounds(std::span<const Round> rounds);

// "server=... reference=... ratio=..." and, with an HTTP reference, " http=... limit=...
// composed=...": one line whose fields bench/run reads by name.
std::string PairedLine(const Paired& paired);

}  // namespace murvale::bench
