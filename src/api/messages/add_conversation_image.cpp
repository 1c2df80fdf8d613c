#include "api/handlers.h"
#include "api/responses.h"
#include "api/uploads.h"
#include "database/conversations.h"

namespace murvale::api::messages {

http::Response AddConversationImage(App& app, http::Request& request) {
  const std::string_view detailID = request.Param("detailID");
  auto conn = app.pool.Acquire();
  // A database that fails to answer says nothing about whether the conversation exists.
  if (!conn) return ServiceUnavailable();
  auto loaded = database::GetConversationDetailByID(**conn, detailID);
  if (!loaded) {
    return loaded.error().NamesNothing() ? ErrorResponse(404, "Not Found") : ServiceUnavailable();
  }

  models::Attachment attachment;
  if (!models::DecodeFirstValue(request.body, attachment) || attachment.Data.empty()) {
    return ErrorResponse(500, "Error");
  }
  auto bytes = DecodeUpload(attachment.Data);
  if (!bytes) return ErrorResponse(500, "Error");
  attachment.Data.clear();
  Uploads uploads(app.attachments, **conn);

  auto stored = database::InTransaction(**conn, [&]() -> Status {
    if (auto written = uploads.Write(attachment, *bytes); !written) return written;
    // Only the id and the new image: saving the loaded name and members again could undo a
    // change that another request made since they were read.
    models::ConversationDetail header;
    header.ID = loaded->ID;
    header.Attachment = std::move(attachment);
    if (auto s = database::UpdateConversationDetail(**conn, header, database::Mode::kClient); !s) {
      return s;
    }
    return uploads.Settle();
  });
  // A store that is full answers 503 with Retry-After; any other failure 500.
  if (!stored) return UploadRefused(stored.error());
  uploads.Keep();
  return EmptyResponse(204);
}

}  // namespace murvale::api::messages
