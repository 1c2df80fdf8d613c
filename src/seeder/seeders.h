#pragma once

// The three phases of the seeding run and what they share. Private to the seeder; Seed (seed.h)
// is the only entry point.

#include <openssl/types.h>

#include <array>
#include <string>
#include <string_view>

#include "database/pg/pg.h"
#include "seeder/encryption.h"
#include "util/error.h"

namespace murvale::seeder::internal {

inline constexpr std::string_view kPrimaryUsername = "testUser";
inline constexpr std::string_view kSecondaryUsername = "ATestUser2";

// The further test users, in the order they are created. The friend phase relies on this
// order: entries 0 to 5 get friend rows, 6 to 10 none.
inline constexpr std::array<std::string_view, 11> kUserNames = {
    "assuredcoot",  "quotesteeve",     "blueberriessiemens", "eliteexaggerate",
    "twotrice",     "moderagged",      "duleelderly",        "stringdetailed",
    "nodesanymore", "sacredpolitical", "pajamasenergy"};

// Everything the phases need, checked and parsed before the first write.
struct SeedContext {
  database::Conn& conn;
  EVP_PKEY* publicKey;         // every RSA encryption of the run goes to this key
  std::string publicKeyPem;    // stored unchanged as every seeded user's public key
  std::string userPassword;    // every seeded user's password, hashed at `bcryptCost`
  std::string userPrivateKey;  // stored unchanged as every seeded user's private-key text
  int bcryptCost;
};

// B64(RSA-OAEP of `plaintext` under the seeding public key); a fresh ciphertext on every call.
Result<std::string> RsaBase64(const SeedContext& ctx, std::string_view plaintext);
// B64 of the AES envelope of `plaintext` under `key`.
Result<std::string> AesBase64(const AesKey& key, std::string_view plaintext);

// Creates the primary and secondary users and then kUserNames in order, logging each; stops at
// the first failure (a taken username included).
Status SeedUsers(const SeedContext& ctx);
// Writes the ten friend rows between the primary user, the secondary user and kUserNames[0..5].
// Needs the users of SeedUsers.
Status SeedFriends(const SeedContext& ctx);
// Writes the test conversation between the primary and secondary users (header, two index
// entries, two member entries) and 101 messages in it, two rows each. Needs SeedUsers.
Status SeedMessages(const SeedContext& ctx);

}  // namespace murvale::seeder::internal
