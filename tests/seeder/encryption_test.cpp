#include "seeder/encryption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seeder/keys.h"

namespace murvale::seeder {
namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Standard alphabet with "=" padding and no line breaks, as the seeding run stores values.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(bytes),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

const EVP_CIPHER* CbcFor(std::size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    default:
      return EVP_aes_256_cbc();
  }
}

// Raw AES-CBC decryption of an envelope's body (no unpadding), IV taken from its first block.
std::string DecryptEnvelopeRaw(std::string_view key, std::string_view envelope) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::string_view body = envelope.substr(16);
  std::string out(body.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  EXPECT_EQ(
      EVP_DecryptInit_ex2(ctx, CbcFor(key.size()), U(key), U(envelope.substr(0, 16)), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, U(body),
                              static_cast<int>(body.size())),
            1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::optional<std::string> RsaOaepSha256Decrypt(EVP_PKEY* priv, std::string_view cipherText) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
  std::optional<std::string> result;
  std::size_t size = 0;
  if (EVP_PKEY_decrypt_init(ctx) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 &&
      EVP_PKEY_decrypt(ctx, nullptr, &size, U(cipherText), cipherText.size()) > 0) {
    std::string out(size, '\0');
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &size, U(cipherText),
                         cipherText.size()) > 0) {
      out.resize(size);
      result = std::move(out);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return result;
}

std::string WritePem(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(write(bio), 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// `der` as a PEM block with 64-character lines and no final line break.
std::string PemWrap(std::string_view label, std::string_view der) {
  const std::string text = Base64(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t at = 0; at < text.size(); at += 64) out += text.substr(at, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----";
}

std::string StripFinalNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// One RSA-2048 and one P-256 pair for the whole binary, in the forms the settings may hold.
struct TestKeys {
  PKey rsa;
  PKey ec;
  std::string rsaPublicPem;   // SubjectPublicKeyInfo, as the setting holds it (no final newline)
  std::string rsaPrivatePem;  // PKCS#8
  std::string rsaPkcs1Pem;    // "BEGIN RSA PRIVATE KEY"
  std::string ecPublicPem;
  std::string ecPrivatePem;  // PKCS#8
};

const TestKeys& Keys() {
  static const TestKeys keys = [] {
    TestKeys k;
    k.rsa.reset(EVP_RSA_gen(2048));
    k.ec.reset(EVP_EC_gen("P-256"));
    EVP_PKEY* rsa = k.rsa.get();
    EVP_PKEY* ec = k.ec.get();
    k.rsaPublicPem =
        StripFinalNewline(WritePem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, rsa); }));
    k.rsaPrivatePem = StripFinalNewline(WritePem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, rsa, nullptr, nullptr, 0, nullptr, nullptr);
    }));
    k.rsaPkcs1Pem = WritePem([&](BIO* b) {
      return PEM_write_bio_PrivateKey_traditional(b, rsa, nullptr, nullptr, 0, nullptr, nullptr);
    });
    k.ecPublicPem = WritePem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, ec); });
    k.ecPrivatePem = WritePem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, ec, nullptr, nullptr, 0, nullptr, nullptr);
    });
    return k;
  }();
  return keys;
}

// --- AES envelope ---------------------------------------------------------------------------

TEST(AesEnvelopeTest, SizesPaddingAndRoundTrip) {
  const std::string publicKeyText = Keys().rsaPublicPem;
  ASSERT_EQ(publicKeyText.size(), 450u);
  struct Case {
    std::string name;
    std::string plaintext;
    std::size_t envelopeSize;
    std::size_t base64Size;
  };
  const std::vector<Case> cases = {
      {"empty", "", 32, 44},
      {"15 bytes", std::string(15, 'a'), 32, 44},
      {"16 bytes", std::string(16, 'b'), 48, 64},
      {"17 bytes", std::string(17, 'c'), 48, 64},
      {"text", "Test Message", 32, 44},
      {"uuid", "0b6e2f0e-3c1a-4b8e-9a57-2f4d6c8e1a3b", 64, 88},
      {"public key", publicKeyText, 480, 640},
      {"binary", std::string("\0\xff\x10\x01", 4), 32, 44},
  };
  auto key = GenerateAesKey();
  ASSERT_TRUE(key.has_value()) << key.error().message;
  ASSERT_EQ(key->Key.size(), 32u);
  ASSERT_EQ(key->Iv.size(), 16u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = AesEncrypt(*key, c.plaintext);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().message;
    EXPECT_EQ(envelope->size(), c.envelopeSize);
    EXPECT_EQ(Base64(*envelope).size(), c.base64Size);
    EXPECT_EQ(envelope->substr(0, 16), key->Iv);
    const std::size_t pad = 16 - c.plaintext.size() % 16;
    EXPECT_EQ(DecryptEnvelopeRaw(key->Key, *envelope),
              c.plaintext + std::string(pad, static_cast<char>(pad)));
  }
}

