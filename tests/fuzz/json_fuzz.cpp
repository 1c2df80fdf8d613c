// JSON request bodies: the input is decoded, first-value and whole-body, into every record, every
// list of records and every request shape the handlers read. Whatever decodes must encode to
// strict JSON (valid UTF-8, any depth) that decodes again to the same encoding, and a body that
// decodes whole must decode to the same value when only its first value is read.

#include <boost/json/parse.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "models/json_form.h"
#include "models/records.h"

namespace murvale::fuzz {

// The handlers keep their request shapes private; these have the same members and field kinds
// (plain fields, a nested object, lists of records) so that every decoding path is reached.
struct Credentials {
  std::string Username;
  std::string Password;
};
struct ChangeMessageExpiry {
  std::string MessageExpiry;
};
struct ChangePassword {
  std::string OldPassword;
  std::string NewPassword;
  std::string NewPasswordConfirm;
  std::string PrivateKey;
};
struct ConversationBody {
  std::string ID;
  std::string Name;
  std::string TwoUser;
  std::vector<models::ConversationDetailUser> Users;
  std::vector<models::UserConversation> UserConversations;
};
struct MessageItem {
  models::MessageData Data;
  std::vector<models::Message> Messages;
};

}  // namespace murvale::fuzz

namespace murvale::models {

template <>
struct Describe<fuzz::Credentials> {
  using R = fuzz::Credentials;
  static constexpr std::string_view table = "";
  static constexpr auto fields = std::make_tuple(Col<R, std::string>{&R::Username, "", "username"},
                                                 Col<R, std::string>{&R::Password, "", "password"});
};

template <>
struct Describe<fuzz::ChangeMessageExpiry> {
  using R = fuzz::ChangeMessageExpiry;
  static constexpr std::string_view table = "";
  static constexpr auto fields =
      std::make_tuple(Col<R, std::string>{&R::MessageExpiry, "", "message_expiry"});
};

template <>
struct Describe<fuzz::ChangePassword> {
  using R = fuzz::ChangePassword;
  static constexpr std::string_view table = "";
  static constexpr auto fields =
      std::make_tuple(Col<R, std::string>{&R::OldPassword, "", "old_password"},
                      Col<R, std::string>{&R::NewPassword, "", "new_password"},
                      Col<R, std::string>{&R::NewPasswordConfirm, "", "new_password_confirm"},
                      Col<R, std::string>{&R::PrivateKey, "", "private_key"});
};

template <>
struct Describe<fuzz::ConversationBody> {
  using R = fuzz::ConversationBody;
  static constexpr std::string_view table = "";
  static constexpr auto fields = std::make_tuple(
      Col<R, std::string>{&R::ID, "", "id"}, Col<R, std::string>{&R::Name, "", "name"},
      Col<R, std::string>{&R::TwoUser, "", "two_user"},
      List<R, ConversationDetailUser>{&R::Users, "users"},
      List<R, UserConversation>{&R::UserConversations, "user_conversations"});
};

template <>
struct Describe<fuzz::MessageItem> {
  using R = fuzz::MessageItem;
  static constexpr std::string_view table = "";
  static constexpr auto fields = std::make_tuple(Obj<R, MessageData>{&R::Data, "message_data"},
                                                 List<R, Message>{&R::Messages, "message"});
};

}  // namespace murvale::models

namespace murvale::fuzz {
namespace {

// Encodes a decoded value and checks that the text is strict JSON and a fixed point of
// decoding and encoding again.
template <class T>
void CheckEncoding(const T& value) {
  std::string text = models::ToJson(value);
  boost::json::parse_options strict;
  strict.max_depth = static_cast<std::size_t>(-1);
  boost::system::error_code ec;
  boost::json::parse(text, ec, {}, strict);
  FUZZ_CHECK(!ec, text);
  T again{};
  auto status = models::DecodeWholeBody(text, again);
  FUZZ_CHECK(status.has_value(), text);
  FUZZ_CHECK(models::ToJson(again) == text, text);
}

template <class T>
void CheckShape(std::string_view body) {
  T first{};
  T whole{};
  const bool firstOk = models::DecodeFirstValue(body, first).has_value();
  const bool wholeOk = models::DecodeWholeBody(body, whole).has_value();
  if (firstOk) CheckEncoding(first);
  if (wholeOk) {
    FUZZ_CHECK(firstOk, body);
    FUZZ_CHECK(models::ToJson(first) == models::ToJson(whole), body);
  }
}

template <class T>
void CheckShapeAndList(std::string_view body) {
  CheckShape<T>(body);
  CheckShape<std::vector<T>>(body);
}

}  // namespace
}  // namespace murvale::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  std::string_view body = fuzz::AsText(data, size);
  fuzz::CheckShapeAndList<models::User>(body);
  fuzz::CheckShapeAndList<models::Session>(body);
  fuzz::CheckShapeAndList<models::Attachment>(body);
  fuzz::CheckShapeAndList<models::FriendRequest>(body);
  fuzz::CheckShapeAndList<models::ConversationDetail>(body);
  fuzz::CheckShapeAndList<models::ConversationDetailUser>(body);
  fuzz::CheckShapeAndList<models::UserConversation>(body);
  fuzz::CheckShapeAndList<models::MessageData>(body);
  fuzz::CheckShapeAndList<models::Message>(body);
  fuzz::CheckShape<fuzz::Credentials>(body);
  fuzz::CheckShape<fuzz::ChangeMessageExpiry>(body);
  fuzz::CheckShape<fuzz::ChangePassword>(body);
  fuzz::CheckShape<fuzz::ConversationBody>(body);
  fuzz::CheckShapeAndList<fuzz::MessageItem>(body);
  return 0;
}
