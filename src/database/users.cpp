#include "database/users.h"

#include <climits>
#include <utility>

#include "database/records/schema.h"
#include "database/user_details.h"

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
  auto rows = conn.ReadFirst(sql, p);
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
  auto rows = conn.Read("SELECT count(*) > 0 FROM users WHERE username = $1", p);
  if (!rows) return Forward(rows);
  if (rows->size() > 0 && rows->Text(0, 0) == "t") {
    return Fail(Error::Of(Error::Kind::kUniqueViolation, "Invalid username"));
  }
  return {};
}

Status CreateUser(Conn& conn, User& user, Mode mode, bool byInvitation) {
  return InTransaction(conn, [&]() -> Status {
    if (byInvitation) {
      if (auto s = UseInvitation(conn, user.Username); !s) return s;
    }
    if (auto s = InsertRecord(conn, user, mode); !s) return s;
    return RecordSignup(conn, user.ID);
  });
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
  auto rows = conn.ReadFirst(sql, p);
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

namespace {

using models::Attachment;
using models::ConversationDetailUser;
using models::Describe;
using models::FriendRequest;

struct Reference {
  std::string_view table;
  std::string_view column;
};

// The columns whose foreign key refers to rows of `table`, as the schema declares them.
std::vector<Reference> foreignKeysTo(std::string_view table) {
  std::vector<Reference> out;
  for (const auto& t : Schema()) {
    for (const auto& fk : t.foreignKeys) {
      if (fk.refTable == table) out.push_back({t.name, fk.column});
    }
  }
  return out;
}

// One DELETE per column that can name a user: by foreign key, or as the opaque text a client
// may fill with the user's id text (the friend named by another user's friend row, the member
// of a conversation). $1 is the user's id text either way.
const std::vector<std::pair<std::string_view, std::string>>& userDeletions() {
  static const auto statements = [] {
    std::vector<Reference> refs = foreignKeysTo(Describe<User>::table);
    refs.push_back({Describe<FriendRequest>::table, ColumnOf(&FriendRequest::FriendID)});
    refs.push_back(
        {Describe<ConversationDetailUser>::table, ColumnOf(&ConversationDetailUser::UserID)});
    std::vector<std::pair<std::string_view, std::string>> out;
    for (const auto& r : refs) {
      out.emplace_back(r.table, "DELETE FROM " + std::string(r.table) + " WHERE " +
                                    std::string(r.column) + " = $1");
    }
    return out;
  }();
  return statements;
}

// Deletes the attachment row $1 unless some row still refers to it, and returns its file name
// and whether no other attachment row names the same file.
const std::string& attachmentDeletion() {
  static const std::string sql = [] {
    const std::string table(Describe<Attachment>::table);
    const std::string file(ColumnOf(&Attachment::FilePath));
    std::string s = "DELETE FROM " + table + " a WHERE a.id = $1";
    for (const auto& r : foreignKeysTo(table)) {
      s += " AND NOT EXISTS (SELECT 1 FROM " + std::string(r.table) + " WHERE " +
           std::string(r.column) + " = a.id)";
    }
    s += " RETURNING a." + file + ", NOT EXISTS (SELECT 1 FROM " + table + " o WHERE o." + file +
         " = a." + file + " AND o.id <> a.id)";
    return s;
  }();
  return sql;
}

}  // namespace

Result<DeletedUser> DeleteUserByUsername(Conn& conn, std::string_view username) {
  static const std::string users(Describe<User>::table);
  static const std::string lock = "SELECT id, " + std::string(ColumnOf(&User::AttachmentID)) +
                                  " FROM " + users + " WHERE " +
                                  std::string(ColumnOf(&User::Username)) + " = $1 FOR UPDATE";
  static const std::string removal = "DELETE FROM " + users + " WHERE id = $1";
  DeletedUser deleted;
  auto done = InTransaction(conn, [&]() -> Status {
    Params name;
    name.Add(std::string(username));
    auto found = conn.Exec(lock, name);
    if (!found) return Forward(found);
    if (found->size() == 0) return Fail(Error::NotFound());
    const std::string id(found->Text(0, 0));
    auto parsed = util::Uuid::Parse(id);
    if (!parsed) return Fail("the user's id is not a UUID");
    deleted.id = *parsed;
    Params byId;
    byId.Add(id);
    for (const auto& [table, sql] : userDeletions()) {
      auto removed = conn.Exec(sql, byId);
      if (!removed) return Forward(removed);
      deleted.rows[std::string(table)] += removed->Affected();
    }
    auto user = conn.Exec(removal, byId);
    if (!user) return Forward(user);

    std::int64_t& attachments = deleted.rows[std::string(Describe<Attachment>::table)];
    if (found->IsNull(0, 1)) return {};
    Params image;
    image.Add(std::string(found->Text(0, 1)));
    auto row = conn.Exec(attachmentDeletion(), image);
    if (!row) return Forward(row);
    attachments = row->size();
    if (row->size() > 0 && row->Text(0, 1) == "t") deleted.imageFile = row->Text(0, 0);
    return {};
  });
  if (!done) return Forward(done);
  return deleted;
}

}  // namespace murvale::database
