/*
 * Builds one encrypted conversation between the two main test users and fills it with messages.
 * SeedMessages makes a single conversation key and two association keys, writes the header, then
 * each user's index entry and member entry, and last the messages. The header comes first because
 * its ID links the other entries to it. The association keys tie messages to members: the same
 * value goes encrypted into a member entry and in the clear into that user's message copies. Any
 * failure ends the phase at once.
 */
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "database/conversations.h"
#include "database/messages.h"
#include "database/users.h"
#include "models/records.h"
#include "seeder/seeders.h"
#include "util/base64.h"
#include "util/uuid.h"

namespace murvale::seeder::internal {
namespace {

// Counts messages, not rows: 101 messages stored twice give 202 rows.
constexpr int kMessageCount = 101;

// Sets no ID itself; the caller takes the ID from the returned record to link the index and member
// entries, so the record is returned only after the create call has succeeded.
Result<models::ConversationDetail> seedConversationDetail(const SeedContext& ctx,
                                                          const AesKey& key) {
  auto name = AesBase64(key, "Test Conversation");
  if (!name) return Forward(std::move(name));
  auto twoUser = AesBase64(key, "false");
  if (!twoUser) return Forward(std::move(twoUser));

  models::ConversationDetail detail;
  detail.Name = std::move(*name);
  detail.TwoUser = std::move(*twoUser);
  if (auto s = database::CreateConversationDetail(ctx.conn, detail, database::Mode::kUpsert); !s) {
    return Forward(std::move(s));
  }
  return detail;
}

// Both users' index entries say "true" for admin; the member entries are what tell them apart.
Result<models::UserConversation> seedUserConversation(const SeedContext& ctx,
                                                      const models::User& user,
                                                      const util::Uuid& threadID,
                                                      const AesKey& key) {
  // The index entry holds the conversation's ID only in encrypted form, so finding the
  // conversation from it takes the key sealed below. The member entry keeps the same ID in the
  // clear.
  auto detailId = AesBase64(key, threadID.ToString());
  if (!detailId) return Forward(std::move(detailId));
  auto admin = AesBase64(key, "true");
  if (!admin) return Forward(std::move(admin));
  // Both users' entries seal the same conversation key. Whoever holds the RSA private key recovers
  // it here and can then decrypt the header and the member entries too.
  auto sealedKey = RsaBase64(ctx, key.Key);
  if (!sealedKey) return Forward(std::move(sealedKey));

  models::UserConversation entry;
  entry.UserID = user.ID;
  entry.ConversationDetailID = std::move(*detailId);
  entry.Admin = std::move(*admin);
  entry.SymmetricKey = std::move(*sealedKey);
  if (auto s = database::CreateUserConversation(ctx.conn, entry, database::Mode::kUpsert); !s) {
    return Forward(std::move(s));
  }
  return entry;
}

Result<models::ConversationDetailUser> seedConversationDetailUser(
    const SeedContext& ctx, const models::User& user,
    const models::ConversationDetail& conversationDetail, const util::Uuid& associationKey,
    bool admin, const AesKey& key) {
  // The order here is a contract with the assignments below, which pick the results by index: 0 is
  // the user ID, 1 the name, 2 the admin flag, 3 the association key and 4 the public key. A new
  // value must be added in both places.
  const std::string plaintexts[] = {user.ID.ToString(), user.Username, admin ? "true" : "false",
                                    associationKey.ToString(), user.AsymmetricPublicKey};
  std::string sealed[std::size(plaintexts)];
  for (std::size_t i = 0; i < std::size(plaintexts); ++i) {
    auto b64 = AesBase64(key, plaintexts[i]);
    if (!b64) return Forward(std::move(b64));
    sealed[i] = std::move(*b64);
  }

  models::ConversationDetailUser member;
  member.ConversationDetailID = conversationDetail.ID;
  member.UserID = std::move(sealed[0]);
  member.Username = std::move(sealed[1]);
  member.Admin = std::move(sealed[2]);
  member.AssociationKey = std::move(sealed[3]);
  member.PublicKey = std::move(sealed[4]);
  if (auto s = database::CreateConversationDetailUser(ctx.conn, member, database::Mode::kUpsert);
      !s) {
    return Forward(std::move(s));
  }
  return member;
}

// One message, stored twice: once under each user's association key, each copy with its own
// payload row and its own RSA sealing of the same userKey.
Status seedMessage(const SeedContext& ctx, const models::User& primaryUser,
                   const models::User& secondaryUser, std::string_view primaryUserAssociationKey,
                   std::string_view secondaryUserAssociationKey, int i) {
  // Two keys form a chain: userKey, RSA-sealed in the message row, decrypts the payload's
  // SymmetricKey, which yields messageKey, and that decrypts the text and the sender ID. Both are
  // new for every message, so one message's keys open no other.
  auto userKey = GenerateAesKey();
  if (!userKey) return Forward(std::move(userKey));
  auto messageKey = GenerateAesKey();
  if (!messageKey) return Forward(std::move(messageKey));

  auto data = AesBase64(*messageKey, "Test Message");
  if (!data) return Forward(std::move(data));
  // The senders alternate, starting with the secondary user: i = 0 is secondary, i = 1 primary.
  // Over 0 to 100 that gives the secondary user 51 messages and the primary 50.
  const models::User& sender = i % 2 != 0 ? primaryUser : secondaryUser;
  auto senderId = AesBase64(*messageKey, sender.ID.ToString());
  if (!senderId) return Forward(std::move(senderId));
  // The clients seal the Base64 text of the message key, not its raw bytes.
  auto payloadKey = AesBase64(*userKey, util::EncodeBase64(messageKey->Key));
  if (!payloadKey) return Forward(std::move(payloadKey));

  models::MessageData payload;
  payload.Data = std::move(*data);
  payload.SenderID = std::move(*senderId);
  payload.SymmetricKey = std::move(*payloadKey);

  for (std::string_view associationKey : {primaryUserAssociationKey, secondaryUserAssociationKey}) {
    auto sealedKey = RsaBase64(ctx, userKey->Key);
    if (!sealedKey) return Forward(std::move(sealedKey));
    models::Message message;
    message.MessageData = payload;  // without an id, so each copy becomes a row of its own
    message.SymmetricKey = std::move(*sealedKey);
    message.AssociationKey = std::string(associationKey);
    if (auto s = database::CreateMessage(ctx.conn, message, database::Mode::kUpsert); !s) return s;
  }
  return {};
}

}  // namespace

Status SeedMessages(const SeedContext& ctx) {
  auto key = GenerateAesKey();
  if (!key) return Forward(std::move(key));
  auto detail = seedConversationDetail(ctx, *key);
  if (!detail) return Forward(std::move(detail));

  // These must exist before the member entries and be reused unchanged for the messages; a
  // different value in either place would leave a user's messages without a matching member.
  auto primaryAssociationKey = util::Uuid::NewV4();
  if (!primaryAssociationKey) return Forward(std::move(primaryAssociationKey));
  auto secondaryAssociationKey = util::Uuid::NewV4();
  if (!secondaryAssociationKey) return Forward(std::move(secondaryAssociationKey));

  auto primary = database::GetUserByUsername(ctx.conn, kPrimaryUsername);
  if (!primary) return Forward(std::move(primary));
  if (auto e = seedUserConversation(ctx, *primary, detail->ID, *key); !e) {
    return Forward(std::move(e));
  }
  auto secondary = database::GetUserByUsername(ctx.conn, kSecondaryUsername);
  if (!secondary) return Forward(std::move(secondary));
  if (auto e = seedUserConversation(ctx, *secondary, detail->ID, *key); !e) {
    return Forward(std::move(e));
  }

  if (auto m =
          seedConversationDetailUser(ctx, *primary, *detail, *primaryAssociationKey, true, *key);
      !m) {
    return Forward(std::move(m));
  }
  if (auto m = seedConversationDetailUser(ctx, *secondary, *detail, *secondaryAssociationKey, false,
                                          *key);
      !m) {
    return Forward(std::move(m));
  }

  // seedMessage takes views of these strings, so they are kept in named variables that outlive the
  // loop.
  const std::string primaryText = primaryAssociationKey->ToString();
  const std::string secondaryText = secondaryAssociationKey->ToString();
  for (int i = 0; i < kMessageCount; ++i) {
    if (auto s = seedMessage(ctx, *primary, *secondary, primaryText, secondaryText, i); !s) {
      return s;
    }
  }
  return {};
}

}  // namespace murvale::seeder::internal