TEST(AesEnvelopeTest, OneKeyIsDeterministicAndKeysAreIndependent) {
  auto first = GenerateAesKey();
  auto second = GenerateAesKey();
  ASSERT_TRUE(first.has_value() && second.has_value());
  const AesKey before = *first;

  auto a = AesEncrypt(*first, "Test Message");
  auto again = AesEncrypt(*first, "Test Message");
  auto other = AesEncrypt(*first, "another plaintext");
  auto underSecond = AesEncrypt(*second, "Test Message");
  ASSERT_TRUE(a && again && other && underSecond);

  EXPECT_EQ(first->Key, before.Key);
  EXPECT_EQ(first->Iv, before.Iv);
  EXPECT_EQ(*a, *again);
  EXPECT_EQ(a->substr(0, 16), other->substr(0, 16));

  EXPECT_NE(first->Key, second->Key);
  EXPECT_NE(first->Iv, second->Iv);
  EXPECT_NE(a->substr(0, 16), underSecond->substr(0, 16));
  EXPECT_NE(a->substr(16), underSecond->substr(16));
}

TEST(AesEnvelopeTest, KeyAndIvSizes) {
  struct Case {
    std::size_t keySize;
    std::size_t ivSize;
    bool ok;
  };
  const std::vector<Case> cases = {
      {16, 16, true},  {24, 16, true},  {32, 16, true},  {0, 16, false},
      {15, 16, false}, {17, 16, false}, {33, 16, false}, {64, 16, false},
      {32, 0, false},  {32, 15, false}, {32, 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.keySize) + ", iv " + std::to_string(c.ivSize));
    AesKey key{std::string(c.keySize, '\x42'), std::string(c.ivSize, '\x17')};
    auto envelope = AesEncrypt(key, "Test Message");
    ASSERT_EQ(envelope.has_value(), c.ok);
    if (c.ok) {
      // Decrypting with the cipher of the key's size shows the matching AES variant was used.
      EXPECT_EQ(DecryptEnvelopeRaw(key.Key, *envelope), "Test Message" + std::string(4, '\x04'));
    } else {
      EXPECT_FALSE(envelope.error().message.empty());
    }
  }
}

TEST(Pkcs7PaddingTest, Table) {
  struct Case {
    std::string data;
    long long blocklen;
    std::optional<std::string> padded;  // nullopt: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"abc", 0, std::nullopt, "invalid blocklen 0"},
      {"abc", -3, std::nullopt, "invalid blocklen -3"},
      {"", LLONG_MIN, std::nullopt, "invalid blocklen -9223372036854775808"},
      {"", 1, "\x01", ""},
      {"abc", 1, "abc\x01", ""},
      {"12345", 8, "12345\x03\x03\x03", ""},
      {"1234567", 8, "1234567\x01", ""},
      {"12345678", 8, "12345678" + std::string(8, '\x08'), ""},
      {"", 16, std::string(16, '\x10'), ""},
      // The pad byte is the length's low eight bits.
      {"", 300, std::string(300, static_cast<char>(300 & 0xff)), ""},
      {std::string(10, 'z'), 256, std::string(10, 'z') + std::string(246, '\xf6'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.data.size()) + ", blocklen " +
                 std::to_string(c.blocklen));
    auto padded = pkcs7Padding(c.data, c.blocklen);
    if (c.padded) {
      ASSERT_TRUE(padded.has_value()) << padded.error().message;
      EXPECT_EQ(*padded, *c.padded);
    } else {
      ASSERT_FALSE(padded.has_value());
      EXPECT_EQ(padded.error().message, c.error);
    }
  }
}

