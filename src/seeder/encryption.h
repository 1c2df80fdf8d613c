#pragma once

// The clients' encryption envelope, reproduced byte for byte so that the values the seeding run
// writes can be read back by a real client. The server itself never encrypts at run time; only
// the seeding run uses these. Callers apply Base64 (standard alphabet, "=" padding, no line
// breaks) to the results before storing them.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace murvale::seeder {

struct PKeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
// Owns an OpenSSL key.
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// A symmetric key. `Key` is 16, 24 or 32 bytes (AES-128/192/256); `Iv` is the 16-byte CBC
// initial vector. The IV is fixed per key on purpose: the clients' format reuses it for every
// envelope made with the key, so equal plaintexts under one key give equal envelopes.
struct AesKey {
  std::string Key;
  std::string Iv;
};

// A fresh AES-256 key and IV from the system's cryptographic random source. The key is derived
// from two throw-away random values (see internal::deriveKey) that are wiped afterwards, so it
// can never be derived again. Fails only when the random source fails.
Result<AesKey> GenerateAesKey();

// The AES envelope of `plaintext` (a free function; `key` is never modified): `key.Iv`
// followed by the AES-CBC ciphertext of the PKCS#7-padded (block 16) plaintext, i.e.
// 16 + 16 * (n / 16 + 1) bytes for an n-byte plaintext. Fails when `key.Key` is not 16, 24 or
// 32 bytes or `key.Iv` is not 16 bytes.
Result<std::string> AesEncrypt(const AesKey& key, std::string_view plaintext);

// `data` followed by p bytes of value p (its low eight bits), where p in [1, blocklen] makes the
// total a multiple of `blocklen`. A whole block is added when `data` is already aligned.
// Fails with "invalid blocklen <n>" when `blocklen` < 1.
Result<std::string> pkcs7Padding(std::string_view data, long long blocklen);

// RSAES-OAEP of `msg` under the RSA public key `pub`, with SHA-256 as both the label hash and
// the MGF1 hash and an empty label. The result is as long as the modulus (256 bytes for a
// 2048-bit key) and differs on every call. Fails with the library's text when `pub` is null or
// unusable, or when `msg` is longer than the key allows (190 bytes for 2048 bits).
Result<std::string> EncryptWithPublicKey(std::string_view msg, EVP_PKEY* pub);

// The text of every error queued by OpenSSL on this thread, oldest first, joined by "; ", or
// "unknown OpenSSL error" when none is queued. Empties the queue.
std::string OpenSslError();

namespace internal {

// The deterministic step of GenerateAesKey, exposed for tests: PBKDF2 with an empty salt, 1000
// iterations and 32 bytes of output, whose PRF is HMAC built on the keyed hash
// H(m) = HMAC-SHA-256(seed, m) (block 64 bytes, output 32). Both inputs must be exactly 64
// bytes, which makes `password` one block of H and lets HMAC-over-H use it unchanged.
Result<std::string> deriveKey(std::string_view password, std::string_view seed);

}  // namespace internal

}  // namespace murvale::seeder
