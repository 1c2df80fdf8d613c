/*
 * Rejects a friend request by loading the row its id parameter names and deleting it, answering
 * 204.
 */
#include "api/handlers.h"
#include "api/responses.h"
#include "database/friend_requests.h"

namespace murvale::api::friends {

http::Response RejectFriendRequest(App& app, http::Request& request) {
  auto conn = app.pool.Acquire();
  if (!conn) return ErrorResponse(500, "Error");
  auto row = database::GetFriendRequestByID(**conn, request.Param("requestID"));
  // A missing row and a failed deletion both answer 500.
  if (!row || !database::DeleteFriendRequest(**conn, *row)) return ErrorResponse(500, "Error");
  return EmptyResponse(204);
}

}  // namespace murvale::api::friends
