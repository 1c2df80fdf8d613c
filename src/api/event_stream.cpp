#include "api/auth/session.h"
#include "api/handlers.h"
#include "api/responses.h"
#include "events/socket.h"

namespace murvale::api {

http::Response EventStream(App& app, http::Request& request) {
  // A server with the channel turned off answers as the router does for a path it does not
  // serve.
  if (app.events == nullptr) return ErrorResponse(404, "404 page not found");
  return events::Accept(*app.events, request, auth::CurrentSession(request).UserID.ToString());
}

}  // namespace murvale::api