// --- Key derivation -------------------------------------------------------------------------

std::string HmacSha256(std::string_view key, std::string_view msg) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(msg), msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// PBKDF2 built by hand: HMAC over H(m) = HMAC-SHA-256(seed, m), key = the 64-byte password.
std::string ReferenceDerive(const std::string& password, const std::string& seed) {
  std::string ipad(64, '\0');
  std::string opad(64, '\0');
  for (int i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(password[i] ^ 0x36);
    opad[i] = static_cast<char>(password[i] ^ 0x5c);
  }
  auto prf = [&](const std::string& m) {
    return HmacSha256(seed, opad + HmacSha256(seed, ipad + m));
  };
  std::string u = prf(std::string("\0\0\0\x01", 4));
  std::string acc = u;
  for (int j = 2; j <= 1000; ++j) {
    u = prf(u);
    for (int i = 0; i < 32; ++i) acc[i] = static_cast<char>(acc[i] ^ u[i]);
  }
  return acc;
}

TEST(DeriveKeyTest, MatchesIndependentComputation) {
  std::string counting(128, '\0');
  for (int i = 0; i < 128; ++i) counting[i] = static_cast<char>(i);
  struct Case {
    std::string name;
    std::string password;
    std::string seed;
  };
  const std::vector<Case> cases = {
      {"counting", counting.substr(0, 64), counting.substr(64)},
      {"seed swapped", counting.substr(64), counting.substr(0, 64)},
      {"zeros", std::string(64, '\0'), std::string(64, '\0')},
      {"high bytes", std::string(64, '\xff'), std::string(64, '\x80')},
  };
  std::vector<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = internal::deriveKey(c.password, c.seed);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(*key, ReferenceDerive(c.password, c.seed));
    for (const std::string& s : seen) EXPECT_NE(*key, s);
    seen.push_back(*key);
  }
  EXPECT_FALSE(internal::deriveKey(std::string(63, 'a'), std::string(64, 'b')).has_value());
  EXPECT_FALSE(internal::deriveKey(std::string(64, 'a'), std::string(65, 'b')).has_value());
}

// --- RSA ------------------------------------------------------------------------------------

class RsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pub = GetPubKey(Keys().rsaPublicPem);
    auto priv = GetPrivKey(Keys().rsaPrivatePem);
    ASSERT_TRUE(pub.has_value()) << pub.error().message;
    ASSERT_TRUE(priv.has_value()) << priv.error().message;
    pub_ = std::move(*pub);
    priv_ = std::move(*priv);
  }
  PKey pub_;
  PKey priv_;
};

TEST_F(RsaTest, OaepRoundTripIsRandomised) {
  auto aes = GenerateAesKey();
  ASSERT_TRUE(aes.has_value());
  auto first = EncryptWithPublicKey(aes->Key, pub_.get());
  auto second = EncryptWithPublicKey(aes->Key, pub_.get());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_NE(*first, *second);
  for (const std::string* c : {&*first, &*second}) {
    EXPECT_EQ(c->size(), 256u);
    const std::string text = Base64(*c);
    EXPECT_EQ(text.size(), 344u);
    EXPECT_TRUE(text.ends_with("=="));
    EXPECT_EQ(RsaOaepSha256Decrypt(priv_.get(), *c), aes->Key);
  }
}

TEST_F(RsaTest, MessageLengthAndUnusableKeys) {
  const std::string longest(190, 'm');
  auto ok = EncryptWithPublicKey(longest, pub_.get());
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(RsaOaepSha256Decrypt(priv_.get(), *ok), longest);

  auto tooLong = EncryptWithPublicKey(std::string(191, 'm'), pub_.get());
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_FALSE(tooLong.error().message.empty());

  EXPECT_FALSE(EncryptWithPublicKey("x", nullptr).has_value());
  EXPECT_FALSE(EncryptWithPublicKey("x", Keys().ec.get()).has_value());
}

// --- Key loading ----------------------------------------------------------------------------

