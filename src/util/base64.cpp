#include "util/base64.h"

#include <array>
#include <cstdint>

namespace murvale::util {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decode table entries: 0..63 are data values; the markers all have one of the top two bits set,
// so a single mask tells four data characters from anything else.
constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint8_t kSkip = 0xfe;
constexpr std::uint8_t kPad = 0xfd;
constexpr std::uint8_t kMarkerBits = 0xc0;

constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  table['='] = kPad;
  return table;
}();

constexpr std::size_t kNoFault = static_cast<std::size_t>(-1);

std::uint8_t valueAt(std::string_view in, std::size_t i) {
  return kDecode[static_cast<unsigned char>(in[i])];
}

char* emit(char* out, std::uint32_t bits, int bytes) {
  out[0] = static_cast<char>(bits >> 16);
  if (bytes > 1) out[1] = static_cast<char>(bits >> 8);
  if (bytes > 2) out[2] = static_cast<char>(bits);
  return out + bytes;
}

std::size_t skipLineBreaks(std::string_view in, std::size_t i) {
  while (i < in.size() && valueAt(in, i) == kSkip) ++i;
  return i;
}

// Writes the bytes of every complete group up to the first fault to `out` (which has room for
// them) and returns the offset of the fault, or kNoFault.
std::size_t decodeInto(std::string_view in, char*& out) {
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (;;) {
    // Fast path: whole groups of four data characters, the common case.
    while (i + 4 <= n) {
      std::uint8_t a = valueAt(in, i), b = valueAt(in, i + 1), c = valueAt(in, i + 2),
                   d = valueAt(in, i + 3);
      if (((a | b | c | d) & kMarkerBits) != 0) break;
      out =
          emit(out, std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d, 3);
      i += 4;
    }
    // Slow path: one group that has line breaks or padding in it, is cut short or is faulty.
    std::uint32_t bits = 0;
    int have = 0;
    while (have < 4) {
      if (i == n) return have == 0 ? kNoFault : n;
      std::uint8_t v = valueAt(in, i);
      if (v < 64) {
        bits |= std::uint32_t{v} << (18 - 6 * have);
        ++have;
        ++i;
        continue;
      }
      if (v == kSkip) {
        ++i;
        continue;
      }
      if (v != kPad || have < 2) return i;
      ++i;
      if (have == 2) {
        i = skipLineBreaks(in, i);
        if (i == n) return n;
        if (valueAt(in, i) != kPad) return i;
        ++i;
      }
      i = skipLineBreaks(in, i);
      out = emit(out, bits, have - 1);
      return i < n ? i : kNoFault;
    }
    out = emit(out, bits, 3);
  }
}

std::size_t decode(std::string_view text, std::string& out) {
  std::size_t fault = kNoFault;
  out.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* begin, std::size_t) {
    char* end = begin;
    fault = decodeInto(text, end);
    return static_cast<std::size_t>(end - begin);
  });
  return fault;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  const std::size_t n = bytes.size();
  const std::size_t size = (n + 2) / 3 * 4;
  std::string out;
  // The second argument is ignored on purpose: GCC 12's library passes the capacity there.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    auto at = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(bytes[i])}; };
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
      *p++ = kAlphabet[v >> 18];
      *p++ = kAlphabet[v >> 12 & 63];
      *p++ = kAlphabet[v >> 6 & 63];
      *p++ = kAlphabet[v & 63];
    }
    if (std::size_t rest = n - i; rest > 0) {
      std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
      *p++ = kAlphabet[v >> 18];
      *p++ = kAlphabet[v >> 12 & 63];
      *p++ = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
      *p++ = '=';
    }
    return size;
  });
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  if (std::size_t fault = decode(text, out); fault != kNoFault) {
    return Fail("illegal base64 data at input byte " + std::to_string(fault));
  }
  return out;
}

std::string DecodeBase64Prefix(std::string_view text) {
  std::string out;
  decode(text, out);
  return out;
}

}  // namespace murvale::util
