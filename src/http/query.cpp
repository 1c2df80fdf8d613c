/*
 * Looks up values by key in a raw query string. One scanner splits the text, decodes keys and
 * values and hands matches to a callback, whose result says whether to go on; collecting all
 * values and taking the first differ only in that callback. Nothing is cached, so each lookup
 * scans the query again.
 */
#include "http/query.h"

#include "util/hex.h"

namespace murvale::http {

namespace {

// Calls visit(value) for each well-formed piece whose decoded key equals `key`, in order, until
// visit returns false.
template <class Visit>
void ForEachValue(std::string_view query, std::string_view key, Visit visit) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::size_t eq = piece.find('=');
    std::string_view rawKey = piece.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // The key is decoded before it is compared, so "%61=1" is found under "a".
    std::optional<std::string> k = QueryUnescape(rawKey);
    if (!k || *k != key) continue;
    std::optional<std::string> v = QueryUnescape(rawValue);
    // A bad value does not end the search: for "a=%zz&a=2" the first value of "a" is "2".
    if (!v) continue;
    if (!visit(std::move(*v))) return;
  }
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (text.size() - i < 3) return std::nullopt;
      int hi = util::HexDigitValue(text[i + 1]);
      int lo = util::HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Decoded bytes are not examined again, so "%2B" gives 2 * 16 + 11 = 43, a literal plus, and
      // not a space.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> QueryValues(std::string_view rawQuery, std::string_view key) {
  std::vector<std::string> values;
  ForEachValue(rawQuery, key, [&](std::string v) {
    values.push_back(std::move(v));
    return true;
  });
  return values;
}

std::optional<std::string> QueryFirst(std::string_view rawQuery, std::string_view key) {
  std::optional<std::string> first;
  ForEachValue(rawQuery, key, [&](std::string v) {
    first = std::move(v);
    // Stopping here leaves later pieces undecoded and keeps a later match from replacing the
    // first.
    return false;
  });
  return first;
}

}  // namespace murvale::http
