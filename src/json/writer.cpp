#include "json/writer.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/utf8.h"

namespace murvale::json {

void Writer::Newline(std::size_t depth) {
  // A line break and the indentation of the deepest documents there are, cut to the depth.
  static constexpr std::string_view kLine =
      "\n                                                                ";
  const std::size_t size = 1 + depth * 2;
  if (size <= kLine.size()) {
    out_.append(kLine.data(), size);
  } else {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
  }
}

void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasElements_.empty()) return;
  if (hasElements_.back()) out_.push_back(',');
  hasElements_.back() = true;
  Newline(hasElements_.size());
}

void Writer::Open(char bracket) {
  BeforeValue();
  out_.push_back(bracket);
  hasElements_.push_back(false);
}

void Writer::Close(char bracket) {
  bool had = hasElements_.back();
  hasElements_.pop_back();
  if (had) Newline(hasElements_.size());
  out_.push_back(bracket);
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.append(": ");
  afterKey_ = true;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text);
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  // Bytes that end a run of text copied as it is: controls, the escaped few and every non-ASCII
  // byte (checked for UTF-8 and the two line separators).
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
      t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    }
    return t;
  }();
  while (i < s.size()) {
#if defined(__SSE2__)
    // Sixteen bytes a step while none is special: a page of messages is mostly long Base64
    // texts, which a byte at a time made the costliest part of writing it. A signed compare
    // below 0x20 takes the controls and every byte from 0x80 at once.
    while (i + 16 <= s.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
      const int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
#endif
    while (i < s.size() && !kSpecial[b[i]]) ++i;
    if (i == s.size()) break;
    unsigned char c = b[i];
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++i;
      start = i;
      continue;
    }
    std::size_t size = ValidUtf8SequenceLength(s, i);
    if (size == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (size == 3 && c == 0xE2 && b[i + 1] == 0x80 && (b[i + 2] == 0xA8 || b[i + 2] == 0xA9)) {
      out.append(s.data() + start, i - start);
      out.append(b[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

}  // namespace murvale::json
