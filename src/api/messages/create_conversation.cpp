#include "api/handlers.h"
#include "api/responses.h"
#include "database/stores.h"

namespace murvale::api::messages {

namespace {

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

}  // namespace
}  // namespace murvale::api::messages

namespace murvale::models {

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

}  // namespace murvale::models

namespace murvale::api::messages {

http::Response CreateConversation(App& app, http::Request& request) {
  RawCreateConversationData body;
  if (!models::DecodeFirstValue(request.body, body)) return ErrorResponse(500, "Error");

  models::ConversationDetail detail;
  detail.ID = util::Uuid::Parse(body.ID).value_or(util::Uuid{});
  detail.Name = std::move(body.Name);
  detail.TwoUser = std::move(body.TwoUser);
  detail.Users = std::move(body.Users);

  auto conn = app.pool.Acquire();
  if (!conn) return ErrorResponse(500, "Error");
  // The header, its members and the index entries appear together or not at all: an empty
  // index list fails the insert and so leaves no header behind.
  auto tx = database::Transaction::Begin(**conn);
  if (!tx) return ErrorResponse(500, "Error");
  if (!database::CreateConversationDetail(**conn, detail, database::Mode::kClient) ||
      !database::CreateUserConversations(**conn, body.UserConversations, database::Mode::kClient) ||
      !tx->Commit()) {
    return ErrorResponse(500, "Error");
  }
  return EmptyResponse(204);
}

}  // namespace murvale::api::messages
