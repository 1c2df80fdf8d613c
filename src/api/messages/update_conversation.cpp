#include "api/handlers.h"
#include "api/responses.h"
#include "database/stores.h"

namespace murvale::api::messages {

namespace {

// The body of a conversation change. It has no `two_user`, so an update never changes it.
// `ID` is text: an id that is not a UUID names no header rather than failing the decoding.
struct rawUpdateConversationData {
  std::string ID;
  std::string Name;
  std::vector<models::ConversationDetailUser> Users;
  std::vector<models::UserConversation> UserConversations;
};

}  // namespace
}  // namespace murvale::api::messages

namespace murvale::models {

template <>
struct Describe<api::messages::rawUpdateConversationData> {
  using R = api::messages::rawUpdateConversationData;
  static constexpr std::string_view table = "";
  static constexpr auto fields = std::make_tuple(
      Col<R, std::string>{&R::ID, "", "id"}, Col<R, std::string>{&R::Name, "", "name"},
      List<R, ConversationDetailUser>{&R::Users, "users"},
      List<R, UserConversation>{&R::UserConversations, "user_conversations"});
};

}  // namespace murvale::models

namespace murvale::api::messages {

http::Response UpdateConversation(App& app, http::Request& request) {
  rawUpdateConversationData body;
  if (!models::DecodeFirstValue(request.body, body)) return ErrorResponse(500, "Error");

  // Empty fields are not written, so an empty name keeps the stored one; members the list
  // leaves out stay.
  models::ConversationDetail detail;
  detail.ID = util::Uuid::Parse(body.ID).value_or(util::Uuid{});
  detail.Name = std::move(body.Name);
  detail.Users = std::move(body.Users);

  auto conn = app.pool.Acquire();
  if (!conn) return ErrorResponse(500, "Error");
  auto tx = database::Transaction::Begin(**conn);
  if (!tx) return ErrorResponse(500, "Error");
  if (!database::UpdateConversationDetail(**conn, detail, database::Mode::kClient)) {
    return ErrorResponse(500, "Error");
  }
  if (!body.UserConversations.empty() &&
      !database::UpdateOrCreateUserConversations(**conn, body.UserConversations,
                                                 database::Mode::kClient)) {
    return ErrorResponse(500, "Error");
  }
  if (!tx->Commit()) return ErrorResponse(500, "Error");
  return EmptyResponse(204);
}

}  // namespace murvale::api::messages
