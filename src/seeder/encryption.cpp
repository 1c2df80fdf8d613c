/*
 * Makes random AES keys with their IVs, encrypts text with AES-CBC under such a key, and encrypts
 * short messages to an RSA public key, all through OpenSSL. Key making feeds two random strings to
 * a PBKDF2-shaped derivation whose 32-byte result selects AES-256 at encryption. Padding is done
 * here rather than by OpenSSL, and the IV is put in front of the ciphertext. Failures return as
 * values whose text is drained from the thread's OpenSSL error queue; operations clear that queue
 * before the calls that may fail, so a message never reports an older error.
 */
#include "seeder/encryption.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <climits>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <span>

namespace murvale::seeder {
namespace {

constexpr std::size_t kShaBlock = 64;
constexpr std::size_t kShaSize = 32;
// The first MAC counts as one of these, so the loop in deriveKey runs from 2: 1 + 999 MACs, of two
// hashes each.
constexpr int kIterations = 1000;
constexpr long long kAesBlock = 16;
// Must equal kShaBlock: deriveKey refuses inputs of any other length, and GenerateAesKey would
// then always fail.
constexpr std::size_t kRandomInputSize = 64;

using Digest = std::array<unsigned char, kShaSize>;
using Bytes = std::span<const unsigned char>;

struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct PKeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter>;

// A view, not a copy: it is valid only while the characters behind `s` live and stay in place.
Bytes bytesOf(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// H(m) = HMAC-SHA-256(seed, m). The keyed context is set up once and copied for every hash,
// since the derivation hashes two thousand times with the same seed.
class SeededHash {
 public:
  static Result<SeededHash> Make(std::string_view seed) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return Fail("HMAC unavailable: " + OpenSslError());
    MacCtx ctx(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);  // the context holds its own reference
    if (!ctx) return Fail("HMAC set-up: " + OpenSslError());
    // The parameter array points at this buffer instead of copying it, so it has to live until
    // EVP_MAC_init has read it. The length 0 passed below makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    const Bytes key = bytesOf(seed);
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
      return Fail("HMAC set-up: " + OpenSslError());
    }
    return SeededHash(std::move(ctx));
  }

  // H of the concatenation of `parts`.
  Status Hash(std::initializer_list<Bytes> parts, Digest& out) const {
    // Updates go to the duplicate, so keyed_ stays at the state just after keying and the next
    // call starts from there again.
    MacCtx ctx(EVP_MAC_CTX_dup(keyed_.get()));
    if (!ctx) return Fail("HMAC: " + OpenSslError());
    for (Bytes part : parts) {
      if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) {
        return Fail("HMAC: " + OpenSslError());
      }
    }
    std::size_t written = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != kShaSize) {
      return Fail("HMAC: " + OpenSslError());
    }
    return {};
  }

 private:
  explicit SeededHash(MacCtx keyed) : keyed_(std::move(keyed)) {}
  MacCtx keyed_;
};

// HMAC (RFC 2104) over SeededHash with a key of exactly one block, so the key needs neither
// hashing nor zero-padding.
class HmacOverSeededHash {
 public:
  // `blockKey` must hold 64 bytes, which deriveKey checks before it gets here. `hash` is kept by
  // reference and must outlive this object.
  HmacOverSeededHash(const SeededHash& hash, Bytes blockKey) : hash_(hash) {
    for (std::size_t i = 0; i < kShaBlock; ++i) {
      inner_[i] = static_cast<unsigned char>(blockKey[i] ^ 0x36);
      outer_[i] = static_cast<unsigned char>(blockKey[i] ^ 0x5c);
    }
  }
  // Each pad is the key XORed with a known constant, so whoever reads one has the key.
  ~HmacOverSeededHash() {
    OPENSSL_cleanse(inner_.data(), inner_.size());
    OPENSSL_cleanse(outer_.data(), outer_.size());
  }
  HmacOverSeededHash(const HmacOverSeededHash&) = delete;
  HmacOverSeededHash& operator=(const HmacOverSeededHash&) = delete;

  Status Mac(Bytes message, Digest& out) const {
    Digest innerHash;
    if (auto st = hash_.Hash({inner_, message}, innerHash); !st) return st;
    return hash_.Hash({outer_, innerHash}, out);
  }

 private:
  const SeededHash& hash_;
  std::array<unsigned char, kShaBlock> inner_;
  std::array<unsigned char, kShaBlock> outer_;
};

// On failure `out` already has its new size but no random content, so callers must drop it.
Status fillRandom(std::string& out, std::size_t size) {
  out.resize(size);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) != 1) {
    return Fail("random source: " + OpenSslError());
  }
  return {};
}

// The ciphers returned are OpenSSL's own constant objects and are not freed. Null means that AES
// has no such key size.
const EVP_CIPHER* cbcCipherFor(std::size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

}  // namespace

void PKeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// Reading empties the queue, oldest error first, so a second call in a row yields the fallback
// text. Two errors, the first with extra data, come out as "reason (data); reason".
std::string OpenSslError() {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    if (!text.empty()) text += "; ";
    if (const char* reason = ERR_reason_error_string(code)) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text += buf;
    }
    // `data` is printable text only when this flag is set. It is copied at once, as it belongs to
    // the queue's entry.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      text += " (";
      text += data;
      text += ")";
    }
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

