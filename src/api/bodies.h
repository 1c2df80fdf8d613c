#pragma once

// The request bodies the handlers decode that are not records themselves, each with its one
// description. Header-only and built on the records alone, so the fuzz targets decode exactly
// these shapes.

#include <string>
#include <vector>

#include "models/fields.h"
#include "models/records.h"

namespace murvale::api::auth {

struct credentials {
  std::string Username;
  std::string Password;
};

struct rawChangeMessageExpiry {
  std::string MessageExpiry;
};

struct rawChangePassword {
  std::string OldPassword;
  std::string NewPassword;
  std::string NewPasswordConfirm;
  std::string PrivateKey;
};

}  // namespace murvale::api::auth

namespace murvale::api::messages {

// The body of a new conversation: its header, the header's member entries and the members'
// index entries. `ID` is text so that an id that is not a UUID lets the store pick a fresh one
// instead of failing the decoding.
struct RawCreateConversationData {
  std::string ID;
  std::string Name;
  std::string TwoUser;
  std::vector<models::ConversationDetailUser> Users;
  std::vector<models::UserConversation> UserConversations;
};

// The body of a conversation change. It has no `two_user`, so an update never changes it.
// `ID` is text: an id that is not a UUID names no header rather than failing the decoding.
struct rawUpdateConversationData {
  std::string ID;
  std::string Name;
  std::vector<models::ConversationDetailUser> Users;
  std::vector<models::UserConversation> UserConversations;
};

// One item of the message body: a payload and its message rows, one per reader.
struct rawMessageData {
  models::MessageData Payload;
  std::vector<models::Message> Messages;
};

}  // namespace murvale::api::messages

namespace murvale::models {

template <>
struct Describe<api::auth::credentials> {
  using R = api::auth::credentials;
  static constexpr std::string_view table = "";
  static constexpr auto fields = std::make_tuple(Col<R, std::string>{&R::Username, "", "username"},
                                                 Col<R, std::string>{&R::Password, "", "password"});
};

template <>
struct Describe<api::auth::rawChangeMessageExpiry> {
  using R = api::auth::rawChangeMessageExpiry;
  static constexpr std::string_view table = "";
  static constexpr auto fields =
      std::make_tuple(Col<R, std::string>{&R::MessageExpiry, "", "message_expiry"});
};

template <>
struct Describe<api::auth::rawChangePassword> {
  using R = api::auth::rawChangePassword;
  static constexpr std::string_view table = "";
  static constexpr auto fields =
      std::make_tuple(Col<R, std::string>{&R::OldPassword, "", "old_password"},
                      Col<R, std::string>{&R::NewPassword, "", "new_password"},
                      Col<R, std::string>{&R::NewPasswordConfirm, "", "new_password_confirm"},
                      Col<R, std::string>{&R::PrivateKey, "", "private_key"});
};

template <>
struct Describe<api::messages::RawCreateConversationData> {
  using R = api::messages::RawCreateConversationData;
  static constexpr std::string_view table = "";
  static constexpr auto fields = std::make_tuple(
      Col<R, std::string>{&R::ID, "", "id"}, Col<R, std::string>{&R::Name, "", "name"},
      Col<R, std::string>{&R::TwoUser, "", "two_user"},
      List<R, ConversationDetailUser>{&R::Users, "users"},
      List<R, UserConversation>{&R::UserConversations, "user_conversations"});
};

template <>
struct Describe<api::messages::rawUpdateConversationData> {
  using R = api::messages::rawUpdateConversationData;
  static constexpr std::string_view table = "";
  static constexpr auto fields = std::make_tuple(
      Col<R, std::string>{&R::ID, "", "id"}, Col<R, std::string>{&R::Name, "", "name"},
      List<R, ConversationDetailUser>{&R::Users, "users"},
      List<R, UserConversation>{&R::UserConversations, "user_conversations"});
};

template <>
struct Describe<api::messages::rawMessageData> {
  using R = api::messages::rawMessageData;
  static constexpr std::string_view table = "";
  static constexpr auto fields = std::make_tuple(Obj<R, MessageData>{&R::Payload, "message_data"},
                                                 List<R, Message>{&R::Messages, "message"});
};

}  // namespace murvale::models
