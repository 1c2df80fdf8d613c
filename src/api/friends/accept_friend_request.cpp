#include "api/auth/session.h"
#include "api/handlers.h"
#include "api/responses.h"
#include "database/stores.h"

namespace murvale::api::friends {

namespace {

// Marks the held row accepted and inserts the other user's row in one transaction, so that a
// failed accept leaves the request pending and no half friendship behind.
Status acceptAndInsert(database::Conn& conn, models::FriendRequest& held,
                       models::FriendRequest& added) {
  auto tx = database::Transaction::Begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto s = database::UpdateFriendRequest(conn, held, database::Mode::kClient); !s) return s;
  // A second reading of the clock, so the new row's time is never before the held row's.
  added.AcceptedAt = {util::Time::Now(), true};
  if (auto s = database::CreateFriendRequest(conn, added, database::Mode::kClient); !s) return s;
  return tx->Commit();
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
  held->AcceptedAt = {util::Time::Now(), true};

  models::FriendRequest added;
  if (!models::DecodeWholeBody(request.body, added)) return ErrorResponse(500, "Error");
  if (!acceptAndInsert(**conn, *held, added)) return ErrorResponse(500, "Error");
  return EmptyResponse(204);
}

}  // namespace murvale::api::friends
