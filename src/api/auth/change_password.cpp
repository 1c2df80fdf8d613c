#include <vector>

#include "api/auth/session.h"
#include "api/bodies.h"
#include "api/handlers.h"
#include "api/publish.h"
#include "api/responses.h"
#include "database/sessions.h"
#include "database/users.h"
#include "security/passwords.h"

namespace murvale::api::auth {

http::Response ChangePassword(App& app, http::Request& request) {
  const models::Session& session = CurrentSession(request);
  rawChangePassword body;
  if (!models::DecodeWholeBody(request.body, body)) return ErrorResponse(500, "Error");
  if (!security::CheckPasswordHash(body.OldPassword, session.User.Password)) {
    return ErrorResponse(403, "Invalid Current Password");
  }
  if (body.NewPassword != body.NewPasswordConfirm) {
    return ErrorResponse(422, "Invalid New Password");
  }
  auto hash = security::HashPassword(body.NewPassword, app.bcryptCost);
  if (!hash) return ErrorResponse(500, "Error");

  // Only the changed columns are set: the update writes non-empty fields, so a setting changed
  // by another request meanwhile is not overwritten with the gate's copy, and an empty private
  // key keeps the stored one.
  models::User changes;
  changes.Password = std::move(*hash);
  changes.AsymmetricPrivateKey = std::move(body.PrivateKey);
  auto conn = app.pool.Acquire();
  if (!conn) return ErrorResponse(500, "Error");
  // Written only over the hash that was checked: when another change of password won the
  // race, the old password given here is no longer the current one. A password is changed
  // because it may have leaked: every other session of the user ends with it, in the same
  // transaction, and only the one that changed it stays.
  std::vector<util::Uuid> ended;
  auto s = database::InTransaction(**conn, [&]() -> Status {
    if (auto u = database::UpdateUserIfPassword(**conn, session.UserID.ToString(),
                                                session.User.Password, changes);
        !u) {
      return u;
    }
    auto others = database::DeleteOtherSessionsOfUser(**conn, session.UserID, session.ID);
    if (!others) return Forward(others);
    ended = std::move(*others);
    return {};
  });
  if (!s) {
    return s.error().Is(Error::Kind::kLostCondition)
               ? ErrorResponse(403, "Invalid Current Password")
               : ErrorResponse(500, "Error");
  }
  PublishSessionsEnded(app, ended);
  return EmptyResponse(204);
}

}  // namespace murvale::api::auth
