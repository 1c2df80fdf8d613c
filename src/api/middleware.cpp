/*
 * Wraps handlers with request logging and with the session gate. The gate resolves the cookie to a
 * session, charges the request to that session's rate limit, and leaves the session in the
 * request's context for the handler.
 */
#include "api/middleware.h"

#include "api/auth/session.h"
#include "api/responses.h"
#include "app/log.h"

namespace murvale::api {

http::Handler loggingMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Request& request) {
    std::string line;
    // 40 covers the space, the 18 characters of the label and up to 20 for a 64-bit number.
    line.reserve(request.method.size() + request.target.size() + 40);
    line.append(request.method).append(" ").append(request.target);
    line.append(", Content Length: ").append(std::to_string(request.declaredLength));
    app::Log(line);
    return next(request);
  };
}

http::Middleware authenticationMiddleware(App& app) {
  return [&app](http::Handler next) -> http::Handler {
    return [&app, next = std::move(next)](http::Request& request) {
      auto session = auth::CheckCookie(app, request);
      if (!session) {
        // An outage must not look like a revoked session: clients log their user out on 401.
        return session.error().NamesNothing() ? ErrorResponse(401, "Forbidden")
                                              : ServiceUnavailable();
      }
      if (app.limits) {
        const auto& id = session->ID.bytes;
        // The key is a view of the id's raw bytes inside `session`, so it must be used before the
        // session is moved into the context.
        std::string_view key(reinterpret_cast<const char*>(id.data()), id.size());
        if (auto refused = app.limits->Take(RateLimits::Limit::kSession, key)) return *refused;
      }
      request.context = std::move(*session);
      return next(request);
    };
  };
}

}  // namespace murvale::api
