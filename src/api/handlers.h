#pragma once

// Every handler of the route table. Each answers in one of the forms of responses.h with the
// fixed statuses and texts of its route; none lets an error escape.

#include "api/app.h"
#include "http/message.h"

namespace murvale::api {

using HandlerFn = http::Response (*)(App&, http::Request&);

namespace auth {
http::Response Signup(App& app, http::Request& request);
http::Response Login(App& app, http::Request& request);
http::Response Logout(App& app, http::Request& request);
http::Response Check(App& app, http::Request& request);
// The caller's live sessions (GET), ending one of them (DELETE .../{id}), ending all but the
// caller's own (DELETE).
http::Response SessionList(App& app, http::Request& request);
http::Response EndSession(App& app, http::Request& request);
http::Response EndOtherSessions(App& app, http::Request& request);
http::Response ChangePassword(App& app, http::Request& request);
http::Response ChangeMessageExpiry(App& app, http::Request& request);
http::Response AddProfileImage(App& app, http::Request& request);
}  // namespace auth

// The events channel (a WebSocket) of the session's user.
http::Response EventStream(App& app, http::Request& request);

namespace users {
http::Response SearchUsers(App& app, http::Request& request);
}  // namespace users

namespace friends {
http::Response FriendRequestList(App& app, http::Request& request);
http::Response CreateFriendRequest(App& app, http::Request& request);
http::Response CreateFriendRequestQrCode(App& app, http::Request& request);
http::Response AcceptFriendRequest(App& app, http::Request& request);
http::Response RejectFriendRequest(App& app, http::Request& request);
}  // namespace friends

namespace messages {
http::Response ConversationList(App& app, http::Request& request);
http::Response ConversationDetailsList(App& app, http::Request& request);
http::Response CreateConversation(App& app, http::Request& request);
http::Response UpdateConversation(App& app, http::Request& request);
http::Response AddConversationImage(App& app, http::Request& request);
http::Response CreateMessage(App& app, http::Request& request);
http::Response Messages(App& app, http::Request& request);
}  // namespace messages

}  // namespace murvale::api
