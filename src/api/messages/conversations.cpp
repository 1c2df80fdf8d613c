#include "database/conversations.h"

#include "api/auth/session.h"
#include "api/handlers.h"
#include "api/page.h"
#include "api/responses.h"
#include "http/query.h"

namespace murvale::api::messages {

namespace {

// Every comma separates two ids; nothing is trimmed and empty pieces stay, so a list such as
// "a," or "a, b" names a piece that is not an id and the read refuses it as a whole.
std::vector<std::string> splitIds(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

http::Response ConversationList(App& app, http::Request& request) {
  const std::int64_t page = ReadPage(request.rawQuery);
  const std::string userID = auth::CurrentSession(request).UserID.ToString();
  auto conn = app.pool.Shared();
  if (!conn) return ErrorResponse(500, "Error");
  auto entries = database::GetUserConversationsByUserId(**conn, userID, page);
  if (!entries) return ErrorResponse(500, "Error");
  return JsonResponse(200, *entries);
}

http::Response ConversationDetailsList(App& app, http::Request& request) {
  auto ids = http::QueryFirst(request.rawQuery, "conversation_detail_ids");
  if (!ids) return ErrorResponse(502, "Invalid Data");
  auto conn = app.pool.Shared();
  if (!conn) return ErrorResponse(500, "Error");
  auto details = database::GetConversationDetailsByIds(**conn, splitIds(*ids));
  if (!details) return ErrorResponse(500, "Error");
  for (auto& detail : *details) {
    if (detail.AttachmentID) detail.Attachment.ImageLink = detail.Attachment.FilePath;
  }
  return JsonResponse(200, *details);
}

}  // namespace murvale::api::messages
