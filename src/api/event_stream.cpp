/*
 * Hands the request to the events channel with the session's user, session id and client address,
 * and a lifetime that runs to the session's expiry.
 */
#include <algorithm>
#include <chrono>

#include "api/auth/session.h"
#include "api/handlers.h"
#include "api/responses.h"
#include "events/socket.h"
#include "http/forwarded.h"

namespace murvale::api {

http::Response EventStream(App& app, http::Request& request) {
  // Registered only while the channel is on (app.events set).
  const models::Session& session = auth::CurrentSession(request);
  const util::Time now = util::Time::Now();
  // Time left: an expiry at 2 s + 100 ns seen at 1 s + 300 ns gives 1'000'000'000 - 200 =
  // 999'999'800. A past expiry goes negative and is raised to zero below.
  const std::int64_t nanos =
      (session.Expiry.seconds - now.seconds) * 1'000'000'000 + (session.Expiry.nanos - now.nanos);
  events::Caller caller{.who = {.user = session.UserID.ToString(),
                                .session = session.ID.ToString(),
                                .address = http::ClientAddress(request, app.trustedProxies)},
                        .lifetime = std::chrono::nanoseconds(std::max<std::int64_t>(nanos, 0))};
  return events::Accept(*app.events, request, caller);
}

}  // namespace murvale::api
