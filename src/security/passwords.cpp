#include "security/passwords.h"

#include <nettle/blowfish.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "metrics/metrics.h"

namespace murvale::security {

// bcrypt runs on threads of its own, one per core, in the idle scheduling class. A flood of
// logins then queues for them and takes only the CPU that other requests leave, while a quiet
// machine still hashes at full speed. The price: on a machine saturated by other work, logins
// wait until a core frees up.
HashQueue& Hashers() {
  // Never destroyed: its threads serve until the process ends. Unbounded until the server sets
  // its bound, so that the seeding run and tests never see a refusal.
  static auto* queue =
      new HashQueue(std::max(1u, std::thread::hardware_concurrency()),
                    std::numeric_limits<std::size_t>::max(), HashQueue::Priority::kIdle);
  return *queue;
}

namespace {

// bcrypt of the password's bytes under `scheme`: "$2a$" with the cost and the 16-byte salt for a
// new hash, or a stored hash (cost -1, no salt) to compute it again. "" when it fails; the
// queue's refusal (Error::Kind::kOverloaded) when it has no place for a hash in `turn`. The key
// is the password's bytes with their length, so a NUL byte counts like any other (a C string
// would end there and let a prefix of the password log in); for a password without one this is
// the same key as the C string and its terminator.
Result<std::string> bcrypt(std::string_view password, std::string_view scheme,
                           std::optional<HashQueue::Turn> turn, int cost = -1,
                           const std::uint8_t* salt = nullptr) {
  std::string result;
  metrics::HashQueued();
  Status ran = Hashers().Run(
      [&] {
        metrics::HashStarted();
        const auto began = std::chrono::steady_clock::now();
        std::uint8_t out[BLOWFISH_BCRYPT_HASH_SIZE] = {};
        int ok = nettle_blowfish_bcrypt_hash(
            out, password.size(), reinterpret_cast<const std::uint8_t*>(password.data()),
            scheme.size(), reinterpret_cast<const std::uint8_t*>(scheme.data()), cost, salt);
        if (ok) result = reinterpret_cast<const char*>(out);
        OPENSSL_cleanse(out, sizeof out);
        metrics::HashFinished(std::chrono::steady_clock::now() - began);
      },
      turn);
  if (!ran) {
    metrics::HashRefused();
    return Forward(ran);
  }
  return result;
}

// Bytes past 72 never count in bcrypt; cutting there keeps long passwords working the same way
// whatever the library does with them.
std::string passwordText(std::string_view password) { return std::string(password.substr(0, 72)); }

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost,
                                 std::optional<HashQueue::Turn> turn) {
  if (cost < 4 || cost > 31) return Fail("bcrypt: cost out of range");
  std::uint8_t salt[BLOWFISH_BCRYPT_BINSALT_SIZE];
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail("random source failed");
  std::string text = passwordText(password);
  auto hash = bcrypt(text, "$2a$", turn, cost, salt);
  OPENSSL_cleanse(text.data(), text.size());
  if (!hash) return Forward(hash);
  if (hash->empty()) return Fail("bcrypt: hashing failed");
  return hash;
}

Result<bool> CheckPasswordHash(std::string_view password, std::string_view hash,
                               std::optional<HashQueue::Turn> turn) {
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2') return false;
  std::string text = passwordText(password);
  auto computed = bcrypt(text, hash, turn);
  OPENSSL_cleanse(text.data(), text.size());
  if (!computed) return Forward(computed);
  if (computed->size() != hash.size()) return false;
  return CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
}

bool CheckPasswordHash(std::string_view password, std::string_view hash) {
  // Without a turn the queue never refuses.
  return CheckPasswordHash(password, hash, std::nullopt).value_or(false);
}

Result<std::string> AbsentUserHash(int cost) {
  unsigned char secret[18];
  if (RAND_bytes(secret, sizeof secret) != 1) return Fail("random source failed");
  std::string password(reinterpret_cast<const char*>(secret), sizeof secret);
  OPENSSL_cleanse(secret, sizeof secret);
  auto hash = HashPassword(password, cost);
  OPENSSL_cleanse(password.data(), password.size());
  return hash;
}

}  // namespace murvale::security
