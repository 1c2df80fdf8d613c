/*
 * Opens, looks up, lists and deletes login sessions. The client holds a random cookie UUID while
 * the row is keyed by a hash of it, so functions that take a cookie text pass it through rowIdOf
 * first, and those given a row id use it as it is. CreateSession makes the cookie and hands its
 * text out once, as the return value. Failures travel back as values through Forward and Fail.
 */
#include "database/sessions.h"

#include <openssl/sha.h>

#include <charconv>

#include "database/records/timestamp_text.h"
#include "database/user_details.h"

namespace murvale::database {

using models::Session;
using models::User;

// Hashes the re-rendered text of the parsed UUID, so two spellings that parse to the same UUID
// reach the same row. A change to the text form or the hash would cut existing cookies off from
// their rows.
util::Uuid SessionRowId(const util::Uuid& cookie) {
  std::string text = cookie.ToString();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The digest has 32 bytes and a UUID holds 16, so the second half is dropped.
  return util::Uuid::FromBytesV4(digest);
}

namespace {

Result<util::Uuid> rowIdOf(std::string_view cookie) {
  auto parsed = util::Uuid::Parse(cookie);
  // A malformed cookie ends here, before a query is sent, and stays distinct from a well-formed
  // one that has no row.
  if (!parsed)
    return Fail(Error::Of(Error::Kind::kInvalidInput, "invalid input syntax for type uuid"));
  return SessionRowId(*parsed);
}

}  // namespace

// Expiry is not part of the condition: an expired session whose row still exists is returned like
// a live one.
Result<Session> GetSessionByID(Conn& conn, std::string_view cookie) {
  // The session and its user in one round trip; this runs for every authenticated request.
  static const std::string sql = "SELECT " + SelectList<Session>("s") + ", " +
                                 SelectList<User>("u") +
                                 " FROM sessions s LEFT JOIN users u ON u.id = s.user_id "
                                 "WHERE s.id = $1 LIMIT 1";
  auto id = rowIdOf(cookie);
  if (!id) return Forward(id);
  Params p;
  p.Add(id->ToString());
  auto rows = conn.ReadFirst(sql, p);
  if (!rows) return Forward(rows);
  Session session;
  if (auto s = ReadRow(*rows, 0, 0, session); !s) return Forward(s);
  // The user's columns follow the session's in the select list: if Session had 4 columns (0 to 3),
  // the user would start at 4.
  const int userFirst = static_cast<int>(ColumnCount<Session>());
  // The LEFT JOIN leaves every user column null when no user matches, so the first stands for all
  // and session.User stays as constructed.
  if (!rows->IsNull(0, userFirst)) {
    if (auto s = ReadRow(*rows, 0, userFirst, session.User); !s) {
      return Forward(s);
    }
  }
  return session;
}

Result<std::string> CreateSession(Conn& conn, Session& session, models::SessionDetail detail) {
  auto cookie = util::Uuid::NewV4();
  if (!cookie) return Forward(cookie);
  // Overwrites an id set by the caller. The detail row takes the same one, which is what
  // GetLiveSessionsOfUser joins on.
  session.ID = SessionRowId(*cookie);
  detail.ID = session.ID;
  detail.Session = {};  // only linked by its id, never written through the detail
  detail.CreatedAt = util::Time::Now();
  auto stored = InTransaction(conn, [&]() -> Status {
    // Goes first so that a locked user is refused before anything is inserted. The row lock it
    // takes lasts until the transaction ends, so both inserts happen under it.
    if (auto s = RecordLoginUnlessLocked(conn, session.UserID); !s) return s;
    if (auto s = InsertRecord(conn, session, Mode::kClient); !s) return s;
    return InsertRecord(conn, detail, Mode::kClient);
  });
  if (!stored) return Forward(stored);
  return cookie->ToString();
}

Result<std::vector<SessionListing>> GetLiveSessionsOfUser(Conn& conn, const util::Uuid& userID) {
  // PostgreSQL sorts nulls first in descending order, hence NULLS LAST; the id settles ties, so
  // the order is stable between calls.
  static const std::string sql = "SELECT " + SelectList<Session>("s") + ", " +
                                 SelectList<models::SessionDetail>("d") +
                                 " FROM sessions s LEFT JOIN session_details d ON d.id = s.id"
                                 " WHERE s.user_id = $1 AND s.expiry > $2"
                                 " ORDER BY d.created_at DESC NULLS LAST, s.id";
  Params p;
  p.Add(userID.ToString());
  p.Add(TimestampText(util::Time::Now()));
  auto rows = conn.Read(sql, p);
  if (!rows) return Forward(rows);
  const int detailFirst = static_cast<int>(ColumnCount<Session>());
  std::vector<SessionListing> out(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    SessionListing& l = out[static_cast<std::size_t>(i)];
    if (auto s = ReadRow(*rows, i, 0, l.session); !s) return Forward(s);
    // Also runs for a session without details, whose joined columns are all null; unlike the user
    // in GetSessionByID, they are not tested first.
    if (auto s = ReadRow(*rows, i, detailFirst, l.detail); !s) return Forward(s);
  }
  return out;
}

Status DeleteSessionOfUser(Conn& conn, const util::Uuid& userID, const util::Uuid& sessionID) {
  Params p;
  p.Add(sessionID.ToString());
  p.Add(userID.ToString());
  // Ownership is tested in the delete itself, so another user's session id gives the same
  // not-found error as an unknown one.
  auto rows = conn.Exec("DELETE FROM sessions WHERE id = $1 AND user_id = $2", p);
  if (!rows) return Forward(rows);
  if (rows->Affected() == 0) return Fail(Error::NotFound());
  return {};
}

Result<std::vector<util::Uuid>> DeleteOtherSessionsOfUser(Conn& conn, const util::Uuid& userID,
                                                          const util::Uuid& keep) {
  Params p;
  p.Add(userID.ToString());
  p.Add(keep.ToString());
  // If `keep` is not a session of this user, nothing is spared and all of the user's sessions go.
  auto rows = conn.Exec("DELETE FROM sessions WHERE user_id = $1 AND id <> $2 RETURNING id", p);
  if (!rows) return Forward(rows);
  std::vector<util::Uuid> ended;
  ended.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    if (auto id = util::Uuid::Parse(rows->Text(i, 0))) ended.push_back(*id);
  }
  return ended;
}

