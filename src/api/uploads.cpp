/*
 * Decodes uploads and ties the files a request writes to the fate of their rows. Write lists each
 * stored file in written_, and the later steps work from that list: Settle before the commit, Keep
 * after it, and the destructor for whatever is still listed. Which of them does the work depends
 * on whether the store writes in transactions.
 */
#include "api/uploads.h"

#include <unordered_map>

#include "app/log.h"
#include "database/attachments.h"
#include "metrics/metrics.h"
#include "task/blocking.h"
#include "util/base64.h"

namespace murvale::api {

Result<std::string> DecodeUpload(std::string_view base64) {
  // The initial error is a placeholder that the decoding overwrites; if the decoding could not be
  // run, the error from running it is returned instead.
  Result<std::string> bytes = Fail("not decoded");
  if (auto ran = task::OffLoopIfLarge(base64.size(), [&] { bytes = util::DecodeBase64(base64); });
      !ran) {
    return Forward(ran);
  }
  return bytes;
}

Uploads::~Uploads() {
  if (store_.WritesInTransaction()) return;
  for (const auto& file : written_) (void)store_.Remove(conn_, file.name);
}

Status Uploads::Write(models::Attachment& attachment, std::string_view contents) {
  auto name = store_.Write(conn_, contents);
  if (!name) {
    app::Report("Upload not stored: " + name.error().message);
    metrics::UploadFailed(store_.FailureReason(name.error()));
    return Forward(name);
  }
  metrics::UploadWritten(contents.size());
  // The name is copied into the list before the next line moves it into the attachment. A failed
  // write returned earlier, so it leaves nothing to remove.
  written_.push_back({*name, attachment.ID});
  attachment.FilePath = std::move(*name);
  return {};
}

Status Uploads::Settle() {
  if (!store_.WritesInTransaction()) return {};
  // Only an id the client chose can name a row that exists; a drawn one is always inserted.
  for (const auto& file : written_) {
    if (file.chosenId.IsNil()) continue;
    if (auto s = store_.DropUnlessNamed(conn_, file.name, file.chosenId); !s) return s;
  }
  return {};
}

void Uploads::Keep() {
  std::vector<Written> written = std::move(written_);
  // Emptying the list disarms the destructor, so the early returns below leave the files in place.
  written_.clear();
  if (store_.WritesInTransaction()) return;
  std::vector<util::Uuid> chosen;
  for (const auto& file : written) {
    if (!file.chosenId.IsNil()) chosen.push_back(file.chosenId);
  }
  if (chosen.empty()) return;
  auto stored = database::GetAttachmentsByIds(conn_, chosen);
  if (!stored) return;
  std::unordered_map<util::Uuid, std::string, util::UuidHash> pathOf;
  for (auto& row : *stored) pathOf.emplace(row.ID, std::move(row.FilePath));
  for (const auto& file : written) {
    if (file.chosenId.IsNil()) continue;
    auto it = pathOf.find(file.chosenId);
    // If the client's id already had a row naming file A, the new file B is not the stored path
    // and is removed. A file whose id has no row goes too.
    if (it == pathOf.end() || it->second != file.name) (void)store_.Remove(conn_, file.name);
  }
}

void WarnIfUploadsWillFail(const attachments::Store& store) {
  if (auto usable = store.Usable(); !usable) {
    app::Log("Warning: " + store.Name() + " cannot take uploads: " + usable.error().message);
  }
}

}  // namespace murvale::api
