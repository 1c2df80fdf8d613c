/*
 * Inserts a list of message payloads in one transaction, through pointers into the caller's
 * vector, and refuses an empty list beforehand.
 */
#include "database/messages.h"

namespace murvale::database {

Status CreateMessageDatas(Conn& conn, std::vector<models::MessageData>& data, Mode mode) {
  std::vector<models::MessageData*> ptrs;
  ptrs.reserve(data.size());
  for (auto& d : data) ptrs.push_back(&d);
  if (ptrs.empty()) return RefuseEmptyList();
  return InTransaction(
      conn, [&] { return InsertRecords<models::MessageData>(conn, ptrs, mode, Conflict::None()); });
}

}  // namespace murvale::database
