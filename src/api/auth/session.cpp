/*
 * Turns the session cookie into a session row, and a token into a Set-Cookie value. CheckCookie
 * reads the cookie, parses it, looks up the row and tests its expiry, in that order, and
 * CheckCookieCurrentUser keeps just the user of that result. CurrentSession does no look-up: it
 * reads the session already stored in the request's context.
 */
#include "api/auth/session.h"

#include <any>

#include "database/sessions.h"
#include "http/cookies.h"
#include "http/dates.h"
#include "util/uuid.h"

namespace murvale::api::auth {

Result<models::Session> CheckCookie(App& app, const http::Request& request) {
  auto cookie = http::CookieValue(request, kCookieName);
  if (!cookie) return Fail(Error::NotFound("http: named cookie not present"));
  // A value that is not a session id names no session, whatever the database's state.
  if (!util::Uuid::Parse(*cookie)) return Fail(Error::NotFound("Cookie not found"));
  auto conn = app.pool.Shared();
  if (!conn) return Forward(conn);
  auto session = database::GetSessionByID(**conn, *cookie);
  if (!session) {
    // A missing row becomes the same error as a malformed id, while a database failure passes
    // through unchanged, so callers can tell the two apart.
    if (session.error().NamesNothing()) return Fail(Error::NotFound("Cookie not found"));
    return Forward(session);
  }
  if (session->IsExpired()) {
    (void)database::DeleteSession(**conn, *session);
    return Fail(Error::NotFound("Cookie expired"));
  }
  return session;
}

Result<models::User> CheckCookieCurrentUser(App& app, const http::Request& request) {
  auto session = CheckCookie(app, request);
  if (!session) return Forward(session);
  return std::move(session->User);
}

std::string SessionCookie(std::string_view value, const util::Time& expires, bool secure) {
  std::string out(kCookieName);
  out.append("=").append(value).append("; Expires=").append(http::HttpDate(expires.seconds));
  out.append("; HttpOnly; SameSite=Lax");
  if (secure) out.append("; Secure");
  return out;
}

bool SecureCookie(const App& app, const http::Request& request) {
  switch (app.cookieSecure) {
    case app::CookieSecure::kOn:
      return true;
    case app::CookieSecure::kOff:
      return false;
    case app::CookieSecure::kAuto:
      break;
  }
  return http::ForwardedOverHttps(request, app.trustedProxies);
}

const models::Session& CurrentSession(const http::Request& request) {
  // Returned when the context holds no session; being static, it keeps the returned reference
  // valid after the call.
  static const models::Session kNone;
  const auto* session = std::any_cast<models::Session>(&request.context);
  return session ? *session : kNone;
}

}  // namespace murvale::api::auth
