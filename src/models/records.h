#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/fields.h"
#include "models/message_expiry.h"
#include "util/error.h"
#include "util/time.h"
#include "util/uuid.h"

namespace murvale::models {

using util::Time;
using util::Uuid;

// An uploaded file: a profile image, a conversation image or a message attachment.
struct Attachment {
  Uuid ID;
  std::string FilePath;  // the stored file name; never read from or written to JSON
  std::string Mimetype;
  std::string Extension;
  std::string Data;       // Base64 file content, on upload only
  std::string ImageLink;  // filled by handlers before output
};

// An account as both a row and a JSON object. ConfirmPassword exists in JSON only, so it is empty
// in a user loaded from the table.
struct User {
  Uuid ID;
  std::string Username;
  std::string Password;  // a bcrypt hash once stored
  std::string ConfirmPassword;
  std::string AsymmetricPrivateKey;
  std::string AsymmetricPublicKey;
  std::string SymmetricKey;
  // When empty this is JSON null, yet Attachment below is still written as an object with its
  // default values.
  std::optional<Uuid> AttachmentID;
  // The type is qualified because the member has the same name; unqualified, the name would change
  // its meaning inside the struct, which C++ does not allow.
  models::Attachment Attachment;
  // Starts as kUnset and not as kDefaultMessageExpiry, so that BeforeCreate can tell a value that
  // was never set from a chosen one.
  models::MessageExpiry MessageExpiryDefault = models::MessageExpiry::kUnset;
};

struct Session {
  Uuid ID;
  Uuid UserID;
  models::User User;
  Time Expiry;