namespace internal {

// Deterministic: u1 = MAC(block index), each later u is the MAC of the one before, and the key is
// the XOR of them all. One block of 32 bytes is the whole output.
Result<std::string> deriveKey(std::string_view password, std::string_view seed) {
  if (password.size() != kShaBlock || seed.size() != kShaBlock) {
    return Fail("key derivation needs a 64-byte password and a 64-byte seed");
  }
  ERR_clear_error();
  auto hash = SeededHash::Make(seed);
  if (!hash) return Forward(std::move(hash));
  const HmacOverSeededHash prf(*hash, bytesOf(password));

  // One output block: the salt is empty, so the first message is just the block index 1.
  static constexpr std::array<unsigned char, 4> kFirstBlock = {0, 0, 0, 1};
  Digest u;
  if (auto st = prf.Mac(kFirstBlock, u); !st) return Forward(std::move(st));
  Digest key = u;
  for (int j = 2; j <= kIterations; ++j) {
    Digest next;
    if (auto st = prf.Mac(u, next); !st) return Forward(std::move(st));
    u = next;
    for (std::size_t i = 0; i < kShaSize; ++i) key[i] ^= u[i];
  }
  std::string out(reinterpret_cast<const char*>(key.data()), key.size());
  OPENSSL_cleanse(u.data(), u.size());
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

}  // namespace internal

Result<AesKey> GenerateAesKey() {
  ERR_clear_error();
  std::string password;
  std::string seed;
  AesKey key;
  // The throw-away inputs are wiped whatever happens, so the key can never be derived again.
  auto derived = [&]() -> Result<std::string> {
    if (auto st = fillRandom(password, kRandomInputSize); !st) return Fail(st.error());
    if (auto st = fillRandom(seed, kRandomInputSize); !st) return Fail(st.error());
    if (auto st = fillRandom(key.Iv, kAesBlock); !st) return Fail(st.error());
    return internal::deriveKey(password, seed);
  }();
  // Wiped before the result is looked at, so a failed draw or derivation passes through here too.
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!derived) return Forward(std::move(derived));
  key.Key = std::move(*derived);
  return key;
}

Result<std::string> pkcs7Padding(std::string_view data, long long blocklen) {
  if (blocklen < 1) return Fail("invalid blocklen " + std::to_string(blocklen));
  const auto block = static_cast<unsigned long long>(blocklen);
  // From 1 to `block`, never 0, so the padding can always be recognised: with blocks of 16, 5
  // bytes get 11 bytes of 0x0b, and 16 bytes get a whole extra block of 0x10.
  const unsigned long long pad = block - data.size() % block;
  std::string out;
  // Subtracting on the right keeps a huge `blocklen` from wrapping the sum. It also rules out
  // std::length_error, which the handler below does not catch.
  if (pad > out.max_size() - data.size()) return Fail("padded text too large");
  try {
    out.reserve(data.size() + pad);
    out.append(data);
    // Only the low byte of the count fits: a pad of 300, possible with blocks over 256, is written
    // as 0x2c.
    out.append(pad, static_cast<char>(static_cast<unsigned char>(pad & 0xff)));
  } catch (const std::bad_alloc&) {
    return Fail("padded text too large");
  }
  return out;
}

Result<std::string> AesEncrypt(const AesKey& key, std::string_view plaintext) {
  auto padded = pkcs7Padding(plaintext, kAesBlock);
  if (!padded) return Forward(std::move(padded));
  const EVP_CIPHER* cipher = cbcCipherFor(key.Key.size());
  if (cipher == nullptr) {
    return Fail("invalid AES key size " + std::to_string(key.Key.size()));
  }
  if (key.Iv.size() != static_cast<std::size_t>(kAesBlock)) {
    return Fail("invalid AES IV size " + std::to_string(key.Iv.size()));
  }
  // EVP_EncryptUpdate takes its length as an int, so the cast further down depends on this check.
  if (padded->size() > static_cast<std::size_t>(INT_MAX)) return Fail("plaintext too large");

  ERR_clear_error();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // OpenSSL's own padding is switched off because the text is already padded; left on, it would
  // add a further 16 bytes, for which `out` has no room.
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), cipher, bytesOf(key.Key).data(), bytesOf(key.Iv).data(),
                          nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Fail("AES set-up: " + OpenSslError());
  }
  // Copied, so the caller's IV storage is only ever read.
  std::string out(key.Iv);
  out.resize(key.Iv.size() + padded->size());
  // Taken after the resize, which may move the string's storage. A 5-byte plaintext gives 32
  // bytes: 16 of IV, then one block written from here.
  auto* cipherText = reinterpret_cast<unsigned char*>(out.data()) + key.Iv.size();
  int written = 0;
  int tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), cipherText, &written, bytesOf(*padded).data(),
                        static_cast<int>(padded->size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipherText + written, &tail) != 1 ||
      static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) != padded->size()) {
    return Fail("AES encryption: " + OpenSslError());
  }
  return out;
}

// `pub` stays the caller's. OAEP with SHA-256 takes 66 bytes of the modulus size, so a 2048-bit
// key accepts at most 256 - 66 = 190 bytes; a longer message comes back as an error.
Result<std::string> EncryptWithPublicKey(std::string_view msg, EVP_PKEY* pub) {
  if (pub == nullptr) return Fail("RSA encryption: no public key");
  ERR_clear_error();
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
  // These calls report failure as 0 or a negative number, hence `<= 0` rather than a test for
  // zero.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return Fail("RSA encryption set-up: " + OpenSslError());
  }
  const Bytes in = bytesOf(msg);
  std::size_t size = 0;
  // With no output buffer this only asks for the largest size the result may need.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in.data(), in.size()) <= 0) {
    return Fail("RSA encryption: " + OpenSslError());
  }
  std::string out(size, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in.data(),
                       in.size()) <= 0) {
    return Fail("RSA encryption: " + OpenSslError());
  }
  // The second call has set `size` to the bytes really written, which may be fewer than the size
  // asked for.
  out.resize(size);
  return out;
}

}  // namespace murvale::seeder
