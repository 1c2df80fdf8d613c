/*
 * Applies a client's changes to a conversation header and its members and, in the same
 * transaction, updates or creates the index entries sent with them. Publishing waits until the
 * commit has succeeded, so subscribers hear nothing of a write that rolled back.
 */
#include "api/bodies.h"
#include "api/handlers.h"
#include "api/publish.h"
#include "api/responses.h"
#include "database/conversations.h"

namespace murvale::api::messages {

http::Response UpdateConversation(App& app, http::Request& request) {
  rawUpdateConversationData body;
  if (!models::DecodeFirstValue(request.body, body)) return ErrorResponse(500, "Error");

  // Empty fields are not written, so an empty name keeps the stored one; members the list
  // leaves out stay.
  models::ConversationDetail detail;
  // An id that does not parse is not refused here: it goes on to the update as the nil id.
  detail.ID = util::Uuid::Parse(body.ID).value_or(util::Uuid{});
  detail.Name = std::move(body.Name);
  detail.Users = std::move(body.Users);

  auto conn = app.pool.Acquire();
  if (!conn) return ErrorResponse(500, "Error");
  auto stored = database::InTransaction(**conn, [&]() -> Status {
    if (auto s = database::UpdateConversationDetail(**conn, detail, database::Mode::kClient); !s) {
      return s;
    }
    // Entries are optional in an update: returning success here commits the header change alone.
    if (body.UserConversations.empty()) return {};
    return database::UpdateOrCreateUserConversations(**conn, body.UserConversations,
                                                     database::Mode::kClient);
  });
  if (!stored) return ErrorResponse(500, "Error");
  PublishConversations(app, body.UserConversations);
  return EmptyResponse(204);
}

}  // namespace murvale::api::messages
