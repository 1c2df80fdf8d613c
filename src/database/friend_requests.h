#pragma once

// Friend request rows. The conventions every store shares are in store.h.

#include <cstdint>
#include <string_view>
#include <vector>

#include "database/store.h"

namespace murvale::database {

Result<models::FriendRequest> GetFriendRequestByID(Conn& conn, std::string_view id);
Result<std::vector<models::FriendRequest>> GetFriendRequestsByUserID(Conn& conn,
                                                                     std::string_view userID,
                                                                     std::int64_t page);
Status CreateFriendRequest(Conn& conn, models::FriendRequest& request,
                           Mode mode = Mode::kInsertIfAbsent);
Status CreateFriendRequests(Conn& conn, std::vector<models::FriendRequest>& requests,
                            Mode mode = Mode::kInsertIfAbsent);
Status UpdateFriendRequest(Conn& conn, models::FriendRequest& request,
                           Mode mode = Mode::kInsertIfAbsent);
// Marks the pending request `id` accepted at `at`. Fails with kLostCondition when it is not
// pending (accepted already, or gone), so of several accepts of one request only one succeeds.
Status AcceptPendingFriendRequest(Conn& conn, const util::Uuid& id, const util::Time& at);
Status DeleteFriendRequest(Conn& conn, const models::FriendRequest& request);

}  // namespace murvale::database
