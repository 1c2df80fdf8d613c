#include "api/auth/session.h"
#include "api/handlers.h"
#include "api/responses.h"
#include "api/uploads.h"
#include "database/users.h"

namespace murvale::api::auth {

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
  Uploads uploads(app.attachments, **conn);
  // The file, the attachment row and the user's reference commit together, so a failure
  // leaves none of them behind.
  auto stored = database::InTransaction(**conn, [&]() -> Status {
    if (auto written = uploads.Write(attachment, *bytes); !written) return written;
    models::User changes;
    changes.Attachment = std::move(attachment);
    if (auto s = database::UpdateUser(**conn, session.UserID.ToString(), changes); !s) return s;
    return uploads.Settle();
  });
  // A store that is full answers 503 with Retry-After; any other failure 500.
  if (!stored) return UploadRefused(stored.error());
  uploads.Keep();
  return EmptyResponse(204);
}

}  // namespace murvale::api::auth