  // True when the expiry lies strictly before the current instant.
  bool IsExpired() const;
};

// What the server keeps of a session beyond its row, so that a user can tell their sessions
// apart: when and from where it was opened. In a table of its own, keyed by the session's id
// and deleted with the session.
struct SessionDetail {
  Uuid ID;  // the session's row id
  // Reached through ID itself, which is both primary key and foreign key. ID must be set to the
  // session's id before BeforeCreate runs, or a nil one is replaced by a new id that matches no
  // session.
  models::Session Session;
  Time CreatedAt;
  std::string UserAgent;
  std::string ClientAddress;
};

// What the server keeps of a user beyond its row, for the operators: when it signed up, when it
// last logged in and whether it is locked (logins refused). In a table of its own, keyed by the
// user's id and deleted with the user; a user from before these were kept has no row, or times
// that are not valid.
struct UserDetail {
  Uuid ID;  // the user's id
  models::User User;
  NullTime SignedUpAt;
  NullTime LastLoginAt;
  NullTime LockedAt;
};

// An operator's invitation (murvale-admin user invite): with SIGNUP=invite, a sign-up under
// Username is accepted once, before Expiry, and uses the invitation up.
struct Invitation {
  Uuid ID;
  std::string Username;
  Time CreatedAt;
  Time Expiry;
};

// One row per schema version and release that migrated the database: which version of the
// schema, when, and the build that did it (util::BuildVersion).
struct SchemaVersion {
  Uuid ID;
  std::string Version;
  Time MigratedAt;
  std::string Release;
};

// A file of the database's attachment store (ATTACHMENTS_STORE=postgres), named as the
// attachment rows name it; its bytes are its chunks.
struct StoredFile {
  Uuid ID;
  std::string Name;
  std::int64_t Size = 0;
  std::int64_t ChunkSize = 0;  // bytes of every chunk but the last, which holds the rest
  Time ModifiedAt;
};

// The Seq-th ChunkSize bytes of a stored file, counted from 0, so that a range reads only the
// chunks it covers. Deleted with the file.
struct FileChunk {
  Uuid ID;
  Uuid FileID;
  StoredFile File;
  std::int64_t Seq = 0;
  Bytes Data;
};

// One row per user and friend; the row belongs to UserID.
struct FriendRequest {
  Uuid ID;
  Uuid UserID;
  models::User User;
  // Text and not a Uuid, so it is not checked as an id when read from JSON, and no foreign key
  // ties it to a user.
  std::string FriendID;
  std::string FriendUsername;
  std::string FriendImagePath;
  std::string FriendPublicAsymmetricKey;
  std::string SymmetricKey;
  // With Valid false there is no acceptance time. JSON still gets the object with both members,
  // where an empty std::optional would give null.
  NullTime AcceptedAt;
  Time CreatedAt;
};

// The content that messages point to. It has a row of its own, so it needs its own id before a
// Message can refer to it.
struct MessageData {
  Uuid ID;
  std::string Data;
  std::optional<Uuid> AttachmentID;
  models::Attachment Attachment;
  std::string SenderID;
  std::string SymmetricKey;
};

// Refers to its content through MessageDataID. That column is not unique, so several messages may
// share one MessageData row, each with its own SymmetricKey and AssociationKey.
struct Message {
  Uuid ID;
  Uuid MessageDataID;
  models::MessageData MessageData;
  std::string SymmetricKey;
  std::string AssociationKey;
  // The client's text, kept even when it is no valid time. Reading JSON fills only this member, so
  // Expiry has to be derived from it in a separate step, as ParseExpiryText does for a text.
  std::string ExpiryRaw;
  std::optional<Time> Expiry;
  Time CreatedAt;
};

// Declared ahead because the header and its members contain each other. A std::vector may name an
// incomplete element type, but the type must be complete before the vector's members are used.
struct ConversationDetailUser;

// The shared header of a conversation.
struct ConversationDetail {
  Uuid ID;
  std::string Name;
  std::optional<std::vector<ConversationDetailUser>> Users;
  // Text and not a bool, like Admin in the structs below: a JSON true or false is refused when the
  // record is read.
  std::string TwoUser;
  std::optional<Uuid> AttachmentID;
  models::Attachment Attachment;
};

// One member entry of a conversation.
struct ConversationDetailUser {
  Uuid ID;
  Uuid ConversationDetailID;
  // Held by value, which works because ConversationDetail is complete by now. Its own Users is
  // unset by default, and that ends the nesting: it is written as null instead of listing the
  // members again.
  models::ConversationDetail ConversationDetail;
  std::string UserID;
  std::string Username;
  std::string Admin;
  std::string AssociationKey;
  std::string PublicKey;
};

// One user's index entry for a conversation.
struct UserConversation {
  Uuid ID;
  Uuid UserID;
  models::User User;
  std::string ConversationDetailID;  // the clients' encrypted conversation id, not a key
  std::string Admin;
  std::string SymmetricKey;
  Time CreatedAt;
};

// Having `fields` is also what selects the record overloads of ReadValue and WriteValue, so an
// Attachment nested in another record is read and written as an object.
template <>
struct Describe<Attachment> {
  using R = Attachment;
  static constexpr std::string_view table = "attachments";
  // The empty column names keep Data and ImageLink out of ForEachColumn. The empty JSON name makes
  // ReadRecord and WriteRecord pass over FilePath, so a request body cannot set it.
  static constexpr auto fields = std::make_tuple(
      Col<R, Uuid>{&R::ID, "id", "id", kPrimaryKey},
      Col<R, std::string>{&R::FilePath, "file_path", "", kNotNull},
      Col<R, std::string>{&R::Mimetype, "mimetype", "mimetype", kNotNull},
      Col<R, std::string>{&R::Extension, "extension", "extension", kNotNull},
      Col<R, std::string>{&R::Data, "", "data"},
      Col<R, std::string>{&R::ImageLink, "", "image_link"});
};

template <>
struct Describe<User> {
  using R = User;
  static constexpr std::string_view table = "users";
  // The default of message_expiry_default is SQL text, so the single quotes belong to it. It must
  // name the same value as kDefaultMessageExpiry, or rows completed by BeforeCreate and rows that
  // take the column default would differ.
  static constexpr auto fields = std::make_tuple(
      Col<R, Uuid>{&R::ID, "id", "id", kPrimaryKey},
      Col<R, std::string>{&R::Username, "username", "username", kNotNull | kUnique},
      Col<R, std::string>{&R::Password, "password", "password", kNotNull},
      Col<R, std::string>{&R::ConfirmPassword, "", "confirm_password"},
      Col<R, std::string>{&R::AsymmetricPrivateKey, "asymmetric_private_key",
                          "asymmetric_private_key", kNotNull},
      Col<R, std::string>{&R::AsymmetricPublicKey, "asymmetric_public_key",
                          "asymmetric_public_key", kNotNull},
      Col<R, std::string>{&R::SymmetricKey, "symmetric_key", "symmetric_key", kNotNull},
      Col<R, std::optional<Uuid>>{&R::AttachmentID, "attachment_id", "attachment_id"},
      Ref<R, Attachment, std::optional<Uuid>>{&R::Attachment, &R::AttachmentID, "attachment",
                                              "fk_users_attachment"},
      Col<R, MessageExpiry>{&R::MessageExpiryDefault, "message_expiry_default", "", kPlain,
                            "'no_expiry'"});
};

template <>
struct Describe<Session> {
  using R = Session;
  static constexpr std::string_view table = "sessions";
  // Except for id, the JSON names here are capitalised, and output carries them exactly so.
  // Reading tries an exact match first and then one that ignores case, so "userid" also fills
  // UserID.
  static constexpr auto fields = std::make_tuple(
      Col<R, Uuid>{&R::ID, "id", "id", kPrimaryKey},
      Col<R, Uuid>{&R::UserID, "user_id", "UserID", kNotNull},
      Ref<R, User, Uuid>{&R::User, &R::UserID, "User", "fk_sessions_user"},
      Col<R, Time>{&R::Expiry, "expiry", "Expiry"});
};

template <>
struct Describe<SessionDetail> {
  using R = SessionDetail;
  static constexpr std::string_view table = "session_details";
  // The session is left out of JSON by its empty name. This is the one relation in these
  // descriptions that cascades, so deleting a session's row takes its detail along.
  static constexpr auto fields = std::make_tuple(
      Col<R, Uuid>{&R::ID, "id", "id", kPrimaryKey},
      Ref<R, Session, Uuid>{&R::Session, &R::ID, "", "fk_session_details_session", true},
      Col<R, Time>{&R::CreatedAt, "created_at", "created_at", kNotNull},
      Col<R, std::string>{&R::UserAgent, "user_agent", "user_agent", kNotNull},
      Col<R, std::string>{&R::ClientAddress, "client_address", "client_address", kNotNull});
};

template <>
struct Describe<UserDetail> {
  using R = UserDetail;
  static constexpr std::string_view table = "user_details";
  static constexpr auto fields =
      std::make_tuple(Col<R, Uuid>{&R::ID, "id", "", kPrimaryKey},
                      Ref<R, User, Uuid>{&R::User, &R::ID, "", "fk_user_details_user", true},
                      Col<R, NullTime>{&R::SignedUpAt, "created_at", ""},
                      Col<R, NullTime>{&R::LastLoginAt, "last_login_at", ""},
                      Col<R, NullTime>{&R::LockedAt, "locked_at", ""});
};

template <>
struct Describe<Invitation> {
  using R = Invitation;
  static constexpr std::string_view table = "invitations";
  static constexpr auto fields =
      std::make_tuple(Col<R, Uuid>{&R::ID, "id", "", kPrimaryKey},
                      Col<R, std::string>{&R::Username, "username", "", kNotNull | kUnique},
                      Col<R, Time>{&R::CreatedAt, "created_at", "", kNotNull},
                      Col<R, Time>{&R::Expiry, "expiry", "", kNotNull});
};

template <>
struct Describe<StoredFile> {
  using R = StoredFile;
  static constexpr std::string_view table = "attachment_files";
  static constexpr auto fields =
      std::make_tuple(Col<R, Uuid>{&R::ID, "id", "", kPrimaryKey},
                      Col<R, std::string>{&R::Name, "name", "", kNotNull | kUnique},
                      Col<R, std::int64_t>{&R::Size, "size", "", kNotNull},
                      Col<R, std::int64_t>{&R::ChunkSize, "chunk_size", "", kNotNull},
                      Col<R, Time>{&R::ModifiedAt, "modified_at", "", kNotNull});
};

template <>
struct Describe<FileChunk> {
  using R = FileChunk;
  static constexpr std::string_view table = "attachment_chunks";
  static constexpr auto fields = std::make_tuple(
      Col<R, Uuid>{&R::ID, "id", "", kPrimaryKey},
      Col<R, Uuid>{&R::FileID, "file_id", "", kNotNull},
      Ref<R, StoredFile, Uuid>{&R::File, &R::FileID, "", "fk_attachment_chunks_file", true},
      Col<R, std::int64_t>{&R::Seq, "seq", "", kNotNull},
      Col<R, Bytes>{&R::Data, "data", "", kNotNull});
};

template <>
struct Describe<SchemaVersion> {
  using R = SchemaVersion;
  static constexpr std::string_view table = "schema_versions";
  static constexpr auto fields =
      std::make_tuple(Col<R, Uuid>{&R::ID, "id", "", kPrimaryKey},
                      Col<R, std::string>{&R::Version, "version", "", kNotNull},
                      Col<R, Time>{&R::MigratedAt, "migrated_at", "", kNotNull},
                      Col<R, std::string>{&R::Release, "release", "", kNotNull});
};

template <>
struct Describe<FriendRequest> {
  using R = FriendRequest;
  static constexpr std::string_view table = "friend_requests";
  // FriendPublicAsymmetricKey is the one column here whose JSON name differs from its column name,
  // so a change to either string must not be copied to the other.
  static constexpr auto fields = std::make_tuple(
      Col<R, Uuid>{&R::ID, "id", "id", kPrimaryKey},
      Col<R, Uuid>{&R::UserID, "user_id", "user_id", kNotNull},
      Ref<R, User, Uuid>{&R::User, &R::UserID, "user", "fk_friend_requests_user"},
      Col<R, std::string>{&R::FriendID, "friend_id", "friend_id", kNotNull},
      Col<R, std::string>{&R::FriendUsername, "friend_username", "friend_username"},
      Col<R, std::string>{&R::FriendImagePath, "friend_image_path", "friend_image_path"},
      Col<R, std::string>{&R::FriendPublicAsymmetricKey, "friend_public_asymmetric_key",
                          "asymmetric_public_key"},
      Col<R, std::string>{&R::SymmetricKey, "symmetric_key", "symmetric_key", kNotNull},
      Col<R, NullTime>{&R::AcceptedAt, "accepted_at", "accepted_at"},
      Col<R, Time>{&R::CreatedAt, "created_at", "created_at", kNotNull});
};

template <>
struct Describe<MessageData> {
  using R = MessageData;
  static constexpr std::string_view table = "message_data";
  // Neither data nor attachment_id is marked kNotNull, so a row may hold a text, an attachment,
  // both or neither.
  static constexpr auto fields = std::make_tuple(
      Col<R, Uuid>{&R::ID, "id", "id", kPrimaryKey},
      Col<R, std::string>{&R::Data, "data", "data"},
      Col<R, std::optional<Uuid>>{&R::AttachmentID, "attachment_id", "attachment_id"},
      Ref<R, Attachment, std::optional<Uuid>>{&R::Attachment, &R::AttachmentID, "attachment",
                                              "fk_message_data_attachment"},
      Col<R, std::string>{&R::SenderID, "sender_id", "sender_id", kNotNull},
      Col<R, std::string>{&R::SymmetricKey, "symmetric_key", "symmetric_key", kNotNull});
};

template <>
struct Describe<Message> {
  using R = Message;
  static constexpr std::string_view table = "messages";
  // The name "expiry" means two things here: in JSON it is the text in ExpiryRaw, in the table it
  // is the parsed time. A body with "expiry": "2030-01-02T3:04:05Z" fills ExpiryRaw, bound for
  // expiry_raw, and leaves Expiry empty.
  static constexpr auto fields = std::make_tuple(
      Col<R, Uuid>{&R::ID, "id", "id", kPrimaryKey},
      Col<R, Uuid>{&R::MessageDataID, "message_data_id", "message_data_id"},
      Ref<R, MessageData, Uuid>{&R::MessageData, &R::MessageDataID, "message_data",
                                "fk_messages_message_data"},
      Col<R, std::string>{&R::SymmetricKey, "symmetric_key", "symmetric_key", kNotNull},
      Col<R, std::string>{&R::AssociationKey, "association_key", "association_key", kNotNull},
      Col<R, std::string>{&R::ExpiryRaw, "expiry_raw", "expiry"},
      Col<R, std::optional<Time>>{&R::Expiry, "expiry", ""},
      Col<R, Time>{&R::CreatedAt, "created_at", "created_at", kNotNull});
};

// Has to follow both structs, because the Owns entry takes the address of a member of
// ConversationDetailUser.
template <>
struct Describe<ConversationDetail> {
  using R = ConversationDetail;
  static constexpr std::string_view table = "conversation_details";
  // Users is no column: ForEachColumn passes over all but Col entries, and the link is stored in
  // the members' conversation_detail_id.
  static constexpr auto fields = std::make_tuple(
      Col<R, Uuid>{&R::ID, "id", "id", kPrimaryKey},
      Col<R, std::string>{&R::Name, "name", "name", kNotNull},
      Owns<R, ConversationDetailUser>{&R::Users, &ConversationDetailUser::ConversationDetailID,
                                      "users", "fk_conversation_details_users"},
      Col<R, std::string>{&R::TwoUser, "two_user", "two_user", kNotNull},
      Col<R, std::optional<Uuid>>{&R::AttachmentID, "attachment_id", "attachment_id"},
      Ref<R, Attachment, std::optional<Uuid>>{&R::Attachment, &R::AttachmentID, "attachment",
                                              "fk_conversation_details_attachment"});
};

template <>
struct Describe<ConversationDetailUser> {
  using R = ConversationDetailUser;
  static constexpr std::string_view table = "conversation_detail_users";
  static constexpr auto fields = std::make_tuple(
      Col<R, Uuid>{&R::ID, "id", "id", kPrimaryKey},
      Col<R, Uuid>{&R::ConversationDetailID, "conversation_detail_id", "conversation_detail_id",
                   kNotNull},
      // The foreign key of this link is declared by the header's member list.
      Ref<R, ConversationDetail, Uuid>{&R::ConversationDetail, &R::ConversationDetailID,
                                       "conversation", ""},
      Col<R, std::string>{&R::UserID, "user_id", "user_id", kNotNull},
      Col<R, std::string>{&R::Username, "username", "username", kNotNull},
      Col<R, std::string>{&R::Admin, "admin", "admin", kNotNull},
      Col<R, std::string>{&R::AssociationKey, "association_key", "association_key", kNotNull},
      Col<R, std::string>{&R::PublicKey, "public_key", "public_key", kNotNull});
};

template <>
struct Describe<UserConversation> {
  using R = UserConversation;
  static constexpr std::string_view table = "user_conversations";
  // ConversationDetailID has no Ref beside it, so the database does not tie these entries to a
  // conversation_details row.
  static constexpr auto fields = std::make_tuple(
      Col<R, Uuid>{&R::ID, "id", "id", kPrimaryKey},
      Col<R, Uuid>{&R::UserID, "user_id", "user_id", kNotNull},
      Ref<R, User, Uuid>{&R::User, &R::UserID, "user", "fk_user_conversations_user"},
      Col<R, std::string>{&R::ConversationDetailID, "conversation_detail_id",
                          "conversation_detail_id", kNotNull},
      Col<R, std::string>{&R::Admin, "admin", "admin", kNotNull},
      Col<R, std::string>{&R::SymmetricKey, "symmetric_key", "symmetric_key", kNotNull},
      Col<R, Time>{&R::CreatedAt, "created_at", "created_at", kNotNull});
};

// The records handed to schema migration, in this order.
using AllRecords =
    std::tuple<Session, Attachment, User, FriendRequest, MessageData, Message, ConversationDetail,
               ConversationDetailUser, UserConversation, SessionDetail, UserDetail, Invitation,
               SchemaVersion, StoredFile, FileChunk>;

// Gives the record a new version-4 id when its id is all-zero, and a creation time and default
// expiry where the record has them and they are unset.
template <class R>
Status BeforeCreate(R& record) {
  // An id that is already set is kept, so a caller can choose it beforehand and use it in other
  // records.
  if (record.ID.IsNil()) {
    auto id = Uuid::NewV4();
    // Leaves before anything was changed, so the record is as it was when no id could be made.
    if (!id) return Forward(id);
    record.ID = *id;
  }
  // Decided at compile time for each record type. With a plain if, types without the member, such
  // as Session and Attachment, would not compile.
  if constexpr (requires { record.CreatedAt; }) {
    if (record.CreatedAt.IsZero()) record.CreatedAt = Time::Now();
  }
  // Of the records above only User has this member.
  if constexpr (requires { record.MessageExpiryDefault; }) {
    // Set here because a column default applies only when an insert leaves the column out.
    if (record.MessageExpiryDefault == MessageExpiry::kUnset) {
      record.MessageExpiryDefault = kDefaultMessageExpiry;
    }
  }
  // Nested records are not visited. A new Attachment inside a User, for example, needs its own
  // call, and its id must then be copied to AttachmentID.
  return {};
}

}  // namespace murvale::models
