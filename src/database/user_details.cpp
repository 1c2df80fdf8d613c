// What the operators see of and do to an account beyond its row: sign-up and last login, locks.

#include "database/user_details.h"

#include <charconv>

#include "database/records/timestamp_text.h"
#include "database/users.h"

namespace murvale::database {

using models::UserDetail;

namespace {

// Taken from the record's own description, so the handwritten SQL below follows the model when its
// table is renamed.
constexpr std::string_view kDetails = models::Describe<UserDetail>::table;

// Reads a count column: "17" gives 17, while a text that does not start with a number leaves the
// 0.
std::int64_t count(std::string_view text) {
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace

Status RecordSignup(Conn& conn, const util::Uuid& userID) {
  UserDetail detail;
  detail.ID = userID;
  // The flag marks the time as present; the record's other times stay as constructed.
  detail.SignedUpAt = {util::Time::Now(), true};
  return InsertRecord(conn, detail, Mode::kClient);
}

namespace {
constexpr std::string_view kInvitations = models::Describe<models::Invitation>::table;
}  // namespace

Status UseInvitation(Conn& conn, std::string_view username) {
  // The delete is both the check and the use: of two sign-ups racing for one invitation, only one
  // gets an affected row. An expired invitation is not matched, stays in the table and reads as
  // none.
  static const std::string sql =
      "DELETE FROM " + std::string(kInvitations) + " WHERE username = $1 AND expiry > $2";
  Params p;
  p.Add(std::string(username));
  p.Add(TimestampText(util::Time::Now()));
  auto rows = conn.Exec(sql, p);
  if (!rows) return Forward(rows);
  if (rows->Affected() == 0) return Fail(Error::NotFound("no invitation"));
  return {};
}

bool HasInvitation(Conn& conn, std::string_view username) {
  static const std::string sql =
      "SELECT count(*) FROM " + std::string(kInvitations) + " WHERE username = $1 AND expiry > $2";
  Params p;
  p.Add(std::string(username));
  p.Add(TimestampText(util::Time::Now()));
  auto rows = conn.Exec(sql, p);
  // A failed query also answers false. The answer reserves nothing; UseInvitation decides again
  // when the account is created.
  return rows && rows->size() > 0 && rows->Text(0, 0) != "0";
}

Status InviteUser(Conn& conn, std::string_view username, const util::Time& expiry) {
  return InTransaction(conn, [&]() -> Status {
    // Runs before the delete, so a taken username fails with the earlier invitation still in
    // place.
    if (auto s = CheckUniqueUsername(conn, username); !s) return s;
    Params p;
    p.Add(std::string(username));
    // Clears any earlier invitation of the name, expired or not, before the new one goes in;
    // deleting no row is fine.
    if (auto s = conn.Exec("DELETE FROM " + std::string(kInvitations) + " WHERE username = $1", p);
        !s) {
      return Forward(s);
    }
    models::Invitation invitation;
    invitation.Username = std::string(username);
    invitation.Expiry = expiry;
    return InsertRecord(conn, invitation, Mode::kClient);
  });
}

Status RecordLoginUnlessLocked(Conn& conn, const util::Uuid& userID) {
  // The row lock of the upsert orders this against LockUser: a lock committed first is seen
  // here, and a login committed first has its session deleted by the lock.
  static const std::string sql = "INSERT INTO " + std::string(kDetails) +
                                 " (id, last_login_at) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE"
                                 " SET last_login_at = EXCLUDED.last_login_at"
                                 " RETURNING locked_at IS NOT NULL";
  // A user without a detail row gets one here, with locked_at null and so not locked. For an
  // existing row the update leaves locked_at alone, and RETURNING reports its stored value.
  Params p;
  p.Add(userID.ToString());
  p.Add(TimestampText(util::Time::Now()));
  auto rows = conn.Exec(sql, p);
  if (!rows) return Forward(rows);
  // "t" is PostgreSQL's text form of true. The login time has been written by now, so it takes the
  // rollback of the caller's transaction to undo it for a locked user.
  if (rows->size() > 0 && rows->Text(0, 0) == "t")
    return Fail(Error::NotFound("the user is locked"));
  return {};
}

Result<std::int64_t> LockUser(Conn& conn, std::string_view username, bool locked) {
  std::int64_t ended = 0;
  auto done = InTransaction(conn, [&]() -> Status {
    Params who;
    who.Add(std::string(username));
    // FOR UPDATE keeps the user's row from being changed or deleted until the transaction ends.
    auto user = conn.ExecFirst("SELECT id FROM users WHERE username = $1 FOR UPDATE", who);
    if (!user) return Forward(user);
    const std::string id(user->Text(0, 0));
    static const std::string upsert = "INSERT INTO " + std::string(kDetails) +
                                      " (id, locked_at) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE"
                                      " SET locked_at = EXCLUDED.locked_at";
    Params p;
    p.Add(id);
    if (locked) {
      p.Add(TimestampText(util::Time::Now()));
    } else {
      // A null goes through the same upsert and clears locked_at; the login and sign-up times are
      // not touched.
      p.AddNull();
    }
    if (auto s = conn.Exec(upsert, p); !s) return Forward(s);
    // Unlocking stops here with `ended` still 0, since there are no sessions to end.
    if (!locked) return {};
    Params q;
    q.Add(id);
    // Shares the transaction with the lock, so a failure here undoes the lock too. Locking a user
    // again renews the time and deletes whatever sessions are found.
    auto deleted = conn.Exec("DELETE FROM sessions WHERE user_id = $1", q);
    if (!deleted) return Forward(deleted);
    ended = deleted->Affected();
    return {};
  });
  if (!done) return Forward(done);
  return ended;
}

Result<std::vector<UserSummary>> GetUserSummaries(Conn& conn,
                                                  std::optional<std::string_view> username) {
  // The live sessions are counted in a subquery, not a join, so a user with several still gives
  // one row and a user with none gets 0.
  std::string sql = "SELECT u.username, u.id, " + SelectList<UserDetail>("d") +
                    ", (SELECT count(*) FROM sessions s WHERE s.user_id = u.id AND s.expiry > $1)"
                    " FROM users u LEFT JOIN " +
                    std::string(kDetails) + " d ON d.id = u.id";
  Params p;
  // Must be added first: the time is $1 in the select list, and the optional username is $2.
  p.Add(TimestampText(util::Time::Now()));
  if (username) {
    sql += " WHERE u.username = $2";
    p.Add(std::string(*username));
  }
  sql += " ORDER BY u.username, u.id";
  auto rows = conn.Exec(sql, p);
  if (!rows) return Forward(rows);
  // Username and id take columns 0 and 1, and the details start at 2. If UserDetail had 4 columns
  // they would fill 2 to 5, and the count would be column 6.
  const int sessions = 2 + static_cast<int>(ColumnCount<UserDetail>());
  std::vector<UserSummary> out(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    UserSummary& u = out[static_cast<std::size_t>(i)];
    u.username = std::string(rows->Text(i, 0));
    auto id = util::Uuid::Parse(rows->Text(i, 1));
    // One unreadable id fails the whole call; no partial list is returned.
    if (!id) return Fail("invalid uuid in column");
    u.id = *id;
    if (auto s = ReadRow(*rows, i, 2, u.detail); !s) return Forward(s);
    u.liveSessions = count(rows->Text(i, sessions));
  }
  // An empty result is an error only when a name was asked for; without one, an empty users table
  // gives an empty list.
  if (username && out.empty()) return Fail(Error::NotFound());
  return out;
}

}  // namespace murvale::database
