#include "database/messages.h"

#include "database/records/row_json.h"
#include "json/writer.h"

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

namespace {

// A conversation's page, its payloads and their attachments in one statement: this is the
// hottest read. The key and the offset reach the planner only through one-row sub-selects, so
// every execution is estimated alike and the prepared statement settles on its generic plan
// after five runs: the index scan in page order, then payloads and attachments by primary key,
// keeping that order, so the outer ORDER BY sorts nothing. The id breaks ties of created_at
// (all rows of one send share it), so that every row is on exactly one page.
// Shown the values, the planner costs a first page below that plan and plans the three-table
// join anew on every read, which takes longer than running it, and sorts deep pages out of a
// heap scan, which leaves ties in no fixed order.
Result<Rows> readPage(Conn& conn, std::string_view key, std::int64_t page,
                      const std::optional<util::Time>& unexpiredAt) {
  // `also`: the conditions beside the key's.
  auto text = [](std::string_view also) {
    return "SELECT " + SelectList<Message>("m") + ", " + SelectList<MessageData>("d") + ", " +
           SelectList<Attachment>("a") + " FROM (SELECT " + SelectList<Message>() +
           " FROM messages WHERE association_key = (SELECT $1::text)" + std::string(also) +
           " ORDER BY created_at DESC, id DESC LIMIT " + std::to_string(kPageSize) +
           " OFFSET (SELECT $2::bigint)) m"
           " LEFT JOIN message_data d ON d.id = m.message_data_id"
           " LEFT JOIN attachments a ON a.id = d.attachment_id"
           " ORDER BY m.created_at DESC, m.id DESC";
  };
  static const std::string sql = text("");
  // MESSAGE_EXPIRY=enforced: a statement of its own, so that the default text stays as it is;
  // the time too reaches the planner through a sub-select.
  static const std::string unexpiredSql =
      text(" AND (expiry IS NULL OR expiry >= (SELECT $3::timestamptz))");
  Params p;
  p.Add(std::string(key));
  p.Add(std::to_string(PageOffset(page)));
  if (unexpiredAt) p.Add(TimestampText(*unexpiredAt));
  return conn.Read(unexpiredAt ? unexpiredSql : sql, p);
}

// Where the payload's and the attachment's columns start in the page's rows.
const int kDataCol = static_cast<int>(ColumnCount<Message>());
const int kAttachmentCol = kDataCol + static_cast<int>(ColumnCount<MessageData>());

}  // namespace

Result<std::vector<Message>> GetMessagesByAssociationKey(Conn& conn, std::string_view key,
                                                         std::int64_t page) {
  auto rows = readPage(conn, key, page, std::nullopt);
  if (!rows) return Forward(rows);
  std::vector<Message> out(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    Message& m = out[static_cast<std::size_t>(i)];
    if (auto s = ReadRow(*rows, i, 0, m); !s) return Forward(s);
    if (rows->IsNull(i, kDataCol)) continue;
    if (auto s = ReadRow(*rows, i, kDataCol, m.MessageData); !s) {
      return Forward(s);
    }
    if (rows->IsNull(i, kAttachmentCol)) continue;
    if (auto s = ReadRow(*rows, i, kAttachmentCol, m.MessageData.Attachment); !s) {
      return Forward(s);
    }
  }
  return out;
}

Result<std::string> GetMessagePageJson(Conn& conn, std::string_view key, std::int64_t page,
                                       void (*show)(Attachment&),
                                       const std::optional<util::Time>& unexpiredAt) {
  auto rows = readPage(conn, key, page, unexpiredAt);
  if (!rows) return Forward(rows);
  std::string out;
  // About what a page of full-size payloads takes, so that it is seldom copied as it grows.
  out.reserve(static_cast<std::size_t>(rows->size()) * 1600 + 2);
  json::Writer w(out);
  w.BeginArray();
  for (int i = 0; i < rows->size(); ++i) {
    // A record of rows the LEFT JOINs found none for is written as an empty one, as the
    // records GetMessagesByAssociationKey returns hold it.
    auto attachment = [&](json::Writer& aw, const auto&) -> Status {
      Attachment a;
      if (!rows->IsNull(i, kAttachmentCol)) {
        if (auto s = ReadRow(*rows, i, kAttachmentCol, a); !s) return s;
        show(a);
      }
      models::WriteValue(aw, a);
      return {};
    };
    auto payload = [&](json::Writer& dw, const auto&) -> Status {
      if (rows->IsNull(i, kDataCol)) {
        models::WriteValue(dw, MessageData{});
        return {};
      }
      return WriteRowRecord<MessageData>(dw, *rows, i, kDataCol, attachment);
    };
    if (auto s = WriteRowRecord<Message>(w, *rows, i, 0, payload); !s) return Forward(s);
  }
  w.EndArray();
  return out;
}

}  // namespace murvale::database