TEST(KeyLoadingTest, AcceptsRsaPemVariants) {
  const TestKeys& k = Keys();
  struct Case {
    std::string name;
    std::string text;
  };
  auto relabel = [](const std::string& pem, const std::string& from, const std::string& to) {
    std::string out = pem;
    for (std::size_t at = out.find(from); at != std::string::npos;
         at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
    return out;
  };
  const std::vector<Case> publicCases = {
      {"as stored", k.rsaPublicPem},
      {"final newline", k.rsaPublicPem + "\n"},
      {"CRLF lines", relabel(k.rsaPublicPem, "\n", "\r\n")},
      {"leading text", "seeding key:\n" + k.rsaPublicPem},
      {"other label", relabel(k.rsaPublicPem, "PUBLIC KEY", "SEEDING KEY")},
      {"first of two blocks", k.rsaPublicPem + "\n" + k.ecPublicPem},
  };
  for (const Case& c : publicCases) {
    SCOPED_TRACE("public: " + c.name);
    auto key = GetPubKey(c.text);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(EVP_PKEY_eq(key->get(), k.rsa.get()), 1);
  }
  const std::vector<Case> privateCases = {
      {"as stored", k.rsaPrivatePem},
      {"final newline", k.rsaPrivatePem + "\n"},
      {"other label", relabel(k.rsaPrivatePem, "PRIVATE KEY", "SEEDING KEY")},
      {"first of two blocks", k.rsaPrivatePem + "\n" + k.ecPrivatePem},
  };
  for (const Case& c : privateCases) {
    SCOPED_TRACE("private: " + c.name);
    auto key = GetPrivKey(c.text);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(EVP_PKEY_eq(key->get(), k.rsa.get()), 1);
  }
}

TEST(KeyLoadingTest, Failures) {
  const TestKeys& k = Keys();
  ASSERT_TRUE(k.rsaPkcs1Pem.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  const std::string header = "-----BEGIN PUBLIC KEY-----\n";
  const std::string footer = "\n-----END PUBLIC KEY-----";
  const std::string body =
      k.rsaPublicPem.substr(header.size(), k.rsaPublicPem.size() - header.size() - footer.size());
  unsigned char* der = nullptr;
  const int derSize = i2d_PUBKEY(k.rsa.get(), &der);
  ASSERT_GT(derSize, 0);
  const std::string spki(reinterpret_cast<char*>(der), static_cast<std::size_t>(derSize));
  OPENSSL_free(der);
  struct Case {
    std::string name;
    bool isPublic;
    std::string text;
    std::string exactError;  // empty: any parser error other than the two fixed texts
  };
  const std::vector<Case> cases = {
      {"EC public key", true, k.ecPublicPem, "Invalid decodedPublicKey"},
      {"EC first, RSA second", true, k.ecPublicPem + k.rsaPublicPem, "Invalid decodedPublicKey"},
      {"EC private key", false, k.ecPrivatePem, "Invalid decodedPrivateKey"},
      {"PKCS#1 private key", false, k.rsaPkcs1Pem, ""},
      {"private key as public", true, k.rsaPrivatePem, ""},
      {"public key as private", false, k.rsaPublicPem, ""},
      {"empty public", true, "", ""},
      {"empty private", false, "", ""},
      {"no PEM block", true, "not a key at all", ""},
      {"bare Base64", true, body, ""},
      {"no footer", true, header + body, ""},
      {"bad Base64", true, header + "!!!!" + body.substr(4) + footer, ""},
      {"not DER", true, PemWrap("PUBLIC KEY", std::string(294, 'x')), ""},
      {"truncated DER", true, PemWrap("PUBLIC KEY", spki.substr(0, 200)), ""},
      {"data after the key", true, PemWrap("PUBLIC KEY", spki + std::string("\x05\x00", 2)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.isPublic ? GetPubKey(c.text) : GetPrivKey(c.text);
    ASSERT_FALSE(key.has_value());
    if (!c.exactError.empty()) {
      EXPECT_EQ(key.error().message, c.exactError);
    } else {
      EXPECT_FALSE(key.error().message.empty());
      EXPECT_NE(key.error().message, "Invalid decodedPublicKey");
      EXPECT_NE(key.error().message, "Invalid decodedPrivateKey");
    }
  }
}

}  // namespace
}  // namespace murvale::seeder
