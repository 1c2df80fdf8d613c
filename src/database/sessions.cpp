#include <openssl/sha.h>

#include "database/stores.h"

namespace murvale::database {

using models::Session;
using models::User;

util::Uuid SessionRowId(const util::Uuid& cookie) {
  std::string text = cookie.ToString();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return util::Uuid::FromBytesV4(digest);
}

namespace {

Result<util::Uuid> rowIdOf(std::string_view cookie) {
  auto parsed = util::Uuid::Parse(cookie);
  if (!parsed)
    return Fail(Error::Of(Error::Kind::kInvalidInput, "invalid input syntax for type uuid"));
  return SessionRowId(*parsed);
}

}  // namespace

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
  auto rows = conn.ExecFirst(sql, p);
  if (!rows) return Forward(rows);
  Session session;
  if (auto s = ReadRow(*rows, 0, 0, session); !s) return Forward(s);
  const int userFirst = static_cast<int>(ColumnCount<Session>());
  if (!rows->IsNull(0, userFirst)) {
    if (auto s = ReadRow(*rows, 0, userFirst, session.User); !s) {
      return Forward(s);
    }
  }
  return session;
}

Result<std::string> CreateSession(Conn& conn, Session& session) {
  auto cookie = util::Uuid::NewV4();
  if (!cookie) return Forward(cookie);
  session.ID = SessionRowId(*cookie);
  auto stored = InTransaction(conn, [&] { return InsertRecord(conn, session, Mode::kClient); });
  if (!stored) return Forward(stored);
  return cookie->ToString();
}

namespace {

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

}  // namespace murvale::database
