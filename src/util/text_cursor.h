#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace murvale::util {

// A cursor over text of a fixed layout, for the date and time parsers of every layer. Each step
// consumes what it names and returns true, or returns false; a failed single step consumes
// nothing, while IsoDate and Clock may stop part-way.
struct TextCursor {
  std::string_view text;
  std::size_t pos = 0;

  bool Done() const { return pos == text.size(); }
  std::string_view Rest() const { return text.substr(pos); }

  bool Eat(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool Literal(std::string_view s) {
    if (text.substr(pos, s.size()) != s) return false;
    pos += s.size();
    return true;
  }
  // One of `names`, tried in order; its index.
  template <std::size_t N>
  bool OneOf(const std::string_view (&names)[N], int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly n ASCII digits, as a number.
  bool Digits(int n, int& out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
  // A fraction after its separator: one or more digits, the first nine of which count.
  bool Fraction(std::int32_t& nanos) {
    std::size_t start = pos;
    std::int64_t v = 0;
    int counted = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (counted < 9) {
        v = v * 10 + (text[pos] - '0');
        ++counted;
      }
      ++pos;
    }
    if (pos == start) return false;
    for (; counted < 9; ++counted) v *= 10;
    nanos = static_cast<std::int32_t>(v);
    return true;
  }
  // "+" or "-".
  bool Sign(bool& negative) {
    if (Eat('+')) {
      negative = false;
      return true;
    }
    if (Eat('-')) {
      negative = true;
      return true;
    }
    return false;
  }
  // "YYYY-MM-DD", not checked against the calendar.
  bool IsoDate(int& y, int& m, int& d) {
    return Digits(4, y) && Eat('-') && Digits(2, m) && Eat('-') && Digits(2, d);
  }
  // "HH:MM:SS", not checked for range.
  bool Clock(int& h, int& m, int& s) {
    return Digits(2, h) && Eat(':') && Digits(2, m) && Eat(':') && Digits(2, s);
  }
};

}  // namespace murvale::util
