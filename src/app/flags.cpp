/*
 * Turns the command line into a FlagsOutcome that says whether to run or exit, and with which
 * status. ParseFlags walks the arguments and stops at the first error or help request, collecting
 * text in the outcome instead of printing it; ParseCommandLine feeds it main's arguments and does
 * the writing. A refused seed value is echoed through quote, which relies on decodeUtf8 and
 * printable to decide what to escape.
 */
#include "app/flags.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace murvale::app {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Code points outside ASCII that the error text escapes: controls, format characters, separators
// other than the plain space, private use areas and non-characters. Unassigned code points pass
// as printable, which is harmless for an error message.
struct Range {
  char32_t first, last;
};
// Must stay sorted and free of overlaps, because printable answers true at the first range that
// begins above its argument. U+00A9 lies past 0x00A0 but before 0x00AD, so the second range
// settles it as printable.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kNonPrintable) {
    if (r < range.first) return true;
    if (r <= range.last) return false;
  }
  return true;
}

// The length of the well-formed UTF-8 sequence at the start of `s` and its code point, or 0 for
// an ill-formed one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decodeUtf8(std::string_view s, char32_t& r) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads without a length check, so `s` must not be empty.
  unsigned char b0 = byte(0);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // A narrower range for the second byte shuts out overlong forms after E0 and F0, surrogates
    // after ED, and values above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2
  // 82 AC gives 0x2, then 0x82, then 0x20AC.
  char32_t value = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = value << 6 | (byte(i) & 0x3F);
  }
  r = value;
  return len;
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  // Highest digit first; a value wider than `digits` would lose its upper part. 0x0A with two
  // digits gives "0a".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[value >> shift & 15];
}

// A double-quoted, escaped form of `s` in which every byte is visible.
std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    char32_t r = b;
    std::size_t width = 1;
    if (b >= 0x80) {
      width = decodeUtf8(s, r);
      if (width == 0) {
        appendHex(out, "\\x", b, 2);
        // Only one byte is dropped, so decoding picks up again at the next one, which may start a
        // valid sequence.
        s.remove_prefix(1);
        continue;
      }
    }
    std::string_view raw = s.substr(0, width);
    s.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out += raw;
    } else if (r == '\a') {
      out += "\\a";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\v') {
      out += "\\v";
    } else if (r < 0x20 || r == 0x7F) {
      appendHex(out, "\\x", r, 2);
    } else if (r < 0x10000) {
      appendHex(out, "\\u", r, 4);
    } else {
      appendHex(out, "\\U", r, 8);
    }
  }
  out += '"';
  return out;
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

FlagsOutcome ParseFlags(std::string_view program, std::span<const std::string_view> args) {
  FlagsOutcome outcome;
  auto exitWithUsage = [&](int status) {
    outcome.output += "Usage of ";
    outcome.output += program;
    outcome.output += ":\n  -seed\n    \tSeed database for development\n";
    outcome.action = FlagsOutcome::Action::kExit;
    outcome.exitStatus = status;
    return outcome;
  };
  auto fail = [&](std::string_view first, std::string_view second) {
    outcome.output += first;
    outcome.output += second;
    outcome.output += '\n';
    return exitWithUsage(2);
  };

  for (std::string_view arg : args) {
    // A lone `-` or a plain word ends the flags; what follows it is neither read nor reported.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // `---seed` arrives as `-seed` and `-=1` as `=1`; both are refused before any name is
    // compared.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: ", arg);
    std::optional<std::string_view> value;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "seed") {
      // A bare flag means true, but `-seed=` carries an empty value, which parseBool rejects.
      std::optional<bool> parsed = value ? parseBool(*value) : true;
      if (!parsed) {
        // The two parts join to: invalid boolean value "maybe" for -seed: parse error.
        return fail("invalid boolean value " + quote(*value) + " for -", "seed: parse error");
      }
      outcome.seed = *parsed;
    } else if (name == "h" || name == "help") {
      // Reached in argument order: `-h -x` exits with 0, `-x -h` with 2.
      return exitWithUsage(0);
    } else {
      return fail("flag provided but not defined: -", name);
    }
  }
  return outcome;
}

FlagsOutcome ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // With an argc of 0, argv[0] is null and must not become a string_view.
  FlagsOutcome outcome = ParseFlags(argc > 0 ? argv[0] : "", args);
  if (!outcome.output.empty()) {
    std::fwrite(outcome.output.data(), 1, outcome.output.size(), stderr);
    std::fflush(stderr);
  }
  return outcome;
}

}  // namespace murvale::app
