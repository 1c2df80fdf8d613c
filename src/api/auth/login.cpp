#include <algorithm>

#include "api/auth/session.h"
#include "api/bodies.h"
#include "api/handlers.h"
#include "api/responses.h"
#include "database/sessions.h"
#include "database/users.h"
#include "security/passwords.h"

namespace murvale::api::auth {

namespace {

struct loginResponse {
  std::string UserID;
  std::string Username;
  std::string AsymmetricPublicKey;
  std::string AsymmetricPrivateKey;
  std::string SymmetricKey;
  std::string MessageExpiryDefault;
  std::string ImageLink;
};

constexpr std::int64_t kSessionSeconds = 12 * 60 * 60;

}  // namespace
}  // namespace murvale::api::auth

namespace murvale::models {

template <>
struct Describe<api::auth::loginResponse> {
  using R = api::auth::loginResponse;
  static constexpr auto fields = std::make_tuple(
      Col<R, std::string>{&R::UserID, "", "user_id"},
      Col<R, std::string>{&R::Username, "", "username"},
      Col<R, std::string>{&R::AsymmetricPublicKey, "", "asymmetric_public_key"},
      Col<R, std::string>{&R::AsymmetricPrivateKey, "", "asymmetric_private_key"},
      Col<R, std::string>{&R::SymmetricKey, "", "symmetric_key"},
      Col<R, std::string>{&R::MessageExpiryDefault, "", "message_expiry_default"},
      Col<R, std::string>{&R::ImageLink, "", "image_link"});
};

}  // namespace murvale::models

namespace murvale::api::auth {

http::Response Login(App& app, http::Request& request) {
  // Counted before anything else, a body that does not decode included: each try costs the
  // server, and a password guesser must not get more of them by spreading them over names.
  const std::string client = ClientKey(request, app.trustedProxies);
  security::HashQueue::Turn turn;
  if (app.limits) {
    if (auto refused = app.limits->Take(RateLimits::Limit::kLoginAddress, client, &turn)) {
      return *refused;
    }
    // An address that has been failing waits behind those that have not, however slowly it
    // fails: a flood of guesses from many addresses each within its limit then cannot keep a
    // real user out of the hashing queue.
    turn.used = std::max(turn.used, app.limits->FailedLogins(client));
  }
  credentials body;
  if (!models::DecodeFirstValue(request.body, body)) return ErrorResponse(401, "Unauthorized");
  if (app.limits) {
    if (auto refused = app.limits->Take(RateLimits::Limit::kLoginUser, body.Username)) {
      return *refused;
    }
  }
  // No database connection is held while bcrypt runs: a burst of logins would otherwise take
  // the whole pool for a second each and stall every other request.
  Result<models::User> user = Fail("no connection");
  {
    auto conn = app.pool.Shared();
    if (!conn) return ServiceUnavailable();
    user = database::GetUserByUsername(**conn, body.Username);
  }
  // An outage is not a wrong password: a client that took it for one would give up the login.
  if (!user && !user.error().NamesNothing()) return ServiceUnavailable();
  // A name that no user has costs the same hash as a wrong password, so timing does not tell
  // which names exist.
  auto matches =
      security::CheckPasswordHash(body.Password, user ? user->Password : app.absentUserHash, turn);
  if (!matches) return BusyHashing();
  if (!user || !*matches) {
    if (app.limits) app.limits->CountFailedLogin(client);
    return ErrorResponse(401, "Unauthorized");
  }

  models::Session session;
  session.UserID = user->ID;
  session.Expiry = util::Time::Now().AddSeconds(kSessionSeconds);
  auto conn = app.pool.Acquire();
  if (!conn) return ServiceUnavailable();
  auto cookie = database::CreateSession(**conn, session, SessionOpenedBy(request));
  if (!cookie) {
    // A locked user (murvale-admin user lock) is answered like a wrong password, and only
    // after the hash, so the lock tells a guesser nothing.
    return cookie.error().NamesNothing() ? ErrorResponse(401, "Unauthorized")
                                         : ServiceUnavailable();
  }

  loginResponse answer{user->ID.ToString(),
                       user->Username,
                       user->AsymmetricPublicKey,
                       user->AsymmetricPrivateKey,
                       user->SymmetricKey,
                       std::string(models::String(user->MessageExpiryDefault)),
                       user->AttachmentID ? user->Attachment.FilePath : std::string()};
  http::Response response = JsonResponse(200, answer);
  response.Add("Set-Cookie", SessionCookie(*cookie, session.Expiry, SecureCookie(app, request)));
  return response;
}

}  // namespace murvale::api::auth
