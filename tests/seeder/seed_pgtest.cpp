#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "database/users.h"
#include "security/passwords.h"
#include "seeder/encryption.h"
#include "seeder/seed.h"
#include "support/pg.h"
#include "util/base64.h"

namespace murvale::seeder {
namespace {

constexpr std::string_view kPassword = "seedpass";
constexpr std::string_view kUserPrivateKey = "c2VlZGVkIHByaXZhdGUga2V5IHRleHQ";

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A fresh RSA-2048 pair as the settings carry it: SubjectPublicKeyInfo and PKCS#8 PEM.
struct KeyPair {
  std::string publicPem;
  std::string privatePem;
  PKey priv;
};

KeyPair MakeKeyPair() {
  KeyPair pair;
  pair.priv.reset(EVP_RSA_gen(2048));
  std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), &BIO_free);
  if (!pair.priv || PEM_write_bio_PUBKEY(pub.get(), pair.priv.get()) != 1 ||
      PEM_write_bio_PrivateKey(priv.get(), pair.priv.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    ADD_FAILURE() << "cannot make the test key pair";
    return pair;
  }
  pair.publicPem = BioText(pub.get());
  pair.privatePem = BioText(priv.get());
  return pair;
}

using Table = std::vector<std::vector<std::string>>;

const std::vector<std::string> kTables = {"users",
                                          "sessions",
                                          "attachments",
                                          "friend_requests",
                                          "conversation_details",
                                          "user_conversations",
                                          "conversation_detail_users",
                                          "message_data",
                                          "messages"};

class SeedTest : public testing::PgTest {
 protected:
  static void SetUpTestSuite() { keys_ = new KeyPair(MakeKeyPair()); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    PgTest::SetUp();
    app::SetLogSinkForTesting([this](std::string_view line) {
      // Without the date prefix and the newline.
      std::string s(line.size() > 20 ? line.substr(20) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      log_.push_back(std::move(s));
    });
  }
  void TearDown() override {
    app::SetLogSinkForTesting({});
    PgTest::TearDown();
  }

  // All four settings, less those named in `missing`, with `replaced` applied on top.
  static app::Environment Env(const std::vector<std::string>& missing = {},
                              const app::Variables& replaced = {}) {
    app::Variables vars = {{"SEED_PUBLIC_KEY", keys_->publicPem},
                           {"SEED_PRIVATE_KEY", keys_->privatePem},
                           {"SEED_USER_PASSWORD", std::string(kPassword)},
                           {"SEED_USER_PRIVATE_KEY", std::string(kUserPrivateKey)}};
    for (const auto& name : missing) vars.erase(name);
    for (const auto& [name, value] : replaced) vars[name] = value;
    return app::Environment(std::move(vars), {});
  }

  // The rows of a query, `columns` text values each (NULL reads as "").
  Table Query(const std::string& sql, int columns) {
    Table out;
    auto rows = conn().Exec(sql);
    if (!rows) {
      ADD_FAILURE() << sql << ": " << rows.error().message;
      return out;
    }
    for (int r = 0; r < rows->size(); ++r) {
      std::vector<std::string>& row = out.emplace_back();
      for (int c = 0; c < columns; ++c) row.emplace_back(rows->Text(r, c));
    }
    return out;
  }

  std::map<std::string, std::string> Counts() {
    std::map<std::string, std::string> out;
    for (const auto& t : kTables) out[t] = Scalar("SELECT count(*) FROM " + t);
    return out;
  }

  bool Logged(std::string_view line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  // The RSA-OAEP (SHA-256) plaintext of a Base64 value under the seeding private key.
  static std::string Rsa(std::string_view b64) {
    auto sealed = util::DecodeBase64(b64);
    if (!sealed) return "<not base64>";
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, keys_->priv.get(), nullptr), &EVP_PKEY_CTX_free);
    std::size_t size = 0;
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &size, U(*sealed), sealed->size()) <= 0) {
      return "<rsa set-up failed>";
    }
    std::string out(size, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, U(*sealed),
                         sealed->size()) <= 0) {
      return "<rsa decryption failed>";
    }
    out.resize(size);
    return out;
  }

  // The plaintext of a Base64 AES envelope: AES-256-CBC, IV = its first 16 bytes, PKCS#7.
  static std::string Aes(std::string_view key, std::string_view b64) {
    auto envelope = util::DecodeBase64(b64);
    if (!envelope || envelope->size() < 32 || key.size() != 32) return "<bad envelope>";
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    const std::string_view body = std::string_view(*envelope).substr(16);
    std::string out(body.size() + 16, '\0');
    int n = 0;
    int tail = 0;
    if (EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), U(key), U(*envelope), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, U(body),
                          static_cast<int>(body.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) !=
            1) {
      return "<aes decryption failed>";
    }
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
  }

  static KeyPair* keys_;
  std::vector<std::string> log_;
};

