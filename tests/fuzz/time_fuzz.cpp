// Time text: the message expiry grammar and RFC 3339 as JSON carries it. A reader written from
// the grammars says which texts are valid and what RFC 3339 text each must print as; the parsers
// must agree, and every parsed time must print as text that parses back to the same time.

#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "database/records/timestamp_text.h"
#include "models/expiry_text.h"
#include "util/time.h"

namespace murvale::fuzz {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  bool Eat(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Exactly n digits, appended to `out`; their value in `value`.
  bool Digits(std::size_t n, std::string& out, int& value) {
    if (s.size() - pos < n) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!IsDigit(s[pos + i])) return false;
      value = value * 10 + (s[pos + i] - '0');
    }
    out.append(s.substr(pos, n));
    pos += n;
    return true;
  }
  // One or more digits; appends the printed fraction (".d..." with the first nine digits,
  // trailing zeros dropped, nothing when they are all zero).
  bool Fraction(std::string& out) {
    std::size_t start = pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    if (pos == start) return false;
    std::string digits(s.substr(start, std::min<std::size_t>(pos - start, 9)));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (!digits.empty()) out += "." + digits;
    return true;
  }
};

bool ValidDate(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= (m == 2 && leap ? 29 : kDays[m - 1]);
}

// "YYYY-MM-DDT" with a valid date, appended to `out`.
bool ReadDate(Reader& r, std::string& out) {
  int y, m, d;
  if (!r.Digits(4, out, y) || !r.Eat('-') || !r.Digits(2, out.append(1, '-'), m) || !r.Eat('-') ||
      !r.Digits(2, out.append(1, '-'), d) || !r.Eat('T')) {
    return false;
  }
  out.push_back('T');
  return ValidDate(y, m, d);
}

// ":MM:SS" within range, appended to `out`.
bool ReadMinutesSeconds(Reader& r, std::string& out) {
  int mi, se;
  if (!r.Eat(':') || !r.Digits(2, out.append(1, ':'), mi) || !r.Eat(':') ||
      !r.Digits(2, out.append(1, ':'), se)) {
    return false;
  }
  return mi <= 59 && se <= 59;
}

// The RFC 3339 text a valid expiry prints as; nullopt for text outside the grammar.
std::optional<std::string> ExpectedExpiry(std::string_view text) {
  Reader r{text};
  std::string out;
  if (!ReadDate(r, out)) return std::nullopt;
  int h = 0;
  std::string hour;
  if (!r.Digits(2, hour, h) && !r.Digits(1, hour, h)) return std::nullopt;
  if (h > 23) return std::nullopt;
  if (hour.size() == 1) out.push_back('0');
  out += hour;
  if (!ReadMinutesSeconds(r, out)) return std::nullopt;
  if ((r.Eat('.') || r.Eat(',')) && !r.Fraction(out)) return std::nullopt;
  if (!r.Eat('Z') || r.pos != text.size()) return std::nullopt;
  return out + "Z";
}

// The same for RFC 3339 input. The date and time print as given (they are shown in the offset
// they came with), a zero offset as "Z".
std::optional<std::string> ExpectedRfc3339(std::string_view text) {
  Reader r{text};
  std::string out;
  if (!ReadDate(r, out)) return std::nullopt;
  int h = 0;
  if (!r.Digits(2, out, h) || h > 23) return std::nullopt;
  if (!ReadMinutesSeconds(r, out)) return std::nullopt;
  if (r.Eat('.') && !r.Fraction(out)) return std::nullopt;
  if (r.Eat('Z')) {
    out.push_back('Z');
  } else {
    char sign = r.pos < text.size() ? text[r.pos] : '\0';
    if (!r.Eat('+') && !r.Eat('-')) return std::nullopt;
    std::string zone;
    int oh, om;
    if (!r.Digits(2, zone, oh) || !r.Eat(':') || !r.Digits(2, zone.append(1, ':'), om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    out += (oh == 0 && om == 0) ? std::string("Z") : sign + zone;
  }
  if (r.pos != text.size()) return std::nullopt;
  return out;
}

void CheckPrintsBack(const util::Time& t) {
  std::string printed = t.Rfc3339();
  auto again = util::Time::ParseRfc3339(printed);
  FUZZ_CHECK(again && *again == t, printed);
}

}  // namespace
}  // namespace murvale::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  std::string_view text = fuzz::AsText(data, size);

  auto expiry = models::ParseExpiryText(text);
  auto expectedExpiry = fuzz::ExpectedExpiry(text);
  FUZZ_CHECK(expiry.has_value() == expectedExpiry.has_value(), text);
  if (expiry) {
    FUZZ_CHECK(expiry->offset == 0, text);
    FUZZ_CHECK(expiry->Rfc3339() == *expectedExpiry, expiry->Rfc3339());
    fuzz::CheckPrintsBack(*expiry);
    auto again = models::ParseExpiryText(expiry->Rfc3339());
    FUZZ_CHECK(again && *again == *expiry, expiry->Rfc3339());
  }

  auto rfc = util::Time::ParseRfc3339(text);
  auto expectedRfc = fuzz::ExpectedRfc3339(text);
  FUZZ_CHECK(rfc.has_value() == expectedRfc.has_value(), text);
  if (rfc) {
    FUZZ_CHECK(rfc->Rfc3339() == *expectedRfc, rfc->Rfc3339());
    fuzz::CheckPrintsBack(*rfc);
  }

  // Database text is trusted and may name years RFC 3339 cannot show, but its reader must still
  // survive any bytes.
  if (auto pg = database::ParseTimestamp(text)) FUZZ_CHECK(pg->nanos < 1000000000, text);
  return 0;
}
