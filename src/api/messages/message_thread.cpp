#include "api/handlers.h"
#include "api/page.h"
#include "api/responses.h"
#include "database/messages.h"

namespace murvale::api::messages {

http::Response Messages(App& app, http::Request& request) {
  const std::int64_t page = ReadPage(request.rawQuery);
  auto conn = app.pool.Shared();
  if (!conn) return ErrorResponse(500, "Error");
  // Written straight from the result: the page is the largest answer most clients ask for most.
  auto body = database::GetMessagePageJson(
      **conn, request.Param("associationKey"), page,
      [](models::Attachment& a) { a.ImageLink = a.FilePath; },
      app.messageExpiryEnforced ? std::optional(util::Time::Now()) : std::nullopt);
  if (!body) return ErrorResponse(500, "Error");
  return JsonBody(200, std::move(*body));
}

}  // namespace murvale::api::messages
