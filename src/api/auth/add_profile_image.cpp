#include "api/auth/session.h"
#include "api/handlers.h"
#include "api/responses.h"
#include "api/uploads.h"
#include "database/users.h"

namespace murvale::api::auth {

namespace {

// Links the stored file to the user: the attachment row and the user's reference commit
// together, so a failure leaves neither behind.
Status linkImage(database::Conn& conn, const util::Uuid& userID, models::Attachment attachment) {
  return database::InTransaction(conn, [&] {
    models::User changes;
    changes.Attachment = std::move(attachment);
    return database::UpdateUser(conn, userID.ToString(), changes);
  });
}

}  // namespace

http::Response AddProfileImage(App& app, http::Request& request) {
  const models::Session& session = CurrentSession(request);
  models::Attachment attachment;
  if (!models::DecodeFirstValue(request.body, attachment)) return ErrorResponse(500, "Error");
  if (attachment.Data.empty()) return ErrorResponse(500, "Error");
  auto bytes = DecodeUpload(attachment.Data);
  if (!bytes) return ErrorResponse(500, "Error");
  attachment.Data.clear();

  // The connection comes first, so that a busy pool does not leave a file behind.
  auto conn = app.pool.Acquire();
  if (!conn) return ErrorResponse(500, "Error");
  Uploads uploads(app.writeDir);
  if (auto written = uploads.Write(attachment, *bytes); !written) {
    return UploadRefused(written.error());
  }
  if (!linkImage(**conn, session.UserID, std::move(attachment))) return ErrorResponse(500, "Error");
  uploads.Keep(**conn);
  return EmptyResponse(204);
}

}  // namespace murvale::api::auth
