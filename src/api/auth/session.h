#pragma once

#include "api/app.h"
#include "http/message.h"
#include "models/records.h"
#include "util/error.h"

namespace murvale::api::auth {

inline constexpr std::string_view kCookieName = "session_token";

// The request's session: its `session_token` cookie, the session row with its user. Errors that
// name nothing (NamesNothing()): no cookie (text never shown to clients), "Cookie not found"
// (no row, not a UUID) and "Cookie expired" (the row is deleted then, whatever that deletion's
// outcome). Any other error is the database failing to answer (a statement or the pool), which
// says nothing about the session.
Result<models::Session> CheckCookie(App& app, const http::Request& request);

// The current user, by CheckCookie, with its errors.
Result<models::User> CheckCookieCurrentUser(App& app, const http::Request& request);

// The Set-Cookie value for the session cookie, with HttpOnly and SameSite=Lax so that page
// scripts cannot read it and other sites cannot ride on it, and Secure when the cookie should
// only travel over https (SecureCookie). An empty value clears it.
std::string SessionCookie(std::string_view value, const util::Time& expires, bool secure);

// Whether the session cookie of an answer to `request` carries Secure, by COOKIE_SECURE: always
// (on), never (off), or when the request reached a trusted proxy over https (auto). A cookie
// marked Secure on a plain-http connection would never come back, so auto believes only what a
// trusted proxy says.
bool SecureCookie(const App& app, const http::Request& request);

// What a new session records of the login request that opens it: its user agent and client
// address, cut to printable text of bounded length.
models::SessionDetail SessionOpenedBy(const http::Request& request);

// The session the gate loaded for this request. Handlers behind the gate use this instead of a
// second look-up, so none runs for a session that vanished in between.
const models::Session& CurrentSession(const http::Request& request);

}  // namespace murvale::api::auth
