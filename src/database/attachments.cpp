/*
 * Reads attachment rows by a list of ids, and a fixed-order sample of the file paths they store.
 */
#include "database/attachments.h"

namespace murvale::database {

Result<std::vector<models::Attachment>> GetAttachmentsByIds(Conn& conn,
                                                            const std::vector<util::Uuid>& ids) {
  // Returns before the connection is used, since the WHERE below would have no id to match.
  if (ids.empty()) return std::vector<models::Attachment>{};
  std::string sql = "SELECT " + SelectList<models::Attachment>() + " FROM attachments WHERE ";
  Params p;
  AppendIdMatch(sql, p, "id", ids);
  auto rows = conn.Read(sql, p);
  if (!rows) return Forward(rows);
  return ReadRows<models::Attachment>(*rows);
}

Result<std::vector<std::string>> SampleStoredFileNames(Conn& conn, int most) {
  Params p;
  p.Add(std::to_string(most));
  // Ordered by id, so repeated calls over unchanged rows give the same sample.
  auto rows =
      conn.Exec("SELECT file_path FROM attachments WHERE file_path <> '' ORDER BY id LIMIT $1", p);
  if (!rows) return Forward(rows);
  std::vector<std::string> names;
  for (int i = 0; i < rows->size(); ++i) names.emplace_back(rows->Text(i, 0));
  return names;
}

}  // namespace murvale::database
