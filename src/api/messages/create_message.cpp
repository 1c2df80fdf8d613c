#include <optional>

#include "api/bodies.h"
#include "api/handlers.h"
#include "api/responses.h"
#include "api/uploads.h"
#include "database/stores.h"
#include "util/base64.h"
#include "util/files.h"

namespace murvale::api::messages {

namespace {

// The files a request has written; removed again unless the request's rows were committed.
class WrittenFiles {
 public:
  explicit WrittenFiles(const std::string& dir) : dir_(dir) {}
  WrittenFiles(const WrittenFiles&) = delete;
  WrittenFiles& operator=(const WrittenFiles&) = delete;
  ~WrittenFiles() {
    for (const auto& name : names_) util::RemoveFile(dir_, name);
  }
  void Add(std::string name) { names_.push_back(std::move(name)); }
  void Keep() { names_.clear(); }

 private:
  const std::string& dir_;
  std::vector<std::string> names_;
};

}  // namespace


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
    if (item.Data.Data.empty()) {
      auto bytes = util::DecodeBase64(item.Data.Attachment.Data);
      if (!bytes) return ErrorResponse(500, "Error");
      contents[i] = std::move(*bytes);
      item.Data.Attachment.Data.clear();
    }
    for (auto& row : item.Messages) row.Expiry = util::Time::ParseExpiry(row.ExpiryRaw);
  }

  WrittenFiles written(app.writeDir);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!contents[i]) continue;
    auto name = StoreUpload(app, *contents[i]);
    if (!name) return ErrorResponse(500, "Error");
    written.Add(*name);
    items[i].Data.Attachment.FilePath = std::move(*name);
    contents[i].reset();
  }

  std::vector<models::MessageData> payloads;
  std::vector<models::Message> rows;
  payloads.reserve(items.size());
  for (auto& item : items) {
    payloads.push_back(std::move(item.Data));
    for (auto& row : item.Messages) rows.push_back(std::move(row));
  }

  auto conn = app.pool.Acquire();
  if (!conn) return ErrorResponse(500, "Error");
  // All payloads first, then all rows, so each level costs one statement whatever the array's
  // length; a row may therefore name the payload of a later item.
  auto tx = database::Transaction::Begin(**conn);
  if (!tx || !database::CreateMessageDatas(**conn, payloads, database::Mode::kClient) ||
      !database::CreateMessages(**conn, rows, database::Mode::kClient) || !tx->Commit()) {
    return ErrorResponse(500, "Error");
  }
  written.Keep();
  return EmptyResponse(204);
}

}  // namespace murvale::api::messages
