#pragma once

// Sessions: their row ids, opening and closing them, a user's list of them, and sweeping
// the expired. The conventions every store shares are in store.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/store.h"

namespace murvale::database {

// The row id of a session is derived from the cookie text, so the database never holds a
// usable token: the UUID made of the first 16 bytes of SHA-256 over the canonical cookie text.
util::Uuid SessionRowId(const util::Uuid& cookie);

// Looks the session up by its cookie text, with its user (one level). A text that is not a
// UUID is an error; no row is a not-found error.
Result<models::Session> GetSessionByID(Conn& conn, std::string_view cookie);
// Inserts the session under a fresh cookie and returns the cookie text for the client. The
// session's detail row goes with it, in the same transaction, with `detail`'s user agent and
// client address and the current time, and the login is noted in the user's detail row. A
// locked user gets no session: a not-found error (RecordLoginUnlessLocked).
Result<std::string> CreateSession(Conn& conn, models::Session& session,
                                  models::SessionDetail detail = {});
// Deletes by the session's row id; an all-zero id is refused.
Status DeleteSession(Conn& conn, const models::Session& session);
Status DeleteSessionByID(Conn& conn, std::string_view cookie);

// A session of a user as its owner sees it: the session and what is known of its opening
// (CreatedAt zero and empty texts for a session opened before details were kept).
struct SessionListing {
  models::Session session;
  models::SessionDetail detail;
};
// The user's sessions that have not expired, the newest first (those without details last).
Result<std::vector<SessionListing>> GetLiveSessionsOfUser(Conn& conn, const util::Uuid& userID);
// Deletes the session with row id `sessionID` when it belongs to `userID`; fails with a
// not-found error when no session of that user has the id.
Status DeleteSessionOfUser(Conn& conn, const util::Uuid& userID, const util::Uuid& sessionID);
// Deletes every session of `userID` but the one with row id `keep`; returns the row ids of
// those deleted.
Result<std::vector<util::Uuid>> DeleteOtherSessionsOfUser(Conn& conn, const util::Uuid& userID,
                                                          const util::Uuid& keep);

// Deletes every session of the user with exactly this username and returns how many there
// were; a not-found error when no user has the name.
Result<std::int64_t> DeleteSessionsOfUser(Conn& conn, std::string_view username);

// Deletes the sessions whose expiry lies before `before`, at most `batchSize` rows per statement
// (each statement commits on its own outside a transaction, so a large sweep never holds many
// row locks or a long transaction), until a statement finds fewer; returns how many went.
// Sessions locked by another transaction are left for the next sweep. A batch size below 1 is
// refused with kInvalidInput.
Result<std::int64_t> DeleteExpiredSessions(Conn& conn, const util::Time& before, int batchSize);

}  // namespace murvale::database
