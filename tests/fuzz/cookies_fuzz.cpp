// Cookie headers. The input's first line is the cookie name to look up; every further line is
// one header: a Cookie header (its name in varying case), or another header when the line
// starts with "!". The value found must be the one a plain reading of the cookie rules gives.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/cookies.h"

namespace murvale::fuzz {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsValue(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

std::optional<std::string> Expected(const http::Request& request, std::string_view name) {
  for (const http::Header& h : request.headers) {
    if (!http::NameEquals(h.name, "cookie")) continue;
    for (std::string_view pair : Split(h.value, ';')) {
      pair = Trim(pair);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view pairName = Trim(pair.substr(0, eq));
      if (!IsToken(pairName) || pairName != name) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (IsValue(value)) return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace
}  // namespace murvale::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  std::vector<std::string_view> lines = fuzz::Split(fuzz::AsText(data, size), '\n');
  static const char* const kNames[] = {"Cookie", "cookie", "COOKIE", "CooKie"};
  http::Request request;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with('!')) {
      request.headers.push_back({"Set-Cookie", std::string(line.substr(1))});
    } else {
      request.headers.push_back({kNames[i % 4], std::string(line)});
    }
  }
  std::string_view name = lines[0];

  auto got = http::CookieValue(request, name);
  auto want = fuzz::Expected(request, name);
  FUZZ_CHECK(got == want, got.value_or("(none)"));
  return 0;
}
