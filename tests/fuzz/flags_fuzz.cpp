// The command line: the input split at NUL bytes is the argument list. The outcome (run or exit,
// seeding, exit status) must be what a plain reading of the flag rules gives; the output must
// end with the usage text, and a bad boolean value must be shown quoted, as one line of
// printable UTF-8 whatever bytes it held.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"
#include "check.h"
#include "json/utf8.h"

namespace murvale::fuzz {
namespace {

constexpr std::string_view kProgram = "murvale";
constexpr std::string_view kUsage =
    "Usage of murvale:\n  -seed\n    \tSeed database for development\n";

struct Expected {
  bool exit = false;
  bool seed = false;
  int status = 0;
  bool badValue = false;  // exits because of a bad value for -seed
};

Expected Evaluate(const std::vector<std::string_view>& args) {
  Expected e;
  for (std::string_view arg : args) {
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {true, e.seed, 2};
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return {true, e.seed, 0};
    if (name != "seed") return {true, e.seed, 2};
    if (!value) {
      e.seed = true;
      continue;
    }
    std::string_view v = *value;
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
      e.seed = true;
    } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
      e.seed = false;
    } else {
      return {true, e.seed, 2, true};
    }
  }
  return e;
}

}  // namespace
}  // namespace murvale::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  std::vector<std::string_view> args;
  if (size > 0) args = fuzz::Split(fuzz::AsText(data, size), '\0');

  app::FlagsOutcome got = app::ParseFlags(fuzz::kProgram, std::span(args));
  fuzz::Expected want = fuzz::Evaluate(args);
  const std::string& out = got.output;
  FUZZ_CHECK((got.action == app::FlagsOutcome::Action::kExit) == want.exit, out);
  FUZZ_CHECK(got.exitStatus == want.status, out);
  if (!want.exit) {
    FUZZ_CHECK(got.seed == want.seed, out);
    FUZZ_CHECK(out.empty(), out);
    return 0;
  }
  FUZZ_CHECK(out.ends_with(fuzz::kUsage), out);
  if (want.status == 0) FUZZ_CHECK(out == fuzz::kUsage, out);
  if (want.badValue) {
    std::string_view line = std::string_view(out).substr(0, out.size() - fuzz::kUsage.size());
    FUZZ_CHECK(line.starts_with("invalid boolean value \"") &&
                   line.ends_with("\" for -seed: parse error\n"),
               line);
    line.remove_suffix(1);
    FUZZ_CHECK(json::IsValidUtf8(line), line);
    for (char c : line) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, line);
  }
  return 0;
}
