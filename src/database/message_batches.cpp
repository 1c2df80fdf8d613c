#include "database/stores.h"

namespace murvale::database {

Status CreateMessageDatas(Conn& conn, std::vector<models::MessageData>& data, Mode mode) {
  std::vector<models::MessageData*> ptrs;
  ptrs.reserve(data.size());
  for (auto& d : data) ptrs.push_back(&d);
  if (ptrs.empty()) return Fail("empty slice found");
  auto tx = Transaction::Begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto s = InsertRecords<models::MessageData>(conn, ptrs, mode, Conflict::None()); !s) {
    return s;
  }
  return tx->Commit();
}

}  // namespace murvale::database
