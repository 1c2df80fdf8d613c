#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "app/log.h"
#include "database/users.h"
#include "models/records.h"
#include "security/passwords.h"
#include "seeder/seeders.h"

namespace murvale::seeder::internal {
namespace {

Result<models::User> createUser(const SeedContext& ctx, std::string_view username) {
  // Each user gets a key of its own; only its RSA-sealed `Key` is kept, the IV is dropped.
  auto key = GenerateAesKey();
  if (!key) return Forward(std::move(key));
  auto hash = security::HashPassword(ctx.userPassword, ctx.bcryptCost);
  if (!hash) return Forward(std::move(hash));
  auto sealedKey = RsaBase64(ctx, key->Key);
  if (!sealedKey) return Forward(std::move(sealedKey));

  models::User user;
  user.Username = std::string(username);
  user.Password = std::move(*hash);
  user.AsymmetricPrivateKey = ctx.userPrivateKey;
  user.AsymmetricPublicKey = ctx.publicKeyPem;
  user.SymmetricKey = std::move(*sealedKey);
  if (auto s = database::CreateUser(ctx.conn, user, database::Mode::kUpsert); !s) {
    return Forward(std::move(s));
  }
  return user;
}

}  // namespace

Status SeedUsers(const SeedContext& ctx) {
  std::array<std::string_view, 2 + kUserNames.size()> all{};
  all[0] = kPrimaryUsername;
  all[1] = kSecondaryUsername;
  for (std::size_t i = 0; i < kUserNames.size(); ++i) all[2 + i] = kUserNames[i];

  // Hashing at the production cost takes a while per user, so the log shows the progress.
  for (std::size_t i = 0; i < all.size(); ++i) {
    app::Log("Seeding user " + std::string(all[i]) + " (" + std::to_string(i + 1) + "/" +
             std::to_string(all.size()) + ")");
    if (auto user = createUser(ctx, all[i]); !user) return Forward(std::move(user));
  }
  return {};
}

}  // namespace murvale::seeder::internal
