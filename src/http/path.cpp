/*
 * Normalises, decodes and encodes URL paths, each in one pass over the input into a new string.
 * The three are independent: cleaning does not decode, so an escaped dot or slash is ordinary text
 * to it until the path has been unescaped.
 */
#include "http/path.h"

#include "util/hex.h"

namespace murvale::http {

namespace {

// The percent sign is not in the set, so escaping an already escaped path escapes it again: "%41"
// becomes "%2541".
bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      // out is "/" or "/a/b...": cut back to the slash before the last segment.
      std::size_t slash = out.rfind('/');
      // At the root the slash itself is kept, so "/a/../../b" goes from "/a" to "/", stays at "/"
      // and ends as "/b".
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  if (path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

std::optional<std::string> UnescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // The count includes the percent sign itself, so "%4" at the end of the text is refused before
    // any read past it.
    if (raw.size() - i < 3) return std::nullopt;
    int hi = util::HexDigitValue(raw[i + 1]);
    int lo = util::HexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Without the unsigned cast a byte above 127 could shift to a negative index; 0xC3 gives
    // digits 12 and 3, so "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace murvale::http
