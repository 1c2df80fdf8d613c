#include "api/bodies.h"
#include "api/handlers.h"
#include "api/publish.h"
#include "api/responses.h"
#include "database/conversations.h"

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
  auto stored = database::InTransaction(**conn, [&]() -> Status {
    if (auto s = database::CreateConversationDetail(**conn, detail, database::Mode::kClient); !s) {
      return s;
    }
    return database::CreateUserConversations(**conn, body.UserConversations,
                                             database::Mode::kClient);
  });
  if (!stored) return ErrorResponse(500, "Error");
  PublishConversations(app, body.UserConversations);
  return EmptyResponse(204);
}

}  // namespace murvale::api::messages
