#include "util/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace murvale::util {
namespace {

constexpr unsigned kAccepted = 4 * 52;
constexpr std::size_t kMaxDraw = std::size_t{1} << 20;
static_assert(kMaxDraw <= INT_MAX);

// Enough bytes that a shortfall (fewer than `n` of them below 208, each accepted with probability
// 13/16) is vanishingly unlikely, so a name costs one call into the random source.
std::size_t bufferFor(std::size_t n) { return std::min(n + n / 2 + 32, kMaxDraw); }

}  // namespace

std::size_t AppendLetters(std::string_view randomBytes, std::size_t wanted, std::string& out) {
  std::size_t used = 0;
  while (wanted > 0 && used < randomBytes.size()) {
    unsigned b = static_cast<unsigned char>(randomBytes[used++]);
    if (b < kAccepted) {
      out.push_back(kLetterRunes[b % kLetterRunes.size()]);
      --wanted;
    }
  }
  return used;
}

Result<std::string> RandomString(std::size_t n) {
  std::string out;
  out.reserve(n);
  std::string buffer;
  while (out.size() < n) {
    buffer.resize(bufferFor(n - out.size()));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()),
                   static_cast<int>(buffer.size())) != 1) {
      return Fail("random source failed");
    }
    AppendLetters(buffer, n - out.size(), out);
  }
  return out;
}

}  // namespace murvale::util
