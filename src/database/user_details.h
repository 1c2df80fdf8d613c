#pragma once

// Account care on the users' detail rows: sign-ups, logins, locks, invitations, and the
// operators' summaries of users. The conventions every store shares are in store.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/store.h"

namespace murvale::database {

// Notes the user's sign-up time in its detail row; part of CreateUser's transaction.
Status RecordSignup(Conn& conn, const util::Uuid& userID);
// Deletes the name's invitation when it has not expired; a not-found error otherwise. Part of
// CreateUser's transaction.
Status UseInvitation(Conn& conn, std::string_view username);
// Notes a login of the user now, or fails with a not-found error ("the user is locked") when
// the user is locked; the caller's transaction then opens no session.
Status RecordLoginUnlessLocked(Conn& conn, const util::Uuid& userID);
// Locks the user with exactly this username (logins refused from now on) and deletes its
// sessions in the same transaction, returning how many; or unlocks it (0). A not-found error
// when no user has the name.
Result<std::int64_t> LockUser(Conn& conn, std::string_view username, bool locked);

// Whether `username` has an invitation that has not expired (SIGNUP=invite).
bool HasInvitation(Conn& conn, std::string_view username);
// Invites `username` until `expiry`, replacing an earlier invitation of the name. Fails with
// kUniqueViolation when a user has the name already.
Status InviteUser(Conn& conn, std::string_view username, const util::Time& expiry);

// A user as the operators see it: its detail row (all times invalid for a user from before
// they were kept) and its sessions that have not expired.
struct UserSummary {
  std::string username;
  util::Uuid id;
  models::UserDetail detail;
  std::int64_t liveSessions = 0;
};
// Every user by username, or the one with exactly `username` (a not-found error when none).
Result<std::vector<UserSummary>> GetUserSummaries(Conn& conn,
                                                  std::optional<std::string_view> username = {});

}  // namespace murvale::database
