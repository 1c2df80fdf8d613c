#include "api/routes.h"

#include <vector>

#include "api/handlers.h"
#include "api/middleware.h"
#include "app/log.h"
#include "http/static_files.h"

namespace murvale::api {

void InitAPIEndpoints(http::Router& router, App& app) {
  app::Log("Initializing API routes...");
  auto bind = [&app](HandlerFn fn) -> http::Handler {
    return [&app, fn](http::Request& request) { return fn(app, request); };
  };

  auto& api = router.Group("/api/v1/");
  // Routes open to anyone always need their body, so it is read before the request is logged:
  // the log shows a request line only once the body was accepted.
  // REQUEST_LOG=off leaves the request line out; nothing else about a request changes.
  auto logged = [&app](std::vector<http::Middleware> before, std::vector<http::Middleware> after) {
    if (app.requestLog) before.push_back(loggingMiddleware);
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  auto& open = api.Group("/", logged({http::ReadingBody}, {}));
  open.Handle("POST", "/signup", bind(auth::Signup));
  open.Handle("POST", "/login", bind(auth::Login));
  open.Handle("GET", "/logout", bind(auth::Logout));

  // Behind the session gate the body is read only once the gate let the request through, so a
  // client without a session cannot make the server hold a body.
  auto& gated = api.Group("/auth/", logged({}, {authenticationMiddleware(app)}));
  gated.Handle("GET", "/check", bind(auth::Check));
  gated.Handle("POST", "/change_password", bind(auth::ChangePassword));
  gated.Handle("POST", "/message_expiry", bind(auth::ChangeMessageExpiry));
  gated.Handle("POST", "/image", bind(auth::AddProfileImage));
  gated.Handle("GET", "/sessions", bind(auth::SessionList));
  gated.Handle("DELETE", "/sessions", bind(auth::EndOtherSessions));
  gated.Handle("DELETE", "/sessions/{id}", bind(auth::EndSession));
  gated.Handle("GET", "/users", bind(users::SearchUsers));
  gated.Handle("GET", "/friend_requests", bind(friends::FriendRequestList));
  gated.Handle("POST", "/friend_request", bind(friends::CreateFriendRequest));
  // Before the {requestID} route, so that this path never reaches the accept handler.
  gated.Handle("POST", "/friend_request/qr_code", bind(friends::CreateFriendRequestQrCode));
  gated.Handle("POST", "/friend_request/{requestID}", bind(friends::AcceptFriendRequest));
  gated.Handle("DELETE", "/friend_request/{requestID}", bind(friends::RejectFriendRequest));
  gated.Handle("GET", "/conversations", bind(messages::ConversationList));
  gated.Handle("GET", "/conversation_details", bind(messages::ConversationDetailsList));
  gated.Handle("POST", "/conversations", bind(messages::CreateConversation));
  gated.Handle("PUT", "/conversations", bind(messages::UpdateConversation));
  gated.Handle("POST", "/conversations/{detailID}/image", bind(messages::AddConversationImage));
  gated.Handle("POST", "/message", bind(messages::CreateMessage));
  gated.Handle("GET", "/messages/{associationKey}", bind(messages::Messages));
  // With EVENTS=off the channel is a path like any the server does not serve: 404 for
  // everyone, before any gate.
  if (app.events != nullptr) gated.Handle("GET", "/events", bind(EventStream));

  router.HandlePrefix("/files/", http::StaticFiles("/files/", app.attachments.Files(app.pool)));
}

}  // namespace murvale::api
