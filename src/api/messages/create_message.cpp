#include <optional>

#include "api/bodies.h"
#include "api/handlers.h"
#include "api/publish.h"
#include "api/responses.h"
#include "api/uploads.h"
#include "database/messages.h"
#include "models/expiry_text.h"

namespace murvale::api::messages {

http::Response CreateMessage(App& app, http::Request& request) {
  std::vector<rawMessageData> items;
  if (!models::DecodeFirstValue(request.body, items)) return ErrorResponse(500, "Error");
  if (items.empty()) return EmptyResponse(204);

  // Whatever can be refused without the database is refused before any file is written: the
  // store would refuse an empty row list anyway, after the files were on disk.
  std::vector<std::optional<std::string>> contents(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    if (item.Messages.empty()) return ErrorResponse(500, "Error");
    // A payload without text is a file message, even when no attachment came with it.
    if (item.Payload.Data.empty()) {
      auto bytes = DecodeUpload(item.Payload.Attachment.Data);
      if (!bytes) return ErrorResponse(500, "Error");
      contents[i] = std::move(*bytes);
      item.Payload.Attachment.Data.clear();
    }
    for (auto& row : item.Messages) row.Expiry = models::ParseExpiryText(row.ExpiryRaw);
  }

  // The transaction waits for no answer, so it goes whole on the I/O thread's shared connection
  // (unless a file larger than one stored chunk takes a connection of its own).
  auto conn = app.pool.Shared();
  if (!conn) return ErrorResponse(500, "Error");
  Uploads uploads(app.attachments, **conn);
  std::vector<models::Message> rows;
  // All payloads first, then all rows, so each level costs one statement whatever the array's
  // length; a row may therefore name the payload of a later item.
  auto stored = database::InTransaction(**conn, [&]() -> Status {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!contents[i]) continue;
      if (auto written = uploads.Write(items[i].Payload.Attachment, *contents[i]); !written) {
        return written;
      }
      contents[i].reset();
    }
    std::vector<models::MessageData> payloads;
    payloads.reserve(items.size());
    for (auto& item : items) {
      payloads.push_back(std::move(item.Payload));
      for (auto& row : item.Messages) rows.push_back(std::move(row));
    }
    if (auto s = database::CreateMessageDatas(**conn, payloads, database::Mode::kClient); !s) {
      return s;
    }
    if (auto s = database::CreateMessages(**conn, rows, database::Mode::kClient); !s) return s;
    return uploads.Settle();
  });
  // A store that is full answers 503 with Retry-After; any other failure 500.
  if (!stored) return UploadRefused(stored.error());
  uploads.Keep();
  PublishMessages(app, rows);
  return EmptyResponse(204);
}

}  // namespace murvale::api::messages
