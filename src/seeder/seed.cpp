#include "seeder/seed.h"

#include <string>
#include <utility>

#include "app/log.h"
#include "seeder/encryption.h"
#include "seeder/keys.h"
#include "seeder/seeders.h"
#include "util/base64.h"

namespace murvale::seeder {

namespace internal {

Result<std::string> RsaBase64(const SeedContext& ctx, std::string_view plaintext) {
  auto sealed = EncryptWithPublicKey(plaintext, ctx.publicKey);
  if (!sealed) return Forward(std::move(sealed));
  return util::EncodeBase64(*sealed);
}

Result<std::string> AesBase64(const AesKey& key, std::string_view plaintext) {
  auto envelope = AesEncrypt(key, plaintext);
  if (!envelope) return Forward(std::move(envelope));
  return util::EncodeBase64(*envelope);
}

}  // namespace internal

Status Seed(database::Conn& conn, const app::Environment& env, int bcryptCost) {
  // Every setting is read and both keys parsed before the first write, so a bad configuration
  // leaves the database untouched.
  auto publicPem = app::RequireSetting(env, "SEED_PUBLIC_KEY");
  if (!publicPem) return Fail(std::move(publicPem.error()));
  auto privatePem = app::RequireSetting(env, "SEED_PRIVATE_KEY");
  if (!privatePem) return Fail(std::move(privatePem.error()));
  auto password = app::RequireSetting(env, "SEED_USER_PASSWORD");
  if (!password) return Fail(std::move(password.error()));
  auto userPrivateKey = app::RequireSetting(env, "SEED_USER_PRIVATE_KEY");
  if (!userPrivateKey) return Fail(std::move(userPrivateKey.error()));

  auto publicKey = GetPubKey(*publicPem);
  if (!publicKey) return Fail(std::move(publicKey.error()));
  // Only checked: nothing the run writes needs the private key, but a pair whose private half
  // is unusable would make every seeded value unreadable.
  auto privateKey = GetPrivKey(*privatePem);
  if (!privateKey) return Fail(std::move(privateKey.error()));

  const internal::SeedContext ctx{conn,
                                  publicKey->get(),
                                  std::move(*publicPem),
                                  std::move(*password),
                                  std::move(*userPrivateKey),
                                  bcryptCost};

  app::Log("Seeding users...");
  if (auto s = internal::SeedUsers(ctx); !s) return s;
  app::Log("Seeding friend connections...");
  if (auto s = internal::SeedFriends(ctx); !s) return s;
  app::Log("Seeding messages...");
  return internal::SeedMessages(ctx);
}

}  // namespace murvale::seeder
