#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "database/stores.h"
#include "models/records.h"
#include "seeder/seeders.h"
#include "util/base64.h"
#include "util/uuid.h"

namespace murvale::seeder::internal {
namespace {

constexpr int kMessageCount = 101;

Result<models::ConversationDetail> seedConversationDetail(const SeedContext& ctx,
                                                          const AesKey& key) {
  auto name = AesBase64(key, "Test Conversation");
  if (!name) return std::unexpected(std::move(name.error()));
  auto twoUser = AesBase64(key, "false");
  if (!twoUser) return std::unexpected(std::move(twoUser.error()));

  models::ConversationDetail detail;
  detail.Name = std::move(*name);
  detail.TwoUser = std::move(*twoUser);
  if (auto s = database::CreateConversationDetail(ctx.conn, detail, database::Mode::kUpsert); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return detail;
}

// Both users' index entries say "true" for admin; the member entries are what tell them apart.
Result<models::UserConversation> seedUserConversation(const SeedContext& ctx,
                                                      const models::User& user,
                                                      const util::Uuid& threadID,
                                                      const AesKey& key) {
  auto detailId = AesBase64(key, threadID.ToString());
  if (!detailId) return std::unexpected(std::move(detailId.error()));
  auto admin = AesBase64(key, "true");
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto sealedKey = RsaBase64(ctx, key.Key);
  if (!sealedKey) return std::unexpected(std::move(sealedKey.error()));

  models::UserConversation entry;
  entry.UserID = user.ID;
  entry.ConversationDetailID = std::move(*detailId);
  entry.Admin = std::move(*admin);
  entry.SymmetricKey = std::move(*sealedKey);
  if (auto s = database::CreateUserConversation(ctx.conn, entry, database::Mode::kUpsert); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return entry;
}

Result<models::ConversationDetailUser> seedConversationDetailUser(
    const SeedContext& ctx, const models::User& user,
    const models::ConversationDetail& conversationDetail, const util::Uuid& associationKey,
    bool admin, const AesKey& key) {
  const std::string plaintexts[] = {user.ID.ToString(), user.Username, admin ? "true" : "false",
                                    associationKey.ToString(), user.AsymmetricPublicKey};
  std::string sealed[std::size(plaintexts)];
  for (std::size_t i = 0; i < std::size(plaintexts); ++i) {
    auto b64 = AesBase64(key, plaintexts[i]);
    if (!b64) return std::unexpected(std::move(b64.error()));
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
    return std::unexpected(std::move(s.error()));
  }
  return member;
}

// One message, stored twice: once under each user's association key, each copy with its own
// payload row and its own RSA sealing of the same userKey.
Status seedMessage(const SeedContext& ctx, const models::User& primaryUser,
                   const models::User& secondaryUser, std::string_view primaryUserAssociationKey,
                   std::string_view secondaryUserAssociationKey, int i) {
  auto userKey = GenerateAesKey();
  if (!userKey) return std::unexpected(std::move(userKey.error()));
  auto messageKey = GenerateAesKey();
  if (!messageKey) return std::unexpected(std::move(messageKey.error()));

  auto data = AesBase64(*messageKey, "Test Message");
  if (!data) return std::unexpected(std::move(data.error()));
  const models::User& sender = i % 2 != 0 ? primaryUser : secondaryUser;
  auto senderId = AesBase64(*messageKey, sender.ID.ToString());
  if (!senderId) return std::unexpected(std::move(senderId.error()));
  // The clients seal the Base64 text of the message key, not its raw bytes.
  auto payloadKey = AesBase64(*userKey, util::EncodeBase64(messageKey->Key));
  if (!payloadKey) return std::unexpected(std::move(payloadKey.error()));

  models::MessageData payload;
  payload.Data = std::move(*data);
  payload.SenderID = std::move(*senderId);
  payload.SymmetricKey = std::move(*payloadKey);

  for (std::string_view associationKey : {primaryUserAssociationKey, secondaryUserAssociationKey}) {
    auto sealedKey = RsaBase64(ctx, userKey->Key);
    if (!sealedKey) return std::unexpected(std::move(sealedKey.error()));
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
  if (!key) return std::unexpected(std::move(key.error()));
  auto detail = seedConversationDetail(ctx, *key);
  if (!detail) return std::unexpected(std::move(detail.error()));

  auto primaryAssociationKey = util::Uuid::NewV4();
  if (!primaryAssociationKey) return std::unexpected(std::move(primaryAssociationKey.error()));
  auto secondaryAssociationKey = util::Uuid::NewV4();
  if (!secondaryAssociationKey) return std::unexpected(std::move(secondaryAssociationKey.error()));

  auto primary = database::GetUserByUsername(ctx.conn, kPrimaryUsername);
  if (!primary) return std::unexpected(std::move(primary.error()));
  if (auto e = seedUserConversation(ctx, *primary, detail->ID, *key); !e) {
    return std::unexpected(std::move(e.error()));
  }
  auto secondary = database::GetUserByUsername(ctx.conn, kSecondaryUsername);
  if (!secondary) return std::unexpected(std::move(secondary.error()));
  if (auto e = seedUserConversation(ctx, *secondary, detail->ID, *key); !e) {
    return std::unexpected(std::move(e.error()));
  }

  if (auto m =
          seedConversationDetailUser(ctx, *primary, *detail, *primaryAssociationKey, true, *key);
      !m) {
    return std::unexpected(std::move(m.error()));
  }
  if (auto m = seedConversationDetailUser(ctx, *secondary, *detail, *secondaryAssociationKey, false,
                                          *key);
      !m) {
    return std::unexpected(std::move(m.error()));
  }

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
