/*
 * Reads, prints, creates and hashes 16-byte UUIDs. Parse picks the accepted form by length alone,
 * strips any wrapping and leaves the digits to parseHex, which expects dashes before the same
 * bytes where AppendTo writes them. New ids are random bytes with the version and variant bits set
 * over them.
 */
#include "util/uuid.h"

#include <openssl/rand.h>

#include <cstring>

#include "util/hex.h"

namespace murvale::util {
namespace {

// Indexes `s` without bounds checks, so the caller must pass exactly 36 characters when `dashed`,
// else 32.
std::optional<Uuid> parseHex(std::string_view s, bool dashed) {
  Uuid u;
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (dashed && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = HexDigitValue(s[pos]);
    int lo = HexDigitValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

}  // namespace

bool Uuid::IsNil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

void Uuid::AppendTo(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
}

std::string Uuid::ToString() const {
  std::string out;
  out.reserve(36);
  AppendTo(out);
  return out;
}

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The sizes are 36 or 32 digits-and-dashes, plus 2 for braces or 9 for the prefix. Both wrapped
  // cases rely on this to hand parseHex the exact length.
  switch (text.size()) {
    case 36:
      return parseHex(text, true);
    case 32:
      return parseHex(text, false);
    case 38:
    case 34:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parseHex(text.substr(1, text.size() - 2), text.size() == 38);
    case 45:
    case 41:
      for (std::size_t i = 0; i < kUrn.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kUrn[i]) return std::nullopt;
      }
      return parseHex(text.substr(kUrn.size()), text.size() == 45);
    default:
      return std::nullopt;
  }
}

Uuid Uuid::FromBytesV4(const std::uint8_t* sixteen) {
  Uuid u;
  std::memcpy(u.bytes.data(), sixteen, 16);
  // Only six bits are fixed: 0xff becomes 0x4f here and 0xbf in byte 8.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

Result<Uuid> Uuid::NewV4() {
  std::uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("random source failed");
  return FromBytesV4(raw);
}

std::size_t UuidHash::operator()(const Uuid& u) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Multiplying one half first keeps equal halves from cancelling to zero under the XOR.
  return std::hash<std::uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

}  // namespace murvale::util