KeyPair* SeedTest::keys_ = nullptr;

TEST_F(SeedTest, SeedsAReadableDataSetOnceAndRefusesASecondRun) {
  auto seeded = Seed(conn(), Env(), 4);
  ASSERT_TRUE(seeded) << seeded.error().message;

  const std::map<std::string, std::string> counts = {{"users", "13"},
                                                     {"sessions", "0"},
                                                     {"attachments", "0"},
                                                     {"friend_requests", "10"},
                                                     {"conversation_details", "1"},
                                                     {"user_conversations", "2"},
                                                     {"conversation_detail_users", "2"},
                                                     {"message_data", "202"},
                                                     {"messages", "202"}};
  EXPECT_EQ(Counts(), counts);

  // The phases in order, with one progress line per hashed password.
  const std::vector<std::string> milestones = {"Seeding users...",
                                               "Seeding user testUser (1/13)",
                                               "Seeding user ATestUser2 (2/13)",
                                               "Seeding user pajamasenergy (13/13)",
                                               "Seeding friend connections...",
                                               "Seeding messages..."};
  auto at = log_.begin();
  for (const auto& line : milestones) {
    at = std::find(at, log_.end(), line);
    EXPECT_NE(at, log_.end()) << "missing or out of order: " << line;
  }

  // Users: one shared public key, the private-key text unchanged, a key of their own.
  std::map<std::string, std::string> idOf;
  std::set<std::string> userKeys;
  for (const auto& u : Query("SELECT id, username, asymmetric_private_key, asymmetric_public_key, "
                             "symmetric_key, message_expiry_default FROM users",
                             6)) {
    SCOPED_TRACE(u[1]);
    idOf[u[1]] = u[0];
    EXPECT_EQ(u[2], kUserPrivateKey);
    EXPECT_EQ(u[3], keys_->publicPem);
    EXPECT_EQ(u[5], "no_expiry");
    const std::string key = Rsa(u[4]);
    EXPECT_EQ(key.size(), 32u);
    userKeys.insert(key);
  }
  EXPECT_EQ(userKeys.size(), 13u);
  const std::string primaryId = idOf["testUser"];
  const std::string secondaryId = idOf["ATestUser2"];

  auto user = database::GetUserByUsername(conn(), "quotesteeve");
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_TRUE(user->Password.starts_with("$2a$04$")) << user->Password;
  EXPECT_TRUE(security::CheckPasswordHash(kPassword, user->Password));
  EXPECT_FALSE(security::CheckPasswordHash("seedpasx", user->Password));

  // Friend rows: holder, friend (from the sealed fields) and whether accepted.
  using FriendRow = std::tuple<std::string, std::string, bool>;
  std::multiset<FriendRow> friends;
  for (const auto& f : Query("SELECT u.username, f.friend_id, f.friend_username, "
                             "f.friend_public_asymmetric_key, f.symmetric_key, "
                             "f.accepted_at IS NOT NULL FROM friend_requests f "
                             "JOIN users u ON u.id = f.user_id",
                             6)) {
    const std::string friendName = Rsa(f[2]);
    SCOPED_TRACE(f[0] + " -> " + friendName);
    EXPECT_EQ(Rsa(f[1]), idOf[friendName]);
    EXPECT_EQ(Aes(Rsa(f[4]), f[3]), keys_->publicPem);
    friends.emplace(f[0], friendName, f[5] == "t");
  }
  const std::multiset<FriendRow> expectedFriends = {{"testUser", "ATestUser2", true},
                                                    {"ATestUser2", "testUser", true},
                                                    {"testUser", "assuredcoot", false},
                                                    {"testUser", "quotesteeve", false},
                                                    {"testUser", "blueberriessiemens", false},
                                                    {"testUser", "eliteexaggerate", false},
                                                    {"testUser", "twotrice", true},
                                                    {"twotrice", "testUser", true},
                                                    {"testUser", "moderagged", true},
                                                    {"moderagged", "testUser", true}};
  EXPECT_EQ(friends, expectedFriends);

  // The conversation: both index entries carry the conversation key and say admin "true".
  const Table header = Query("SELECT id, name, two_user FROM conversation_details", 3);
  ASSERT_EQ(header.size(), 1u);
  const Table entries = Query(
      "SELECT u.username, c.conversation_detail_id, c.admin, c.symmetric_key "
      "FROM user_conversations c JOIN users u ON u.id = c.user_id ORDER BY u.username",
      4);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0][0], "ATestUser2");
  EXPECT_EQ(entries[1][0], "testUser");
  const std::string conversationKey = Rsa(entries[0][3]);
  ASSERT_EQ(conversationKey.size(), 32u);
  for (const auto& e : entries) {
    SCOPED_TRACE(e[0]);
    EXPECT_EQ(Rsa(e[3]), conversationKey);
    EXPECT_EQ(Aes(conversationKey, e[1]), header[0][0]);
    EXPECT_EQ(Aes(conversationKey, e[2]), "true");
  }
  EXPECT_EQ(Aes(conversationKey, header[0][1]), "Test Conversation");
  EXPECT_EQ(Aes(conversationKey, header[0][2]), "false");

  // Member entries: only the primary user is admin; each names the association key that its
  // user's 101 message rows carry in plain text.
  std::map<std::string, std::string> associationKeyOf;
  for (const auto& m : Query("SELECT conversation_detail_id, user_id, username, admin, "
                             "association_key, public_key FROM conversation_detail_users",
                             6)) {
    const std::string name = Aes(conversationKey, m[2]);
    SCOPED_TRACE(name);
    EXPECT_EQ(m[0], header[0][0]);
    EXPECT_EQ(Aes(conversationKey, m[1]), idOf[name]);
    EXPECT_EQ(Aes(conversationKey, m[3]), name == "testUser" ? "true" : "false");
    EXPECT_EQ(Aes(conversationKey, m[5]), keys_->publicPem);
    const std::string associationKey = Aes(conversationKey, m[4]);
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM messages WHERE association_key = '" + associationKey + "'"),
        "101");
    associationKeyOf[name] = associationKey;
  }
  ASSERT_EQ(associationKeyOf.size(), 2u);
  ASSERT_TRUE(associationKeyOf.contains("testUser"));
  ASSERT_TRUE(associationKeyOf.contains("ATestUser2"));

  // Messages in the order written: two rows per message, the primary user's copy first.
  const Table messages = Query(
      "SELECT m.association_key, m.symmetric_key, m.message_data_id, d.data, d.sender_id, "
      "d.symmetric_key, m.expiry IS NULL FROM messages m "
      "JOIN message_data d ON d.id = m.message_data_id ORDER BY m.created_at, m.id",
      7);
  ASSERT_EQ(messages.size(), 202u);
  for (std::size_t i = 0; i < 101; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const auto& first = messages[2 * i];
    const auto& second = messages[2 * i + 1];
    EXPECT_EQ(first[0], associationKeyOf["testUser"]);
    EXPECT_EQ(second[0], associationKeyOf["ATestUser2"]);
    EXPECT_NE(first[2], second[2]) << "the two copies share a payload row";
    EXPECT_EQ(std::tie(first[3], first[4], first[5]), std::tie(second[3], second[4], second[5]));
    EXPECT_NE(first[1], second[1]) << "userKey sealed once for both copies";
    const std::string userKey = Rsa(first[1]);
    ASSERT_EQ(userKey.size(), 32u);
    EXPECT_EQ(Rsa(second[1]), userKey);
    EXPECT_EQ(first[6], "t");
    const std::string messageKeyText = Aes(userKey, first[5]);
    ASSERT_EQ(messageKeyText.size(), 44u) << messageKeyText;
    auto messageKey = util::DecodeBase64(messageKeyText);
    ASSERT_TRUE(messageKey);
    EXPECT_EQ(Aes(*messageKey, first[3]), "Test Message");
    EXPECT_EQ(Aes(*messageKey, first[4]), i % 2 == 0 ? secondaryId : primaryId);
  }

  // A second run stops at the first user's unique name and adds nothing.
  log_.clear();
  EXPECT_FALSE(Seed(conn(), Env(), 4));
  EXPECT_EQ(Counts(), counts);
  EXPECT_TRUE(Logged("Seeding users..."));
  EXPECT_FALSE(Logged("Seeding user ATestUser2 (2/13)"));
  EXPECT_FALSE(Logged("Seeding friend connections..."));
}

