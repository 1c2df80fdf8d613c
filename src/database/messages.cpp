#include "database/messages.h"

namespace murvale::database {

using models::Attachment;
using models::Message;
using models::MessageData;

Status CreateMessageData(Conn& conn, MessageData& data, Mode mode) {
  return InTransaction(conn, [&] { return InsertRecord(conn, data, mode); });
}

Status CreateMessage(Conn& conn, Message& message, Mode mode) {
  return InTransaction(conn, [&] { return InsertRecord(conn, message, mode); });
}

Status CreateMessages(Conn& conn, std::vector<Message>& messages, Mode mode) {
  std::vector<Message*> ptrs;
  for (auto& m : messages) ptrs.push_back(&m);
  if (ptrs.empty()) return RefuseEmptyList();
  return InTransaction(conn,
                       [&] { return InsertRecords<Message>(conn, ptrs, mode, Conflict::None()); });
}

Result<std::vector<Message>> GetMessagesByAssociationKey(
    Conn& conn, std::string_view key, std::int64_t page,
    const std::optional<util::Time>& unexpiredAt) {
  // The page, its payloads and their attachments in one statement: this is the hottest read.
  // The key and the offset reach the planner only through one-row sub-selects, so every
  // execution is estimated alike and the prepared statement settles on its generic plan after
  // five runs: the index scan in page order, then payloads and attachments by primary key,
  // keeping that order, so the outer ORDER BY sorts nothing. The id breaks ties of created_at
  // (all rows of one send share it), so that every row is on exactly one page.
  // Shown the values, the planner costs a first page below that plan and plans the three-table
  // join anew on every read, which takes longer than running it, and sorts deep pages out of a
  // heap scan, which leaves ties in no fixed order.
  static const std::string sql =
      "SELECT " + SelectList<Message>("m") + ", " + SelectList<MessageData>("d") + ", " +
      SelectList<Attachment>("a") + " FROM (SELECT " + SelectList<Message>() +
      " FROM messages WHERE association_key = (SELECT $1::text) ORDER BY created_at DESC, id DESC"
      " LIMIT " +
      std::to_string(kPageSize) +
      " OFFSET (SELECT $2::bigint)) m"
      " LEFT JOIN message_data d ON d.id = m.message_data_id"
      " LEFT JOIN attachments a ON a.id = d.attachment_id ORDER BY m.created_at DESC, m.id DESC";
  // MESSAGE_EXPIRY=enforced: the same with a condition on the expiry beside the key's, a
  // statement of its own, so that the default text stays as it is; the time too reaches the
  // planner through a sub-select. (Empty, and so failing every read, should the key's condition
  // ever be written otherwise.)
  static const std::string unexpiredSql = [] {
    constexpr std::string_view kKey = "association_key = (SELECT $1::text)";
    const std::size_t at = sql.find(kKey);
    if (at == std::string::npos) return std::string();
    std::string text = sql;
    text.insert(at + kKey.size(), " AND (expiry IS NULL OR expiry >= (SELECT $3::timestamptz))");
    return text;
  }();
  Params p;
  p.Add(std::string(key));
  p.Add(std::to_string(PageOffset(page)));
  if (unexpiredAt) p.Add(TimestampText(*unexpiredAt));
  auto rows = conn.Read(unexpiredAt ? unexpiredSql : sql, p);
  if (!rows) return Forward(rows);
  const int dataFirst = static_cast<int>(ColumnCount<Message>());
  const int attachmentFirst = dataFirst + static_cast<int>(ColumnCount<MessageData>());
  std::vector<Message> out(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    Message& m = out[static_cast<std::size_t>(i)];
    if (auto s = ReadRow(*rows, i, 0, m); !s) return Forward(s);
    if (rows->IsNull(i, dataFirst)) continue;
    if (auto s = ReadRow(*rows, i, dataFirst, m.MessageData); !s) {
      return Forward(s);
    }
    if (rows->IsNull(i, attachmentFirst)) continue;
    if (auto s = ReadRow(*rows, i, attachmentFirst, m.MessageData.Attachment); !s) {
      return Forward(s);
    }
  }
  return out;
}

}  // namespace murvale::database
