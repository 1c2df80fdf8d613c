/*
 * Answers with one page of the session user's friend requests as JSON, taking the page number from
 * the query string.
 */
#include "api/auth/session.h"
#include "api/handlers.h"
#include "api/page.h"
#include "api/responses.h"
#include "database/friend_requests.h"

namespace murvale::api::friends {

http::Response FriendRequestList(App& app, http::Request& request) {
  // Read before a connection is taken, so parsing the query holds none.
  std::int64_t page = ReadPage(request.rawQuery);
  const models::Session& session = auth::CurrentSession(request);
  auto conn = app.pool.Shared();
  if (!conn) return ErrorResponse(500, "Error");
  auto rows = database::GetFriendRequestsByUserID(**conn, session.UserID.ToString(), page);
  if (!rows) return ErrorResponse(500, "Error");
  return JsonResponse(200, *rows);
}

}  // namespace murvale::api::friends
