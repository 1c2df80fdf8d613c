#include "api/handlers.h"
#include "api/publish.h"
#include "api/responses.h"
#include "database/friend_requests.h"

namespace murvale::api::friends {

http::Response CreateFriendRequest(App& app, http::Request& request) {
  models::FriendRequest row;
  if (!models::DecodeWholeBody(request.body, row)) return ErrorResponse(500, "Error");
  // A request starts pending; only an accept records a time.
  row.AcceptedAt = {};
  auto conn = app.pool.Acquire();
  if (!conn || !database::CreateFriendRequest(**conn, row, database::Mode::kClient)) {
    return ErrorResponse(500, "Error");
  }
  const models::FriendRequest* created = &row;
  PublishFriendRequests(app, {&created, 1});
  return JsonResponse(200, row);
}

http::Response CreateFriendRequestQrCode(App& app, http::Request& request) {
  std::vector<models::FriendRequest> rows;
  if (!models::DecodeWholeBody(request.body, rows)) return ErrorResponse(500, "Error");
  // Scanning a code makes the friendship at once, so every row is stored as accepted.
  for (auto& row : rows) row.AcceptedAt = {util::Time::Now(), true};
  auto conn = app.pool.Acquire();
  // The store refuses an empty list, which answers 500 like any other failed insert.
  if (!conn || !database::CreateFriendRequests(**conn, rows, database::Mode::kClient)) {
    return ErrorResponse(500, "Error");
  }
  std::vector<const models::FriendRequest*> created;
  for (const auto& row : rows) created.push_back(&row);
  PublishFriendRequests(app, created);
  return EmptyResponse(200);
}

}  // namespace murvale::api::friends
