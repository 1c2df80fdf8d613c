// UUID text: whatever parses must be one of the accepted forms of exactly the parsed bytes, and
// every form of any 16 bytes must parse back to them.

#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "util/uuid.h"

namespace murvale::fuzz {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// The 32 hex digits of an accepted form, lower-cased; "" when `text` is in none of them.
std::string HexOfForm(std::string_view text) {
  // Lower-casing first makes "URN:UUID:" and upper-case digits match the lower-case tests below.
  // `v` only views `s`, so `s` has to stay alive and unchanged while `v` is in use.
  std::string s = LowerCase(text);
  std::string_view v = s;
  // Prefix and braces exclude each other: "urn:uuid:{...}" keeps its braces, so it is 38 or 34
  // characters long here and fails both length tests.
  if (v.starts_with("urn:uuid:")) {
    v.remove_prefix(9);
  } else if (v.size() >= 2 && v.front() == '{' && v.back() == '}') {
    v = v.substr(1, v.size() - 2);
  }
  std::string hex;
  if (v.size() == 36) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison refuses both a missing dash at these four places and a dash anywhere else.
      if (dash != (v[i] == '-')) return "";
      if (!dash) hex.push_back(v[i]);
    }
  } else if (v.size() == 32) {
    hex = v;
  } else {
    return "";
  }
  // Dashes in a 32-character text are caught here, since that branch copies it unchecked.
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return hex;
}

std::string Undashed(const util::Uuid& u) {
  std::string s = u.ToString();
  std::erase(s, '-');
  return s;
}

// Takes any UUID through its printed text and back. The expected digits come from HexOfForm, so
// ToString is checked against the reader above as well as against Parse.
void CheckParsesBack(const util::Uuid& u) {
  const std::string canonical = u.ToString();
  FUZZ_CHECK(canonical.size() == 36 && HexOfForm(canonical) == Undashed(u), canonical);
  std::string upper = canonical;
  for (char& c : upper) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  const std::string forms[] = {canonical,
                               Undashed(u),
                               "{" + canonical + "}",
                               "{" + Undashed(u) + "}",
                               "urn:uuid:" + canonical,
                               "URN:UUID:" + Undashed(u),
                               upper};
  for (const std::string& form : forms) {
    auto parsed = util::Uuid::Parse(form);
    FUZZ_CHECK(parsed && *parsed == u, form);
  }
}

}  // namespace
}  // namespace murvale::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  std::string_view text = fuzz::AsText(data, size);

  auto parsed = util::Uuid::Parse(text);
  std::string hex = fuzz::HexOfForm(text);
  // A valid form yields 32 digits, so an empty `hex` can only mean refusal.
  FUZZ_CHECK(parsed.has_value() == !hex.empty(), text);
  if (parsed) {
    FUZZ_CHECK(fuzz::Undashed(*parsed) == hex, text);
    FUZZ_CHECK(parsed->IsNil() == (hex == std::string(32, '0')), text);
    fuzz::CheckParsesBack(*parsed);
  }

  // Any 16 bytes make a UUID, so this reaches values that random text would hardly ever spell.
  if (size >= 16) {
    util::Uuid raw;
    std::memcpy(raw.bytes.data(), data, 16);
    fuzz::CheckParsesBack(raw);
    util::Uuid v4 = util::Uuid::FromBytesV4(data);
    // The high half of byte 6 holds version 4, and the top two bits of byte 8 hold the variant 10,
    // so that byte lies in 0x80 to 0xbf.
    FUZZ_CHECK((v4.bytes[6] >> 4) == 4 && (v4.bytes[8] & 0xc0) == 0x80, v4.ToString());
    fuzz::CheckParsesBack(v4);
  }
  return 0;
}
