#include "security/passwords.h"

#include <nettle/blowfish.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "metrics/metrics.h"
#include "task/blocking.h"

namespace murvale::security {
namespace {

// bcrypt runs on threads of its own, one per core, in the idle scheduling class. A flood of
// logins then queues for them and takes only the CPU that other requests leave, while a quiet
// machine still hashes at full speed. The price: on a machine saturated by other work, logins
// wait until a core frees up.
task::BlockingPool& hashers() {
  // Never destroyed: its threads serve until the process ends.
  static auto* pool = new task::BlockingPool(std::max(1u, std::thread::hardware_concurrency()),
                                             task::BlockingPool::Priority::kIdle);
  return *pool;
}

// bcrypt of the password's bytes under `scheme`: "$2a$" with the cost and the 16-byte salt for a
// new hash, or a stored hash (cost -1, no salt) to compute it again. "" when it fails. The key
// is the password's bytes with their length, so a NUL byte counts like any other (a C string
// would end there and let a prefix of the password log in); for a password without one this is
// the same key as the C string and its terminator.
std::string bcrypt(std::string_view password, std::string_view scheme, int cost = -1,
                   const std::uint8_t* salt = nullptr) {
  std::string result;
  metrics::HashQueued();
  hashers().Run([&] {
    metrics::HashStarted();
    const auto began = std::chrono::steady_clock::now();
    std::uint8_t out[BLOWFISH_BCRYPT_HASH_SIZE] = {};
    int ok = nettle_blowfish_bcrypt_hash(
        out, password.size(), reinterpret_cast<const std::uint8_t*>(password.data()), scheme.size(),
        reinterpret_cast<const std::uint8_t*>(scheme.data()), cost, salt);
    if (ok) result = reinterpret_cast<const char*>(out);
    OPENSSL_cleanse(out, sizeof out);
    metrics::HashFinished(std::chrono::steady_clock::now() - began);
  });
  return result;
}

// Bytes past 72 never count in bcrypt; cutting there keeps long passwords working the same way
// whatever the library does with them.
std::string passwordText(std::string_view password) { return std::string(password.substr(0, 72)); }

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (cost < 4 || cost > 31) return Fail("bcrypt: cost out of range");
  std::uint8_t salt[BLOWFISH_BCRYPT_BINSALT_SIZE];
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail("random source failed");
  std::string text = passwordText(password);
  std::string hash = bcrypt(text, "$2a$", cost, salt);
  OPENSSL_cleanse(text.data(), text.size());
  if (hash.empty()) return Fail("bcrypt: hashing failed");
  return hash;
}

bool CheckPasswordHash(std::string_view password, std::string_view hash) {
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2') return false;
  std::string text = passwordText(password);
  std::string computed = bcrypt(text, hash);
  OPENSSL_cleanse(text.data(), text.size());
  if (computed.size() != hash.size()) return false;
  return CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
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
