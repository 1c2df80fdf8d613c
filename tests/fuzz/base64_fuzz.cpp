// Base64, strict and partial decoding, against a plain one-character-at-a-time decoder of the
// same rules: both must keep the same bytes and fail at the same offset. Whatever the strict
// decoder accepts must survive encoding and decoding again, and so must the raw input bytes.

#include <string>
#include <string_view>

#include "check.h"
#include "util/base64.h"

namespace murvale::fuzz {
namespace {

constexpr std::size_t kNoFault = static_cast<std::size_t>(-1);

int DataValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

unsigned Bits(const int (&values)[4]) {
  unsigned bits = 0;
  for (int v : values) bits = bits << 6 | static_cast<unsigned>(v);
  return bits;
}

struct Lenient {
  std::string bytes;             // the bytes of the complete groups before the fault
  std::size_t fault = kNoFault;  // offset of the first bad byte; the size when cut short
};

Lenient DecodeSlowly(std::string_view in) {
  Lenient r;
  std::size_t i = 0;
  auto skipBreaks = [&] {
    while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) ++i;
  };
  for (;;) {
    int values[4] = {0, 0, 0, 0};
    int have = 0;
    while (have < 4) {
      if (i == in.size()) {
        if (have != 0) r.fault = in.size();
        return r;
      }
      char c = in[i];
      if (c == '\r' || c == '\n') {
        ++i;
        continue;
      }
      if (int v = DataValue(c); v >= 0) {
        values[have++] = v;
        ++i;
        continue;
      }
      if (c != '=' || have < 2) {
        r.fault = i;
        return r;
      }
      // Padding: "xx==" or "xxx=", line breaks allowed anywhere, then nothing but line breaks.
      ++i;
      if (have == 2) {
        skipBreaks();
        if (i == in.size() || in[i] != '=') {
          r.fault = i;
          return r;
        }
        ++i;
      }
      skipBreaks();
      unsigned bits = Bits(values);
      r.bytes.push_back(static_cast<char>(bits >> 16));
      if (have == 3) r.bytes.push_back(static_cast<char>(bits >> 8));
      if (i != in.size()) r.fault = i;
      return r;
    }
    unsigned bits = Bits(values);
    r.bytes.push_back(static_cast<char>(bits >> 16));
    r.bytes.push_back(static_cast<char>(bits >> 8));
    r.bytes.push_back(static_cast<char>(bits));
  }
}

void CheckRoundTrip(std::string_view bytes) {
  std::string text = util::EncodeBase64(bytes);
  FUZZ_CHECK(text.size() == (bytes.size() + 2) / 3 * 4, text);
  auto back = util::DecodeBase64(text);
  FUZZ_CHECK(back.has_value() && *back == bytes, text);
  FUZZ_CHECK(util::DecodeBase64Prefix(text) == bytes, text);
  // Line breaks are allowed anywhere, as mail-style wrapping puts them.
  std::string wrapped;
  for (std::size_t i = 0; i < text.size(); i += 7) {
    wrapped.append(text, i, 7);
    wrapped.append(i % 2 == 0 ? "\r\n" : "\n");
  }
  auto unwrapped = util::DecodeBase64(wrapped);
  FUZZ_CHECK(unwrapped.has_value() && *unwrapped == bytes, wrapped);
}

}  // namespace
}  // namespace murvale::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  std::string_view text = fuzz::AsText(data, size);

  fuzz::Lenient expected = fuzz::DecodeSlowly(text);
  auto strict = util::DecodeBase64(text);
  std::string prefix = util::DecodeBase64Prefix(text);
  FUZZ_CHECK(prefix == expected.bytes, prefix);
  if (expected.fault == fuzz::kNoFault) {
    FUZZ_CHECK(strict.has_value(), strict.error().message);
    FUZZ_CHECK(*strict == expected.bytes, *strict);
    fuzz::CheckRoundTrip(*strict);
  } else {
    FUZZ_CHECK(!strict.has_value(), text);
    std::string message = "illegal base64 data at input byte " + std::to_string(expected.fault);
    FUZZ_CHECK(strict.error().message == message, strict.error().message);
  }
  fuzz::CheckRoundTrip(text);
  return 0;
}
