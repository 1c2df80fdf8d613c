/*
 * Reads and writes conversation headers with their attachment and members, and the index rows that
 * list a user's conversations. A header read takes two steps: the header rows are read first, then
 * one helper fills in the relations of all of them together. Writes run inside InTransaction, and
 * the two list inserts share a helper that differs only in its conflict rule. Errors from the
 * connection are forwarded to the caller.
 */
#include "database/conversations.h"

namespace murvale::database {

using models::ConversationDetail;
using models::ConversationDetailUser;
using models::UserConversation;

namespace {

// Loads all relations of the headers, alphabetically: the attachment, then the members.
Status loadDetailRelations(Conn& conn, std::vector<ConversationDetail>& details) {
  if (details.empty()) return {};
  // These point into `details` itself, so the loads fill the caller's records in place; the vector
  // must not grow or shrink until both are done.
  std::vector<ConversationDetail*> ptrs;
  for (auto& d : details) ptrs.push_back(&d);
  if (auto s = LoadReferred<ConversationDetail>(conn, ptrs, &ConversationDetail::Attachment,
                                                &ConversationDetail::AttachmentID);
      !s)
    return s;
  // The link runs the other way here: a member row carries the header's id, while the header
  // carries the attachment's.
  return LoadOwned<ConversationDetail>(conn, ptrs, &ConversationDetail::Users,
                                       &ConversationDetailUser::ConversationDetailID);
}

// A text array literal whose every element is quoted, so no piece can change the array's shape.
std::string textArray(const std::vector<std::string>& items) {
  // For example, the items a"b and c become {"a\"b","c"}, and no items become {}, an array that
  // matches no row. The quotes also keep a piece reading NULL a text instead of a null element.
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace

Result<ConversationDetail> GetConversationDetailByID(Conn& conn, std::string_view id) {
  static const std::string sql = "SELECT " + SelectList<ConversationDetail>() +
                                 " FROM conversation_details WHERE id = $1 ORDER BY "
                                 "conversation_details.id LIMIT 1";
  Params p;
  p.Add(std::string(id));
  auto rows = conn.ReadFirst(sql, p);
  if (!rows) return Forward(rows);
  auto details = ReadRows<ConversationDetail>(*rows);
  if (!details) return Forward(details);
  if (auto s = loadDetailRelations(conn, *details); !s) return Forward(s);
  // front() needs at least one record, so this depends on ReadFirst and not on a count taken here.
  return std::move(details->front());
}

Result<std::vector<ConversationDetail>> GetConversationDetailsByIds(
    Conn& conn, const std::vector<std::string>& ids) {
  // The whole list travels as one parameter, so the text is the same for any number of ids and is
  // built once. Rows come back in no set order and ids without a row are left out, so callers must
  // match results by id, not by position.
  static const std::string sql = "SELECT " + SelectList<ConversationDetail>() +
                                 " FROM conversation_details WHERE id = ANY($1::uuid[])";
  Params p;
  p.Add(textArray(ids));
  auto rows = conn.Read(sql, p);
  if (!rows) return Forward(rows);
  auto details = ReadRows<ConversationDetail>(*rows);
  if (!details) return Forward(details);
  if (auto s = loadDetailRelations(conn, *details); !s) return Forward(s);
  return details;
}

Status CreateConversationDetail(Conn& conn, ConversationDetail& detail, Mode mode) {
  return InTransaction(conn, [&] { return InsertRecord(conn, detail, mode); });
}

Status UpdateConversationDetail(Conn& conn, ConversationDetail& detail, Mode mode) {
  return InTransaction(conn, [&]() -> Status {
    ConversationDetail* one[] = {&detail};
    // The order follows the references: the attachment is saved before the header that names it,
    // and the members after the header they name. All three steps share the transaction, so a
    // failure in a later one is returned from inside it.
    if (auto s = SaveReferred<ConversationDetail>(conn, one, mode); !s) return s;
    if (auto sent = UpdateRecordById(conn, detail); !sent) return Forward(sent);
    return SaveOwned<ConversationDetail>(conn, one, mode);
  });
}

Status CreateConversationDetailUser(Conn& conn, ConversationDetailUser& member, Mode mode) {
  return InTransaction(conn, [&] { return InsertRecord(conn, member, mode); });
}

Result<std::vector<UserConversation>> GetUserConversationsByUserId(Conn& conn, std::string_view id,
                                                                   std::int64_t page) {
  // The id breaks ties of created_at; without it, rows of equal time could change places between
  // two reads and show up on two pages or on none.
  static const std::string sql =
      "SELECT " + SelectList<UserConversation>() +
      " FROM user_conversations WHERE user_id = $1 ORDER BY created_at DESC, id DESC LIMIT " +
      std::to_string(kPageSize) + " OFFSET $2";
  Params p;
  p.Add(std::string(id));
  p.Add(std::to_string(PageOffset(page)));
  auto rows = conn.Read(sql, p);
  if (!rows) return Forward(rows);
  return ReadRows<UserConversation>(*rows);
}

Status CreateUserConversation(Conn& conn, UserConversation& entry, Mode mode) {
  return InTransaction(conn, [&] { return InsertRecord(conn, entry, mode); });
}

namespace {

Status insertEntries(Conn& conn, std::vector<UserConversation>& entries, Mode mode,
                     const Conflict& conflict) {
  std::vector<UserConversation*> ptrs;
  for (auto& e : entries) ptrs.push_back(&e);
  // Checked before InTransaction, so an empty list is refused without starting a transaction.
  if (ptrs.empty()) return RefuseEmptyList();
  return InTransaction(conn,
                       [&] { return InsertRecords<UserConversation>(conn, ptrs, mode, conflict); });
}

}  // namespace

Status CreateUserConversations(Conn& conn, std::vector<UserConversation>& entries, Mode mode) {
  return insertEntries(conn, entries, mode, Conflict::None());
}

Status UpdateOrCreateUserConversations(Conn& conn, std::vector<UserConversation>& entries,
                                       Mode mode) {
  // An entry that exists keeps its created_at, and with it its place in the paged list above.
  return insertEntries(conn, entries, mode, Conflict::UpdateColumns({"admin"}));
}

}  // namespace murvale::database
