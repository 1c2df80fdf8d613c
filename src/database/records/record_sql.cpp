/*
 * Converts between C++ values and PostgreSQL's text forms: quoted array elements and hex bytea
 * going out, integers and hex bytea coming back. Both Scan overloads reset their output first, so
 * NULL reads as zero or empty, and malformed text gives a failed Status.
 */
#include "database/records/record_sql.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "util/hex.h"

namespace murvale::database {

void AppendArrayElement(std::string& array, const std::optional<std::string>& text) {
  if (!text) {
    array.append("NULL");
    return;
  }
  array.reserve(array.size() + text->size() + 2);
  array.push_back('"');
  for (char c : *text) {
    // The text a"b becomes "a\"b", and an empty text becomes "", which stays distinct from NULL.
    if (c == '\\' || c == '"') array.push_back('\\');
    array.push_back(c);
  }
  array.push_back('"');
}

std::optional<std::string> SqlText(const models::Bytes& v) {
  std::string out;
  out.resize(2 + 2 * v.data.size());
  out[0] = '\\';
  out[1] = 'x';
  char* at = out.data() + 2;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes of 128 and up.
  for (unsigned char c : v.data) {
    *at++ = util::kHexDigits[c >> 4];
    *at++ = util::kHexDigits[c & 15];
  }
  return out;
}

Status Scan(const Rows& r, int row, int col, std::int64_t& out) {
  out = 0;
  if (r.IsNull(row, col)) return {};
  std::string_view text = r.Text(row, col);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Requires the whole text to be consumed: "12x" parses as 12 but stops early, so it fails.
  if (ec != std::errc() || end != text.data() + text.size())
    return Fail("invalid integer in column");
  return {};
}

Status Scan(const Rows& r, int row, int col, models::Bytes& out) {
  out.data.clear();
  if (r.IsNull(row, col)) return {};
  std::string_view text = r.Text(row, col);
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return Fail("invalid bytea in column");
  text.remove_prefix(2);
  // A table rather than a digit test per character: stored files come back as megabytes of
  // this text, decoded on the I/O thread that streams them.
  static constexpr auto kValue = [] {
    std::array<std::int16_t, 256> value{};
    for (int c = 0; c < 256; ++c)
      value[c] = static_cast<std::int16_t>(util::HexDigitValue(static_cast<char>(c)));
    return value;
  }();
  out.data.resize(text.size() / 2);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Collects the sign bit of the looked-up values, so one test after the loop finds a negative
  // entry from any position without a branch per byte.
  int bad = 0;
  for (std::size_t i = 0; i < out.data.size(); ++i) {
    const int high = kValue[in[2 * i]];
    const int low = kValue[in[2 * i + 1]];
    bad |= high | low;
    out.data[i] = static_cast<char>((high << 4) | low);
  }
  if (bad < 0) return Fail("invalid bytea in column");
  return {};
}

}  // namespace murvale::database
