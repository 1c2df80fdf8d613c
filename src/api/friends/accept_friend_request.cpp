#include "api/auth/session.h"
#include "api/handlers.h"
#include "api/publish.h"
#include "api/responses.h"
#include "database/friend_requests.h"

namespace murvale::api::friends {

namespace {

// Marks the held row accepted and inserts the other user's row in one transaction, so that a
// failed accept leaves the request pending and no half friendship behind. Only the accept that
// moves the row from pending inserts; any other finds it accepted (kLostCondition).
Status acceptAndInsert(database::Conn& conn, const models::FriendRequest& held,
                       models::FriendRequest& added) {
  return database::InTransaction(conn, [&]() -> Status {
    if (auto s = database::AcceptPendingFriendRequest(conn, held.ID, held.AcceptedAt.Time); !s) {
      return s;
    }
    // A second reading of the clock, so the new row's time is never before the held row's.
    added.AcceptedAt = {util::Time::Now(), true};
    return database::CreateFriendRequest(conn, added, database::Mode::kClient);
  });
}

}  // namespace

http::Response AcceptFriendRequest(App& app, http::Request& request) {
  const models::Session& session = auth::CurrentSession(request);
  auto conn = app.pool.Acquire();
  if (!conn) return ServiceUnavailable();
  auto held = database::GetFriendRequestByID(**conn, request.Param("requestID"));
  if (!held && !held.error().NamesNothing()) return ServiceUnavailable();
  // Another user's row is answered like a missing one, so ids of others' requests are neither
  // usable nor confirmed.
  if (!held || held->UserID != session.UserID) return ErrorResponse(404, "Not Found");

  models::FriendRequest added;
  if (!models::DecodeWholeBody(request.body, added)) return ErrorResponse(500, "Error");
  // A request accepted already (by this accept sent twice, say) is a friendship already: the
  // answer is the same, and no second row is added.
  if (held->AcceptedAt.Valid) return EmptyResponse(204);
  held->AcceptedAt = {util::Time::Now(), true};
  if (auto s = acceptAndInsert(**conn, *held, added); !s) {
    return s.error().Is(Error::Kind::kLostCondition) ? EmptyResponse(204)
                                                     : ErrorResponse(500, "Error");
  }
  const models::FriendRequest* changed[] = {&*held, &added};
  PublishFriendRequests(app, changed);
  return EmptyResponse(204);
}

}  // namespace murvale::api::friends
