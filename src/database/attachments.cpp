#include "database/stores.h"

namespace murvale::database {

Result<std::vector<models::Attachment>> GetAttachmentsByIds(Conn& conn,
                                                            const std::vector<util::Uuid>& ids) {
  if (ids.empty()) return std::vector<models::Attachment>{};
  std::string sql = "SELECT " + SelectList<models::Attachment>() + " FROM attachments WHERE ";
  Params p;
  AppendIdMatch(sql, p, "id", ids);
  auto rows = conn.Read(sql, p);
  if (!rows) return Forward(rows);
  return ReadRows<models::Attachment>(*rows);
}

}  // namespace murvale::database
