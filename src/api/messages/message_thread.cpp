#include "api/handlers.h"
#include "api/page.h"
#include "api/responses.h"
#include "database/messages.h"

namespace murvale::api::messages {

http::Response Messages(App& app, http::Request& request) {
  const std::int64_t page = ReadPage(request.rawQuery);
  auto conn = app.pool.Shared();
  if (!conn) return ErrorResponse(500, "Error");
  auto rows = database::GetMessagesByAssociationKey(
      **conn, request.Param("associationKey"), page,
      app.messageExpiryEnforced ? std::optional(util::Time::Now()) : std::nullopt);
  if (!rows) return ErrorResponse(500, "Error");
  for (auto& row : *rows) {
    auto& payload = row.MessageData;
    if (payload.AttachmentID) payload.Attachment.ImageLink = payload.Attachment.FilePath;
  }
  return JsonResponse(200, *rows);
}

}  // namespace murvale::api::messages
