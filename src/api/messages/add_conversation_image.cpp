#include "api/handlers.h"
#include "api/responses.h"
#include "api/uploads.h"
#include "database/stores.h"
#include "util/base64.h"
#include "util/files.h"

namespace murvale::api::messages {

http::Response AddConversationImage(App& app, http::Request& request) {
  const std::string_view detailID = request.Param("detailID");
  auto conn = app.pool.Acquire();
  // Without a connection the header cannot be found, and that is answered as not found.
  if (!conn) return ErrorResponse(404, "Not Found");
  auto loaded = database::GetConversationDetailByID(**conn, detailID);
  if (!loaded) return ErrorResponse(404, "Not Found");

  models::Attachment attachment;
  if (!models::DecodeFirstValue(request.body, attachment) || attachment.Data.empty()) {
    return ErrorResponse(500, "Error");
  }
  auto bytes = util::DecodeBase64(attachment.Data);
  if (!bytes) return ErrorResponse(500, "Error");
  attachment.Data.clear();
  auto name = StoreUpload(app, *bytes);
  if (!name) return ErrorResponse(500, "Error");
  attachment.FilePath = *name;

  // Only the id and the new image: saving the loaded name and members again could undo a
  // change that another request made since they were read.
  models::ConversationDetail header;
  header.ID = loaded->ID;
  header.Attachment = std::move(attachment);

  auto tx = database::Transaction::Begin(**conn);
  if (!tx || !database::UpdateConversationDetail(**conn, header, database::Mode::kClient) ||
      !tx->Commit()) {
    util::RemoveFile(app.writeDir, *name);
    return ErrorResponse(500, "Error");
  }
  return EmptyResponse(204);
}

}  // namespace murvale::api::messages
