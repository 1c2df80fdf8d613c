#include "api/auth/session.h"
#include "api/handlers.h"
#include "api/responses.h"
#include "api/uploads.h"
#include "database/stores.h"
#include "util/base64.h"
#include "util/files.h"

namespace murvale::api::auth {

namespace {

// Links the stored file to the user: the attachment row and the user's reference commit
// together, so a failure leaves neither behind.
Status linkImage(database::Conn& conn, const util::Uuid& userID, models::Attachment attachment) {
  auto tx = database::Transaction::Begin(conn);
  if (!tx) return std::unexpected(tx.error());
  models::User changes;
  changes.Attachment = std::move(attachment);
  if (auto s = database::UpdateUser(conn, userID.ToString(), changes); !s) return s;
  return tx->Commit();
}

}  // namespace

http::Response AddProfileImage(App& app, http::Request& request) {
  const models::Session& session = CurrentSession(request);
  models::Attachment attachment;
  if (!models::DecodeFirstValue(request.body, attachment)) return ErrorResponse(500, "Error");
  if (attachment.Data.empty()) return ErrorResponse(500, "Error");
  auto bytes = util::DecodeBase64(attachment.Data);
  if (!bytes) return ErrorResponse(500, "Error");
  attachment.Data.clear();

  // The connection comes first, so that a busy pool does not leave a file behind.
  auto conn = app.pool.Acquire();
  if (!conn) return ErrorResponse(500, "Error");
  auto name = StoreUpload(app, *bytes);
  if (!name) return ErrorResponse(500, "Error");
  attachment.FilePath = *name;
  if (!linkImage(**conn, session.UserID, std::move(attachment))) {
    util::RemoveFile(app.writeDir, *name);
    return ErrorResponse(500, "Error");
  }
  return EmptyResponse(204);
}

}  // namespace murvale::api::auth