TEST_F(SeedTest, BadSettingsStopTheRunBeforeAnyWrite) {
  struct Case {
    std::string name;
    app::Environment env;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"no public key", Env({"SEED_PUBLIC_KEY"}), "SEED_PUBLIC_KEY is not set"},
      {"no private key", Env({"SEED_PRIVATE_KEY"}), "SEED_PRIVATE_KEY is not set"},
      {"no password", Env({"SEED_USER_PASSWORD"}), "SEED_USER_PASSWORD is not set"},
      {"no private-key text", Env({"SEED_USER_PRIVATE_KEY"}), "SEED_USER_PRIVATE_KEY is not set"},
      {"empty password", Env({}, {{"SEED_USER_PASSWORD", ""}}), "SEED_USER_PASSWORD is not set"},
      {"public key not PEM", Env({}, {{"SEED_PUBLIC_KEY", "not a key"}}), "public key"},
      // The private half is only checked, never used: a bad one must still stop the run.
      {"private key is a public key", Env({}, {{"SEED_PRIVATE_KEY", keys_->publicPem}}),
       "private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto s = Seed(conn(), c.env, 4);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find(c.error), std::string::npos) << s.error().message;
    EXPECT_FALSE(Logged("Seeding users..."));
    EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "0");
  }
}

}  // namespace
}  // namespace murvale::seeder
