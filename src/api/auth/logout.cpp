/*
 * Ends the session named by the request's cookie, answering 401 without a cookie and otherwise 200
 * with a clearing cookie, even when the deletion failed and was just logged.
 */
#include "api/auth/session.h"
#include "api/handlers.h"
#include "api/publish.h"
#include "api/responses.h"
#include "app/log.h"
#include "database/sessions.h"
#include "http/cookies.h"

namespace murvale::api::auth {

http::Response Logout(App& app, http::Request& request) {
  auto cookie = http::CookieValue(request, kCookieName);
  if (!cookie) return EmptyResponse(401);
  auto conn = app.pool.Acquire();
  if (!conn || !database::DeleteSessionByID(**conn, *cookie)) {
    app::Log("Could not delete session cookie");
  } else if (auto id = util::Uuid::Parse(*cookie)) {
    // The row id derived from the cookie is published, so the cookie's usable value stays out of
    // the event.
    const util::Uuid ended = database::SessionRowId(*id);
    PublishSessionsEnded(app, {&ended, 1});
  }
  http::Response response = EmptyResponse(200);
  response.Add("Set-Cookie", SessionCookie("", util::Time::Now(), SecureCookie(app, request)));
  return response;
}

http::Response Check(App&, http::Request&) { return EmptyResponse(200); }

}  // namespace murvale::api::auth
