#include "api/auth/passwords.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <semaphore>
#include <thread>

namespace murvale::api::auth {
namespace {

// Bounds concurrent bcrypt work to the core count.
class HashGate {
 public:
  HashGate() : slots_(static_cast<std::ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency()))) {}
  void Enter() { slots_.acquire(); }
  void Leave() { slots_.release(); }

 private:
  std::counting_semaphore<1024> slots_;
};

HashGate& gate() {
  static HashGate g;
  return g;
}

struct GateHold {
  GateHold() { gate().Enter(); }
  ~GateHold() { gate().Leave(); }
};

// bcrypt reads the password as a C string; bytes past 72 never count, so cutting there keeps
// long passwords working the same way whatever the library does with them.
std::string passwordText(std::string_view password) {
  return std::string(password.substr(0, 72));
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail("random source failed");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost),
                       reinterpret_cast<const char*>(salt), sizeof salt, setting,
                       sizeof setting) == nullptr) {
    return Fail("bcrypt: cannot make a salt");
  }
  auto data = std::make_unique<crypt_data>();
  std::string text = passwordText(password);
  GateHold hold;
  const char* hash = crypt_rn(text.c_str(), setting, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(text.data(), text.size());
  if (hash == nullptr || hash[0] == '*') return Fail("bcrypt: hashing failed");
  return std::string(hash);
}

bool CheckPasswordHash(std::string_view password, std::string_view hash) {
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2') return false;
  auto data = std::make_unique<crypt_data>();
  std::string text = passwordText(password);
  std::string stored(hash);
  GateHold hold;
  const char* computed = crypt_rn(text.c_str(), stored.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(text.data(), text.size());
  if (computed == nullptr || computed[0] == '*' || std::strlen(computed) != stored.size()) {
    return false;
  }
  return CRYPTO_memcmp(computed, stored.data(), stored.size()) == 0;
}

}  // namespace murvale::api::auth