namespace {

// Looks at no row count, so unlike DeleteSessionOfUser it does not turn a missing session into a
// not-found error.
Status deleteById(Conn& conn, const util::Uuid& id) {
  return InTransaction(conn, [&] {
    Params p;
    p.Add(id.ToString());
    return conn.Defer("DELETE FROM sessions WHERE id = $1", p);
  });
}

}  // namespace

Status DeleteSession(Conn& conn, const Session& session) {
  if (session.ID.IsNil()) return RefuseNoCondition();
  return deleteById(conn, session.ID);
}

Status DeleteSessionByID(Conn& conn, std::string_view cookie) {
  auto id = rowIdOf(cookie);
  if (!id) return Forward(id);
  return deleteById(conn, *id);
}

Result<std::int64_t> DeleteSessionsOfUser(Conn& conn, std::string_view username) {
  // One statement: the user is looked up and its sessions deleted in the same snapshot, and the
  // counts tell "no such user" apart from "no sessions".
  static const std::string sql =
      "WITH u AS (SELECT id FROM users WHERE username = $1), "
      "d AS (DELETE FROM sessions WHERE user_id IN (SELECT id FROM u) RETURNING 1) "
      "SELECT (SELECT count(*) FROM u), (SELECT count(*) FROM d)";
  Params p;
  p.Add(std::string(username));
  auto rows = conn.Exec(sql, p);
  if (!rows) return Forward(rows);
  // Column 0 counts users, column 1 deleted sessions: "1", "3" returns 3, "1", "0" returns 0, and
  // a first "0" means no such user.
  if (rows->size() == 0 || rows->Text(0, 0) == "0") return Fail(Error::NotFound());
  std::int64_t count = 0;
  const std::string_view text = rows->Text(0, 1);
  std::from_chars(text.data(), text.data() + text.size(), count);
  return count;
}

Result<std::int64_t> DeleteExpiredSessions(Conn& conn, const util::Time& before, int batchSize) {
  // With a size of 0 each statement would delete 0 rows, 0 < 0 would be false, and the loop below
  // would never end.
  if (batchSize < 1) return Fail(Error::Of(Error::Kind::kInvalidInput, "batch size below 1"));
  static const std::string sql =
      "DELETE FROM sessions WHERE id IN (SELECT id FROM sessions WHERE expiry < $1 LIMIT $2 "
      "FOR UPDATE SKIP LOCKED)";
  // Bound once for all batches, so the cutoff does not move during the sweep.
  Params p;
  p.Add(TimestampText(before));
  p.Add(std::to_string(batchSize));
  std::int64_t total = 0;
  for (;;) {
    auto rows = conn.Exec(sql, p);
    if (!rows) return Forward(rows);
    total += rows->Affected();
    // With 250 expired rows and a batch of 100, the statements delete 100, 100 and 50, and the
    // third ends the loop; with 200, a third one deletes 0. Rows skipped as locked can also make a
    // batch short and end the sweep.
    if (rows->Affected() < batchSize) return total;
  }
}

}  // namespace murvale::database
