#pragma once

// Every database operation of the handlers, the seeding run and the admin program. Each takes
// the connection it runs on. A write opens its own transaction unless the connection is already
// inside one (a handler's), in which case it joins it and leaves the commit to the handler. Reads
// run outside transactions. Errors come back as values; a missing row is an Error with
// IsNotFound(). The refusals the layer makes itself carry kinds too, so callers tell them apart
// without reading texts: an empty list, a delete that names no row, a malformed cookie or a member
// entry of another header are kInvalidInput; a taken username is kUniqueViolation.
//
// `mode` says how nested records are written (see writing.h). Handlers pass Mode::kClient,
// since their records come from request bodies; the seeding run uses the plain modes.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pg.h"
#include "database/writing.h"
#include "models/records.h"

namespace murvale::database {

// The rows of one page of every paged read.
inline constexpr int kPageSize = 20;

// The row offset of a page: pages count from 0 and one below 0 reads like page 0.
std::int64_t PageOffset(std::int64_t page);

// ---- users and sessions ----------------------------------------------------------------------

// Exact, case-sensitive match; the user's attachment is loaded.
Result<models::User> GetUserByUsername(Conn& conn, std::string_view username);
// Fails with kUniqueViolation ("Invalid username") when the name is taken (or with the query's
// error).
Status CheckUniqueUsername(Conn& conn, std::string_view username);
// Inserts the user after its nested attachment; sets the default expiry when empty; notes the
// sign-up (RecordSignup). With `byInvitation`, the same transaction first uses up the user's
// name's invitation, and fails with a not-found error when it has none that is still valid.
Status CreateUser(Conn& conn, models::User& user, Mode mode = Mode::kUpsert,
                  bool byInvitation = false);
// Writes the record's non-empty columns (never `username`) to the row named by `id` (and by
// user.ID when set), after linking a new attachment, then reads the row back into `user`.
Status UpdateUser(Conn& conn, std::string_view id, models::User& user);
// UpdateUser, only while the row's stored password hash is `expected`. Fails with
// kLostCondition when it is not (a concurrent change of password got there first).
Status UpdateUserIfPassword(Conn& conn, std::string_view id, std::string_view expected,
                            models::User& user);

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

// ---- operators' removals ---------------------------------------------------------------------

// What DeleteUserByUsername removed besides the user's own row.
struct DeletedUser {
  util::Uuid id;
  // Rows removed, by table; every table that can name a user or its image is listed, 0 included.
  std::map<std::string, std::int64_t, std::less<>> rows;
  // The stored file of the profile image whose row went too; "" when there was none, or when
  // the row stays because something else refers to it or another row names the same file.
  std::string imageFile;
};

// Deletes the user with exactly this username in one transaction, together with every row that
// names it: the rows whose foreign key refers to it (sessions, friend rows, conversation index
// entries), the friend rows of other users and the conversation member entries that hold its id
// as plain text, and its profile image's row unless another row still refers to that. Client-
// encrypted references (ids sealed inside friend rows, member entries and message payloads)
// cannot be read here and stay. The user's row is locked first, so that a session or friend row
// written for it meanwhile fails on its foreign key instead of outliving it. The caller removes
// `imageFile` from the attachment directory once the transaction committed (at the return,
// unless the connection was inside the caller's). A not-found error when no user has the name.
Result<DeletedUser> DeleteUserByUsername(Conn& conn, std::string_view username);

// Deletes every session of the user with exactly this username and returns how many there
// were; a not-found error when no user has the name.
Result<std::int64_t> DeleteSessionsOfUser(Conn& conn, std::string_view username);

// ---- account care ----------------------------------------------------------------------------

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

// Deletes the sessions whose expiry lies before `before`, at most `batchSize` rows per statement
// (each statement commits on its own outside a transaction, so a large sweep never holds many
// row locks or a long transaction), until a statement finds fewer; returns how many went.
// Sessions locked by another transaction are left for the next sweep. A batch size below 1 is
// refused with kInvalidInput.
Result<std::int64_t> DeleteExpiredSessions(Conn& conn, const util::Time& before, int batchSize);

// ---- attachments -----------------------------------------------------------------------------

// The attachment rows among `ids` (each once, in no set order); an empty list reads nothing.
Result<std::vector<models::Attachment>> GetAttachmentsByIds(Conn& conn,
                                                            const std::vector<util::Uuid>& ids);

// Up to `most` stored file names that attachment rows name, for telling whether a directory is
// the one the rows' files are in.
Result<std::vector<std::string>> SampleStoredFileNames(Conn& conn, int most);

// ---- friend requests -------------------------------------------------------------------------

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

// ---- conversations ---------------------------------------------------------------------------

Result<models::ConversationDetail> GetConversationDetailByID(Conn& conn, std::string_view id);
// Every header whose id is among `ids` (once each), with attachment and members. One text that
// is not a UUID fails the read; an empty list reads nothing.
Result<std::vector<models::ConversationDetail>> GetConversationDetailsByIds(
    Conn& conn, const std::vector<std::string>& ids);
Status CreateConversationDetail(Conn& conn, models::ConversationDetail& detail,
                                Mode mode = Mode::kUpsert);
Status UpdateConversationDetail(Conn& conn, models::ConversationDetail& detail,
                                Mode mode = Mode::kUpsert);
Status CreateConversationDetailUser(Conn& conn, models::ConversationDetailUser& member,
                                    Mode mode = Mode::kUpsert);
Result<std::vector<models::UserConversation>> GetUserConversationsByUserId(Conn& conn,
                                                                           std::string_view id,
                                                                           std::int64_t page);
Status CreateUserConversation(Conn& conn, models::UserConversation& entry,
                              Mode mode = Mode::kUpsert);
Status CreateUserConversations(Conn& conn, std::vector<models::UserConversation>& entries,
                               Mode mode = Mode::kInsertIfAbsent);
// Inserts new entries whole; for an entry whose id exists only `admin` changes.
Status UpdateOrCreateUserConversations(Conn& conn,
                                       std::vector<models::UserConversation>& entries,
                                       Mode mode = Mode::kInsertIfAbsent);

// ---- messages --------------------------------------------------------------------------------

Status CreateMessageData(Conn& conn, models::MessageData& data, Mode mode = Mode::kUpsert);
Status CreateMessage(Conn& conn, models::Message& message, Mode mode = Mode::kUpsert);
Status CreateMessages(Conn& conn, std::vector<models::Message>& messages,
                      Mode mode = Mode::kUpsert);
// One page of a key's message rows, newest first, each with its payload and the payload's
// attachment, in one round trip.
Result<std::vector<models::Message>> GetMessagesByAssociationKey(Conn& conn,
                                                                 std::string_view key,
                                                                 std::int64_t page);

// Inserts the payloads with one multi-row statement (their attachments with another), in list
// order. An empty list is refused.
Status CreateMessageDatas(Conn& conn, std::vector<models::MessageData>& data,
                          Mode mode = Mode::kUpsert);

}  // namespace murvale::database
