#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/pg/pg.h"
#include "models/records.h"
#include "util/error.h"
#include "util/uuid.h"

namespace murvale::api {

// The bytes of an upload's Base64 text, decoded off the I/O thread when large; an error for text
// that is not strict Base64.
Result<std::string> DecodeUpload(std::string_view base64);

// The files one request writes for its attachments. A file stays only when the row that names
// it was stored: unless Keep() is called after the commit, every file is removed again when
// this goes out of scope, and Keep() removes the files whose row was not inserted.
class Uploads {
 public:
  explicit Uploads(const std::string& dir) : dir_(dir) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;
  ~Uploads();

  // Writes `contents` to a new file (off the I/O thread) and names it in `attachment.FilePath`.
  // A failure is also logged, as one line naming the directory, the failed step and the
  // system's reason (never the contents), so that an operator sees why uploads fail while the
  // client gets its route's usual answer (UploadRefused). Counted by reason in the metrics.
  Status Write(models::Attachment& attachment, std::string_view contents);

  // After the commit. An attachment whose id named a row already stored was only linked to that
  // row, so its new file names nothing and is removed. Files whose rows cannot be checked (the
  // database failing) are kept: a stray file is better than a row without its file.
  void Keep(database::Conn& conn);

 private:
  struct Written {
    std::string name;
    util::Uuid chosenId;  // the id the client gave the attachment, nil when none
  };
  const std::string& dir_;
  std::vector<Written> written_;
};

// Logs one warning line, naming `directory` and the reason, when it cannot take uploads
// (missing, not a directory, not writable for this process). Meant for start-up: the server
// serves anyway, and every upload fails until the directory is fixed.
void WarnIfUploadsWillFail(const std::string& directory);

}  // namespace murvale::api
