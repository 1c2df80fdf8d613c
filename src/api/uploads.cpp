#include "api/uploads.h"

#include <unordered_map>

#include "app/log.h"
#include "database/attachments.h"
#include "metrics/metrics.h"
#include "task/blocking.h"
#include "util/base64.h"
#include "util/files.h"

namespace murvale::api {

Result<std::string> DecodeUpload(std::string_view base64) {
  Result<std::string> bytes = Fail("not decoded");
  if (auto ran = task::OffLoopIfLarge(base64.size(), [&] { bytes = util::DecodeBase64(base64); });
      !ran) {
    return Forward(ran);
  }
  return bytes;
}

Uploads::~Uploads() {
  for (const auto& file : written_) util::RemoveFile(dir_, file.name);
}

Status Uploads::Write(models::Attachment& attachment, std::string_view contents) {
  Result<std::string> name = Fail("not written");
  if (auto ran = task::OffLoop([&] { name = util::WriteFile(dir_, contents); }); !ran) {
    name = Forward(ran);
  }
  if (!name) {
    app::Report("Upload not stored: " + name.error().message);
    metrics::UploadFailed(util::WriteFailureReason(name.error()));
    return Forward(name);
  }
  metrics::UploadWritten(contents.size());
  written_.push_back({*name, attachment.ID});
  attachment.FilePath = std::move(*name);
  return {};
}

void Uploads::Keep(database::Conn& conn) {
  // Only an id the client chose can name a row that exists; a drawn one is always inserted.
  std::vector<util::Uuid> chosen;
  for (const auto& file : written_) {
    if (!file.chosenId.IsNil()) chosen.push_back(file.chosenId);
  }
  std::vector<Written> written = std::move(written_);
  written_.clear();
  if (chosen.empty()) return;
  auto stored = database::GetAttachmentsByIds(conn, chosen);
  if (!stored) return;
  std::unordered_map<util::Uuid, std::string, util::UuidHash> pathOf;
  for (auto& row : *stored) pathOf.emplace(row.ID, std::move(row.FilePath));
  for (const auto& file : written) {
    if (file.chosenId.IsNil()) continue;
    auto it = pathOf.find(file.chosenId);
    if (it == pathOf.end() || it->second != file.name) util::RemoveFile(dir_, file.name);
  }
}

void WarnIfUploadsWillFail(const std::string& directory) {
  if (auto usable = util::CheckWritableDirectory(directory); !usable) {
    app::Log("Warning: attachment directory " + directory +
             " cannot take uploads: " + usable.error().message);
  }
}

}  // namespace murvale::api
