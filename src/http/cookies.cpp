#include "http/cookies.h"

#include "http/grammar.h"

namespace murvale::http {

namespace {

bool IsValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// The value without one pair of surrounding quotes, or nullopt when it holds a forbidden byte.
std::optional<std::string_view> ParseValue(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (char c : raw) {
    if (!IsValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return raw;
}

}  // namespace

std::optional<std::string> CookieValue(const Request& request, std::string_view name) {
  for (const Header& header : request.headers) {
    if (!NameEquals(header.name, "Cookie")) continue;
    std::string_view line = header.value;
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view pair = TrimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view pairName = TrimBlanks(pair.substr(0, eq));
      // Comparing before validating keeps the common case (other cookies) cheap.
      if (pairName != name || !IsToken(pairName)) continue;
      std::optional<std::string_view> value = ParseValue(pair.substr(eq + 1));
      if (!value) continue;
      return std::string(*value);
    }
  }
  return std::nullopt;
}

}  // namespace murvale::http
