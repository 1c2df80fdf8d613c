#include "api/auth/session.h"
#include "api/bodies.h"
#include "api/handlers.h"
#include "api/responses.h"
#include "database/users.h"

namespace murvale::api::auth {

http::Response ChangeMessageExpiry(App& app, http::Request& request) {
  const models::Session& session = CurrentSession(request);
  rawChangeMessageExpiry body;
  if (!models::DecodeWholeBody(request.body, body)) return ErrorResponse(500, "Error");
  // Exact match only: the clients compare these texts as they are.
  std::optional<models::MessageExpiry> expiry = models::ParseMessageExpiry(body.MessageExpiry);
  if (!expiry) return ErrorResponse(422, "Error");

  // UpdateUser writes only non-empty fields, so setting this one alone leaves the user's other
  // columns untouched.
  models::User changes;
  changes.MessageExpiryDefault = *expiry;
  auto conn = app.pool.Acquire();
  if (!conn || !database::UpdateUser(**conn, session.UserID.ToString(), changes)) {
    return ErrorResponse(500, "Error");
  }
  return EmptyResponse(204);
}

}  // namespace murvale::api::auth
