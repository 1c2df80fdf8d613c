// bench/run's arithmetic, one operation a call; prints the result on standard output, or the
// reason on standard error with status 1.
//
//   murvale_bench_figures median VALUE...
//   murvale_bench_figures ratio NUMERATOR DENOMINATOR
//   murvale_bench_figures limit HTTP_RATE DATABASE_RATE
//   murvale_bench_figures paired < ROUNDS    (lines "SERVER REFERENCE [HTTP]")
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "figures.h"

namespace {

using murvale::bench::Round;

int answer(const std::expected<std::string, std::string>& result) {
  if (!result) {
    std::cerr << "murvale_bench_figures: " << result.error() << '\n';
    return 1;
  }
  std::cout << *result << '\n';
  return 0;
}

std::expected<std::vector<Round>, std::string> readRounds(std::istream& in) {
  std::vector<Round> rounds;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Round round;
    std::string extra;
    if (!(fields >> round.server)) continue;
    if (!(fields >> round.reference) || ((fields >> round.http) && (fields >> extra))) {
      return std::unexpected("a round is 'SERVER REFERENCE [HTTP]', not '" + line + "'");
    }
    rounds.push_back(std::move(round));
  }
  return rounds;
}

int usage() {
  std::cerr << "usage: murvale_bench_figures median VALUE... | ratio A B | limit HTTP DATABASE"
               " | paired < ROUNDS\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string operation = args.front();
  args.erase(args.begin());
  if (operation == "median" && !args.empty()) return answer(murvale::bench::Median(args));
  if (operation == "ratio" && args.size() == 2) {
    return answer(murvale::bench::Ratio(args[0], args[1]));
  }
  if (operation == "limit" && args.size() == 2) {
    return answer(murvale::bench::ComposedLimit(args[0], args[1]));
  }
  if (operation == "paired" && args.empty()) {
    auto rounds = readRounds(std::cin);
    if (!rounds) return answer(std::unexpected(rounds.error()));
    auto paired = murvale::bench::SummarizeRounds(*rounds);
    if (!paired) return answer(std::unexpected(paired.error()));
    return answer(murvale::bench::PairedLine(*paired));
  }
  return usage();
}
