#pragma once

// Helpers shared by the fuzz targets: a property check that ends the run (so that libFuzzer
// saves the input), and splitting of the raw input into the pieces a target feeds to the code.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace murvale::fuzz {

// Prints where a property failed, with `detail` shown with its bytes escaped, and aborts.
[[noreturn]] inline void Failed(const char* file, int line, const char* condition,
                                std::string_view detail) {
  std::string shown;
  for (char ch : detail) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown.push_back(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      shown += buf;
    }
  }
  std::fprintf(stderr, "%s:%d: property failed: %s\n  detail: %s\n", file, line, condition,
               shown.c_str());
  std::abort();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits `text` at every `sep` into at most `maxParts` pieces; the last piece keeps the rest,
// separators included.
inline std::vector<std::string_view> Split(std::string_view text, char sep,
                                           std::size_t maxParts = static_cast<std::size_t>(-1)) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < maxParts) {
    std::size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// An HTTP token (a method, a header or cookie name), read straight from the grammar as a
// reference for the code under test.
inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace murvale::fuzz

// Checks a property of the code under test; on failure reports `detail` (anything convertible
// to std::string_view) and aborts, which libFuzzer records as a crash with its input.
#define FUZZ_CHECK(condition, detail)                                    \
  do {                                                                   \
    if (!(condition)) {                                                  \
      ::murvale::fuzz::Failed(__FILE__, __LINE__, #condition, (detail)); \
    }                                                                    \
  } while (false)
