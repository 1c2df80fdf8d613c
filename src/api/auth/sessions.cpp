#include "database/sessions.h"

#include <string>

#include "api/auth/session.h"
#include "api/handlers.h"
#include "api/publish.h"
#include "api/responses.h"

namespace murvale::api::auth {

namespace {

// One entry of the list of a user's sessions. `id` is the session's row id, which is derived
// from the cookie but cannot be turned back into it, so the list hands out no usable token.
struct SessionEntry {
  std::string ID;
  util::Time CreatedAt;
  util::Time Expiry;
  std::string UserAgent;
  std::string ClientAddress;
  bool Current = false;
};

// Header text kept for showing to the user later: printable ASCII only (the column takes
// UTF-8 text and no NUL byte), and not more than a screen line's worth.
constexpr std::size_t kMaxUserAgent = 256;
std::string Printable(std::string_view text, std::size_t most) {
  std::string out;
  for (char c : text.substr(0, most)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  return out;
}

}  // namespace
}  // namespace murvale::api::auth

namespace murvale::models {

template <>
struct Describe<api::auth::SessionEntry> {
  using R = api::auth::SessionEntry;
  static constexpr auto fields = std::make_tuple(
      Col<R, std::string>{&R::ID, "", "id"}, Col<R, util::Time>{&R::CreatedAt, "", "created_at"},
      Col<R, util::Time>{&R::Expiry, "", "expiry"},
      Col<R, std::string>{&R::UserAgent, "", "user_agent"},
      Col<R, std::string>{&R::ClientAddress, "", "client_address"},
      Col<R, bool>{&R::Current, "", "current"});
};

}  // namespace murvale::models

namespace murvale::api::auth {

models::SessionDetail SessionOpenedBy(const http::Request& request) {
  models::SessionDetail detail;
  detail.UserAgent = Printable(request.HeaderValue("User-Agent").value_or(""), kMaxUserAgent);
  detail.ClientAddress = Printable(request.peer, kMaxUserAgent);
  return detail;
}

http::Response SessionList(App& app, http::Request& request) {
  const models::Session& current = CurrentSession(request);
  auto conn = app.pool.Shared();
  if (!conn) return ServiceUnavailable();
  auto sessions = database::GetLiveSessionsOfUser(**conn, current.UserID);
  if (!sessions) return ServiceUnavailable();
  std::vector<SessionEntry> entries;
  entries.reserve(sessions->size());
  for (database::SessionListing& s : *sessions) {
    entries.push_back({s.session.ID.ToString(), s.detail.CreatedAt, s.session.Expiry,
                       std::move(s.detail.UserAgent), std::move(s.detail.ClientAddress),
                       s.session.ID == current.ID});
  }
  return JsonResponse(200, entries);
}

http::Response EndSession(App& app, http::Request& request) {
  const models::Session& current = CurrentSession(request);
  // Another user's session answers as one that does not exist, so ids cannot be probed.
  auto id = util::Uuid::Parse(request.Param("id"));
  if (!id) return ErrorResponse(404, "Not Found");
  auto conn = app.pool.Acquire();
  if (!conn) return ServiceUnavailable();
  if (auto s = database::DeleteSessionOfUser(**conn, current.UserID, *id); !s) {
    return s.error().IsNotFound() ? ErrorResponse(404, "Not Found") : ServiceUnavailable();
  }
  PublishSessionsEnded(app, {&*id, 1});
  http::Response response = EmptyResponse(204);
  // Ending the session this request came with is a logout: the browser forgets the cookie too.
  if (*id == current.ID)
    response.Add("Set-Cookie", SessionCookie("", util::Time::Now(), SecureCookie(app, request)));
  return response;
}

http::Response EndOtherSessions(App& app, http::Request& request) {
  const models::Session& current = CurrentSession(request);
  auto conn = app.pool.Acquire();
  if (!conn) return ServiceUnavailable();
  auto ended = database::DeleteOtherSessionsOfUser(**conn, current.UserID, current.ID);
  if (!ended) return ServiceUnavailable();
  PublishSessionsEnded(app, *ended);
  return EmptyResponse(204);
}

}  // namespace murvale::api::auth
