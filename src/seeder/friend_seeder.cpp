/*
 * Fills the friend lists of the test users, with each friend's details encrypted. SeedFriends
 * looks up users that must already exist and calls seedFriend once per row, first for the two main
 * users and then for six further names. Every row gets a fresh AES key, which encrypts the public
 * key and is itself stored RSA-sealed.
 */
#include <cstddef>
#include <string>
#include <utility>

#include "database/friend_requests.h"
#include "database/users.h"
#include "models/records.h"
#include "seeder/seeders.h"
#include "util/time.h"

namespace murvale::seeder::internal {
namespace {

// One row in the friend list of `userRequestTo`, naming `userRequestFrom`.
Status seedFriend(const SeedContext& ctx, const models::User& userRequestTo,
                  const models::User& userRequestFrom, bool accepted) {
  auto symKey = GenerateAesKey();
  if (!symKey) return Forward(std::move(symKey));
  auto publicKey = AesBase64(*symKey, ctx.publicKeyPem);
  if (!publicKey) return Forward(std::move(publicKey));
  // The sealing differs on every call, so two rows for the same friend cannot be matched by
  // comparing their FriendID text.
  auto friendId = RsaBase64(ctx, userRequestFrom.ID.ToString());
  if (!friendId) return Forward(std::move(friendId));
  auto friendUsername = RsaBase64(ctx, userRequestFrom.Username);
  if (!friendUsername) return Forward(std::move(friendUsername));
  auto sealedKey = RsaBase64(ctx, symKey->Key);
  if (!sealedKey) return Forward(std::move(sealedKey));

  models::FriendRequest request;
  request.UserID = userRequestTo.ID;
  request.FriendID = std::move(*friendId);
  request.FriendUsername = std::move(*friendUsername);
  request.FriendPublicAsymmetricKey = std::move(*publicKey);
  request.SymmetricKey = std::move(*sealedKey);
  if (accepted) request.AcceptedAt = models::NullTime{util::Time::Now(), true};
  return database::CreateFriendRequest(ctx.conn, request, database::Mode::kInsertIfAbsent);
}

}  // namespace

Status SeedFriends(const SeedContext& ctx) {
  auto primary = database::GetUserByUsername(ctx.conn, kPrimaryUsername);
  if (!primary) return Forward(std::move(primary));
  auto secondary = database::GetUserByUsername(ctx.conn, kSecondaryUsername);
  if (!secondary) return Forward(std::move(secondary));

  // The list's owner comes first and the friend named in it second, so a mutual friendship takes
  // two calls.
  if (auto s = seedFriend(ctx, *primary, *secondary, true); !s) return s;
  if (auto s = seedFriend(ctx, *secondary, *primary, true); !s) return s;

  // The first four names stay pending requests to the primary user; from the fifth on they are
  // accepted friendships, one row in each user's list.
  bool accepted = false;
  // Indexes 0 to 3 give one row each, 4 and 5 give two; with the two rows above that is 2 + 4 + 4
  // = 10.
  for (std::size_t i = 0; i < 6; ++i) {
    auto other = database::GetUserByUsername(ctx.conn, kUserNames[i]);
    if (!other) return Forward(std::move(other));
    if (i > 3) accepted = true;
    if (auto s = seedFriend(ctx, *primary, *other, accepted); !s) return s;
    if (accepted) {
      if (auto s = seedFriend(ctx, *other, *primary, accepted); !s) return s;
    }
  }
  return {};
}

}  // namespace murvale::seeder::internal
