#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attachments/store.h"
#include "database/pg/pg.h"
#include "models/records.h"
#include "util/error.h"
#include "util/uuid.h"

namespace murvale::api {

// The bytes of an upload's Base64 text, decoded off the I/O thread when large; an error for text
// that is not strict Base64.
Result<std::string> DecodeUpload(std::string_view base64);

// The files one request writes for its attachments, on `conn`, inside the transaction that
// stores their rows. A file stays only when the row that names it was stored. A store that
// writes in transactions keeps that by itself, with Settle's help; for the others, unless
// Keep() is called after the commit, every file is removed again when this goes out of scope,
// and Keep() removes the files whose row was not inserted.
class Uploads {
 public:
  Uploads(attachments::Store& store, database::Conn& conn) : store_(store), conn_(conn) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;
  ~Uploads();

  // Writes `contents` as a new file and names it in `attachment.FilePath`. Call it inside the
  // transaction that stores the row. A failure is also logged, as one line naming the store,
  // the failed step and the reason (never the contents), so that an operator sees why uploads
  // fail while the client gets its route's usual answer (UploadRefused of the error, which the
  // transaction passes on). Counted by reason in the metrics.
  Status Write(models::Attachment& attachment, std::string_view contents);

  // Inside the transaction, after the rows were written: a file whose attachment id named a
  // row already stored was only linked to that row, so it names nothing; a store that writes
  // in transactions drops it before the commit.
  Status Settle();

  // After the commit, for a store that does not write in transactions: removes the files that
  // Settle would have dropped. Files whose rows cannot be checked (the database failing) are
  // kept: a stray file is better than a row without its file.
  void Keep();

 private:
  struct Written {
    std::string name;
    util::Uuid chosenId;  // the id the client gave the attachment, nil when none
  };
  attachments::Store& store_;
  database::Conn& conn_;
  std::vector<Written> written_;
};

// Logs one warning line, naming the store and the reason, when it cannot take uploads (a
// directory missing, not a directory, not writable for this process). Meant for start-up: the
// server serves anyway, and every upload fails until the store is fixed.
void WarnIfUploadsWillFail(const attachments::Store& store);

}  // namespace murvale::api
