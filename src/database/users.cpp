#include <climits>

#include "database/stores.h"

namespace murvale::database {

using models::User;

std::int64_t PageOffset(std::int64_t page) {
  if (page <= 0) return 0;
  if (page > LLONG_MAX / kPageSize) return LLONG_MAX;
  return page * kPageSize;
}

Result<User> GetUserByUsername(Conn& conn, std::string_view username) {
  static const std::string sql =
      "SELECT " + SelectList<User>() + " FROM users WHERE username = $1 ORDER BY users.id LIMIT 1";
  Params p;
  p.Add(std::string(username));
  auto rows = conn.ExecFirst(sql, p);
  if (!rows) return Forward(rows);
  User user;
  if (auto s = ReadRow(*rows, 0, 0, user); !s) return Forward(s);
  User* one[] = {&user};
  if (auto s = LoadReferred<User>(conn, one, &User::Attachment, &User::AttachmentID); !s) {
    return Forward(s);
  }
  return user;
}

Status CheckUniqueUsername(Conn& conn, std::string_view username) {
  Params p;
  p.Add(std::string(username));
  auto rows = conn.Exec("SELECT count(*) > 0 FROM users WHERE username = $1", p);
  if (!rows) return Forward(rows);
  if (rows->size() > 0 && rows->Text(0, 0) == "t") {
    return Fail(Error::Of(Error::Kind::kUniqueViolation, "Invalid username"));
  }
  return {};
}

Status CreateUser(Conn& conn, User& user, Mode mode) {
  return InTransaction(conn, [&] { return InsertRecord(conn, user, mode); });
}

Status UpdateUser(Conn& conn, std::string_view id, User& user) {
  auto where = [&](std::string& sql, Params& p) {
    sql.append("id = $").append(std::to_string(p.size() + 1));
    p.Add(std::string(id));
    if (!user.ID.IsNil()) {
      sql.append(" AND id = $").append(std::to_string(p.size() + 1));
      p.Add(user.ID.ToString());
    }
  };
  auto written = InTransaction(conn, [&]() -> Status {
    // A new profile image is linked; an id that names an existing row is never rewritten.
    User* one[] = {&user};
    if (auto s = SaveReferred<User>(conn, one, Mode::kInsertIfAbsent); !s) return s;
    auto sent = UpdateFromRecord(conn, user, {"username"}, where);
    if (!sent) return Forward(sent);
    return {};
  });
  if (!written) return written;
  std::string sql = "SELECT " + SelectList<User>() + " FROM users WHERE ";
  Params p;
  where(sql, p);
  sql.append(" ORDER BY users.id LIMIT 1");
  auto rows = conn.ExecFirst(sql, p);
  if (!rows) return Forward(rows);
  // Only the columns are read back; the nested attachment keeps what it held.
  return ReadRow(*rows, 0, 0, user);
}

Status UpdateUserIfPassword(Conn& conn, std::string_view id, std::string_view expected,
                            User& user) {
  return InTransaction(conn, [&]() -> Status {
    // The row lock holds off a concurrent change until this one commits; that one then finds
    // the hash changed and stops here.
    Params p;
    p.Add(std::string(id));
    p.Add(std::string(expected));
    auto locked = conn.Exec("SELECT 1 FROM users WHERE id = $1 AND password = $2 FOR UPDATE", p);
    if (!locked) return Forward(locked);
    if (locked->size() == 0) {
      return Fail(Error::Of(Error::Kind::kLostCondition, "the password changed meanwhile"));
    }
    return UpdateUser(conn, id, user);
  });
}

}  // namespace murvale::database
