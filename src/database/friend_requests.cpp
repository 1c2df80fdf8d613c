/*
 * Reads, creates, updates, accepts and deletes friend requests. A read by id also loads the user
 * the request refers to, while the paged list returns the bare rows. Writes run inside
 * InTransaction; accepting is a conditional update, so the database and not an earlier read
 * decides whether the request was still pending.
 */
#include "database/friend_requests.h"

namespace murvale::database {

using models::FriendRequest;
using models::User;

Result<FriendRequest> GetFriendRequestByID(Conn& conn, std::string_view id) {
  static const std::string sql = "SELECT " + SelectList<FriendRequest>() +
                                 " FROM friend_requests WHERE id = $1 ORDER BY "
                                 "friend_requests.id LIMIT 1";
  Params p;
  p.Add(std::string(id));
  auto rows = conn.ReadFirst(sql, p);
  if (!rows) return Forward(rows);
  FriendRequest request;
  if (auto s = ReadRow(*rows, 0, 0, request); !s) return Forward(s);
  // The relation helpers work on lists of pointers, so the single record is passed as a list of
  // one and filled in place.
  FriendRequest* one[] = {&request};
  if (auto s = LoadReferred<FriendRequest>(conn, one, &FriendRequest::User, &FriendRequest::UserID);
      !s) {
    return Forward(s);
  }
  return request;
}

Result<std::vector<FriendRequest>> GetFriendRequestsByUserID(Conn& conn, std::string_view userID,
                                                             std::int64_t page) {
  // Newest first, with the id settling equal times so that pages neither overlap nor skip rows.
  static const std::string sql =
      "SELECT " + SelectList<FriendRequest>() +
      " FROM friend_requests WHERE user_id = $1 ORDER BY created_at DESC, id DESC LIMIT " +
      std::to_string(kPageSize) + " OFFSET $2";
  Params p;
  p.Add(std::string(userID));
  p.Add(std::to_string(PageOffset(page)));
  auto rows = conn.Read(sql, p);
  if (!rows) return Forward(rows);
  return ReadRows<FriendRequest>(*rows);
}

Status CreateFriendRequest(Conn& conn, FriendRequest& request, Mode mode) {
  return InTransaction(conn, [&] { return InsertRecord(conn, request, mode); });
}

Status CreateFriendRequests(Conn& conn, std::vector<FriendRequest>& requests, Mode mode) {
  std::vector<FriendRequest*> ptrs;
  for (auto& r : requests) ptrs.push_back(&r);
  // Refused before any transaction starts.
  if (ptrs.empty()) return RefuseEmptyList();
  return InTransaction(
      conn, [&] { return InsertRecords<FriendRequest>(conn, ptrs, mode, Conflict::None()); });
}

Status UpdateFriendRequest(Conn& conn, FriendRequest& request, Mode mode) {
  // The return type is spelled out because the returns differ in type and a bare {} gives nothing
  // to deduce it from.
  return InTransaction(conn, [&]() -> Status {
    FriendRequest* one[] = {&request};
    // The user goes first, as the request row updated next refers to it.
    if (auto s = SaveReferred<FriendRequest>(conn, one, mode); !s) return s;
    if (auto sent = UpdateRecordById(conn, request); !sent) return Forward(sent);
    return {};
  });
}

Status AcceptPendingFriendRequest(Conn& conn, const util::Uuid& id, const util::Time& at) {
  return InTransaction(conn, [&]() -> Status {
    Params p;
    // Bound in placeholder order: the time is $1, the id $2.
    Bind(p, at);
    Bind(p, id);
    // A concurrent accept that got here first holds the row until it commits; this one then
    // finds it accepted and changes nothing.
    auto rows = conn.Exec(
        "UPDATE friend_requests SET accepted_at = $1 WHERE id = $2 AND accepted_at IS NULL", p);
    if (!rows) return Forward(rows);
    // The first accept changes one row; a second finds accepted_at set, changes 0 and fails here.
    // An unknown id also gives 0, so the two cases look the same to the caller.
    if (rows->Affected() == 0) {
      return Fail(Error::Of(Error::Kind::kLostCondition, "friend request is not pending"));
    }
    return {};
  });
}

Status DeleteFriendRequest(Conn& conn, const FriendRequest& request) {
  // A nil id is refused before any statement is sent.
  if (request.ID.IsNil()) return RefuseNoCondition();
  return InTransaction(conn, [&] {
    Params p;
    p.Add(request.ID.ToString());
    // Only a Status comes back, without a row count, so the caller can't learn from it whether a
    // row was there to delete.
    return conn.Defer("DELETE FROM friend_requests WHERE id = $1", p);
  });
}

}  // namespace murvale::database
