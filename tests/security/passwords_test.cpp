/*
 * Holds HashPassword and CheckPasswordHash against libxcrypt's bcrypt in both directions: each
 * side has to accept the hashes the other makes. Passwords with a NUL byte go through the
 * project's functions alone, since crypt_rn takes a C string and would stop at the NUL. Where the
 * cost is not the point, it is 4, bcrypt's lowest, because each step up doubles the work.
 */
#include "security/passwords.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace murvale {
namespace {

using security::CheckPasswordHash;
using security::HashPassword;

// libxcrypt's bcrypt of a C string: what hashes made before, or by other tools, hold.
std::string referenceHash(const std::string& password, const char* prefix = "$2a$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt draws the salt from the system itself.
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, setting, sizeof setting), nullptr);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  // A failed crypt_rn gives an empty string, which the caller's check for 60 characters catches.
  return out ? std::string(out) : std::string();
}

bool referenceCheck(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  // The whole hash serves as the setting: crypt_rn reads prefix, cost and salt from it, so the
  // right password reproduces it exactly.
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  return out != nullptr && hash == out;
}

TEST(Passwords, HashAtTheDefaultCostInTheStandardForm) {
  auto hash = HashPassword("correct horse", 14);
  ASSERT_TRUE(hash);
  // 7 characters of prefix and cost, 22 of salt and 31 of digest.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$14$");
  EXPECT_TRUE(CheckPasswordHash("correct horse", *hash));
  EXPECT_FALSE(CheckPasswordHash("correct horsE", *hash));
  EXPECT_FALSE(CheckPasswordHash("x", "not a hash"));
}

TEST(Passwords, HashesOfTheCImplementationVerifyBothWays) {
  const std::string a71(71, 'a'), a72(72, 'a'), a73(73, 'a');
  const std::vector<std::string> passwords = {
      "p",
      "correct horse battery staple",
      "pässwörd ✓ 密码 🔑",
      "\x7f\xc2\x80\xdf\xbf",
      a71,
      a72,
      a73,
      std::string(36, 'x') + "é" + std::string(40, 'y'),  // é across byte 72
  };
  for (const auto& password : passwords) {
    SCOPED_TRACE(testing::PrintToString(password));
    for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
      std::string theirs = referenceHash(password, prefix);
      ASSERT_EQ(theirs.size(), 60u);
      EXPECT_TRUE(CheckPasswordHash(password, theirs)) << prefix;
    }
    auto ours = HashPassword(password, 4);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(referenceCheck(password, *ours));
    EXPECT_TRUE(CheckPasswordHash(password, *ours));
  }
  // Only the first 72 bytes count, as everywhere.
  auto hash = HashPassword(a73, 4);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(CheckPasswordHash(a72, *hash));
  EXPECT_FALSE(CheckPasswordHash(a71, *hash));
}

TEST(Passwords, EveryByteCountsANulByteIncluded) {
  const std::string word = "abcdef";
  for (std::size_t at = 0; at <= word.size(); ++at) {
    std::string password = word;
    password.insert(at, 1, '\0');
    SCOPED_TRACE(testing::PrintToString(password));
    auto hash = HashPassword(password, 4);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(CheckPasswordHash(password, *hash));
    // The byte after the NUL changed (or one added after a final NUL).
    std::string otherTail = password;
    // With the NUL at 2, "ab\0cdef" becomes "ab\0zdef"; at 6 nothing follows it, so a 'z' is
    // appended.
    if (at + 1 < otherTail.size()) {
      otherTail[at + 1] = 'z';
    } else {
      otherTail += 'z';
    }
    // The word without its NUL, the part before the NUL, and the changed tail: a hash that stopped
    // at the NUL would accept the last two.
    for (const std::string& other : {word, password.substr(0, at), otherTail}) {
      SCOPED_TRACE(testing::PrintToString(other));
      EXPECT_FALSE(CheckPasswordHash(other, *hash));
    }
  }
}

TEST(Passwords, TheAbsentUserHashMatchesNoPasswordAndHasTheConfiguredCost) {
  auto hash = security::AbsentUserHash(5);
  ASSERT_TRUE(hash);
  // The cost is written with two digits, so 5 appears as "05".
  EXPECT_EQ(hash->substr(0, 7), "$2a$05$");
  for (const std::string& guess : {std::string(), std::string("password"), std::string(1, '\0')}) {
    EXPECT_FALSE(CheckPasswordHash(guess, *hash));
  }
}

}  // namespace
}  // namespace murvale
