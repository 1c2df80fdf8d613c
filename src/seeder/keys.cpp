/*
 * Turns PEM text into RSA keys in two steps: readFirstPemBlock decodes the first block to DER
 * bytes in a PemBody, then GetPubKey or GetPrivKey parses those bytes and checks the key type.
 * PemBody owns the bytes until the getter returns, and the returned PKey does not depend on them.
 */
#include "seeder/keys.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <string>

namespace murvale::seeder {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// The body of a PEM block, wiped on destruction because it may hold a private key.
class PemBody {
 public:
  PemBody() = default;
  PemBody(const PemBody&) = delete;
  PemBody& operator=(const PemBody&) = delete;
  ~PemBody() {
    // The size tells how much to wipe before the buffer is freed, so both members must stay as
    // PEM_read_bio set them.
    if (data_ != nullptr) OPENSSL_clear_free(data_, static_cast<std::size_t>(size_));
  }
  unsigned char** DataOut() { return &data_; }
  long* SizeOut() { return &size_; }
  const unsigned char* Begin() const { return data_; }
  const unsigned char* End() const { return data_ + size_; }
  long Size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  long size_ = 0;
};

// Decodes the first PEM block of `text` whatever its label; `what` names the setting in errors.
Status readFirstPemBlock(std::string_view text, std::string_view what, PemBody& body) {
  const std::string noBlock = std::string(what) + ": no PEM block found";
  if (text.empty()) return Fail(noBlock);
  // BIO_new_mem_buf takes an int length, and a negative one would make it look for a terminating
  // null, which a string_view need not have.
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return Fail(std::string(what) + ": too long");
  // Errors left by earlier calls on this thread would otherwise end up in the messages below.
  ERR_clear_error();
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Fail(std::string(what) + ": " + OpenSslError());
  char* name = nullptr;
  char* header = nullptr;
  const int ok = PEM_read_bio(bio.get(), &name, &header, body.DataOut(), body.SizeOut());
  // PEM_read_bio allocates both strings and neither is used; after a failure they are still null,
  // which OPENSSL_free accepts.
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (ok != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return Fail(noBlock);
    }
    return Fail(std::string(what) + ": " + OpenSslError());
  }
  return {};
}

}  // namespace

Result<PKey> GetPubKey(std::string_view pemText) {
  static constexpr std::string_view kWhat = "public key";
  PemBody body;
  if (auto st = readFirstPemBlock(pemText, kWhat, body); !st) {
    return Forward(std::move(st));
  }
  // d2i_PUBKEY moves the pointer it is given past what it parsed, so it gets a copy; afterwards
  // the copy equals End() unless bytes follow the key.
  const unsigned char* cursor = body.Begin();
  PKey key(d2i_PUBKEY(nullptr, &cursor, body.Size()));
  if (!key) return Fail(std::string(kWhat) + ": " + OpenSslError());
  if (cursor != body.End()) return Fail(std::string(kWhat) + ": trailing data after the key");
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return Fail("Invalid decodedPublicKey");
  return key;
}

Result<PKey> GetPrivKey(std::string_view pemText) {
  static constexpr std::string_view kWhat = "private key";
  PemBody body;
  if (auto st = readFirstPemBlock(pemText, kWhat, body); !st) {
    return Forward(std::move(st));
  }
  const unsigned char* cursor = body.Begin();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, body.Size());
  if (info == nullptr) return Fail(std::string(kWhat) + ": " + OpenSslError());
  PKey key(EVP_PKCS82PKEY(info));
  // The key does not need `info` any more, so it is freed before the checks and no return path
  // leaks it.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return Fail(std::string(kWhat) + ": " + OpenSslError());
  if (cursor != body.End()) return Fail(std::string(kWhat) + ": trailing data after the key");
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return Fail("Invalid decodedPrivateKey");
  return key;
}

}  // namespace murvale::seeder
