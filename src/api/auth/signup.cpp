#include "api/handlers.h"
#include "api/responses.h"
#include "database/user_details.h"
#include "database/users.h"
#include "security/passwords.h"

namespace murvale::api::auth {

http::Response Signup(App& app, http::Request& request) {
  if (!app.signupOpen) return ErrorResponse(403, "Forbidden");
  security::HashQueue::Turn turn;
  if (app.limits) {
    if (auto refused = app.limits->Take(RateLimits::Limit::kSignupAddress,
                                        ClientKey(request, app.trustedProxies), &turn)) {
      return *refused;
    }
  }
  models::User user;
  if (!models::DecodeFirstValue(request.body, user)) return ErrorResponse(422, "Invalid Data");
  // The message expiry default never comes from a body; the store gives it "no_expiry".
  user.MessageExpiryDefault = models::MessageExpiry::kUnset;
  if (user.Username.empty() || user.Password.empty() || user.ConfirmPassword.empty() ||
      user.AsymmetricPrivateKey.empty() || user.AsymmetricPublicKey.empty() ||
      user.SymmetricKey.empty() || user.Password != user.ConfirmPassword) {
    return ErrorResponse(422, "Invalid Data");
  }
  {
    auto conn = app.pool.Acquire();
    if (!conn || !database::CheckUniqueUsername(**conn, user.Username)) {
      return ErrorResponse(422, "Invalid Data");
    }
    // Checked before the hash, so an uninvited name costs no hashing time.
    if (app.signupByInvitation && !database::HasInvitation(**conn, user.Username)) {
      return ErrorResponse(403, "Forbidden");
    }
  }
  // Hashed without holding a database connection, which other requests need meanwhile.
  auto hash = security::HashPassword(user.Password, app.bcryptCost, turn);
  if (!hash) {
    return hash.error().Is(Error::Kind::kOverloaded) ? BusyHashing() : ErrorResponse(500, "Error");
  }
  user.Password = std::move(*hash);
  user.ConfirmPassword.clear();
  auto conn = app.pool.Acquire();
  if (!conn) return ErrorResponse(500, "Error");
  if (auto s = database::CreateUser(**conn, user, database::Mode::kClient, app.signupByInvitation);
      !s) {
    // The invitation was used up meanwhile by a sign-up of the same name.
    if (s.error().IsNotFound()) return ErrorResponse(403, "Forbidden");
    // A concurrent sign-up may have taken the name during the hash: that loser is answered
    // like a sign-up that found the name taken. Any other refusal (an id in use) stays a
    // failed insert.
    if (s.error().Is(Error::Kind::kUniqueViolation) &&
        !database::CheckUniqueUsername(**conn, user.Username)) {
      return ErrorResponse(422, "Invalid Data");
    }
    return ErrorResponse(500, "Error");
  }
  return EmptyResponse(204);
}

}  // namespace murvale::api::auth
