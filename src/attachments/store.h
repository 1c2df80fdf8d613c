#pragma once

// The attachment store: where uploaded files are kept, behind one seam that the uploads, the
// file service of /files/, and the operators' program go through. Two stores: the directory
// (ATTACHMENTS_DIR, the default), and rows of the database (ATTACHMENTS_STORE=postgres), which
// leaves the instances nothing of their own to keep. Callers never see where a file is: a store
// of objects elsewhere would fit behind the same seam as a store that does not write in
// transactions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "database/pg/conn.h"
#include "database/pg/pool.h"
#include "http/static_files.h"
#include "util/error.h"
#include "util/uuid.h"

namespace murvale::attachments {

// One stored file, opened for reading.
class OpenedFile {
 public:
  OpenedFile(std::uint64_t size, std::int64_t modified) : size_(size), modified_(modified) {}
  virtual ~OpenedFile() = default;

  std::uint64_t Size() const { return size_; }
  // Seconds since the epoch.
  std::int64_t Modified() const { return modified_; }
  // Up to `most` bytes (at least one) from `offset` (below Size()) on; fewer when a stored piece
  // ends first. An error when the file went away or shrank since it was opened, or the store
  // failed. A store in the database reads on `conn`.
  virtual Result<std::string> Read(database::Conn& conn, std::uint64_t offset,
                                   std::uint64_t most) = 0;

 private:
  std::uint64_t size_;
  std::int64_t modified_;
};

// Reads a file being put into a store a piece at a time, as OpenedFile::Read does.
using PieceReader = std::function<Result<std::string>(std::uint64_t offset, std::uint64_t most)>;

class Store {
 public:
  virtual ~Store() = default;

  // Whether Write and Remove join the transaction open on their connection, so that a file
  // commits or vanishes with the rows written beside it. When false a file exists as soon as
  // Write returns and is gone as soon as Remove returns, whatever becomes of the transaction:
  // a writer removes the file whose row was not stored, and a remover waits for the commit
  // that removed the rows naming it.
  virtual bool WritesInTransaction() const = 0;

  // Stores `contents` under a fresh 32-letter random name and returns the name. A store that
  // writes in transactions writes on `conn`, inside the transaction open there (the caller's);
  // a file larger than one stored chunk takes a connection of the request's own then. Errors:
  // Error::Kind::kNoSpace for a full store; the text names the store and the failed step, never
  // the contents.
  virtual Result<std::string> Write(database::Conn& conn, std::string_view contents) = 0;

  // Why a Write failed, for counting ("no_space", "unwritable", "io", "database").
  virtual std::string_view FailureReason(const Error& error) const = 0;

  // The file `name`, opened; a not-found error (Error::IsNotFound) when there is none.
  virtual Result<std::unique_ptr<OpenedFile>> Open(database::Conn& conn, std::string_view name) = 0;

  // Removes the file `name`: true when it was removed, false when it was not there. A name
  // that cannot be a stored file's ("", ".", "..", with "/" or NUL) is refused. See
  // WritesInTransaction for when the removal takes effect.
  virtual Result<bool> Remove(database::Conn& conn, std::string_view name) = 0;

  // Before the commit of a request that wrote the file `name` for the attachment whose id the
  // client chose: a store that writes in transactions drops the file unless the row of
  // `attachmentId` names it (the row existed already and was only linked, keeping its own
  // file). Sent with the transaction's next statement. Other stores do nothing here.
  virtual Status DropUnlessNamed(database::Conn& conn, std::string_view name,
                                 const util::Uuid& attachmentId) = 0;

  // The name of every stored file, in byte order.
  virtual Result<std::vector<std::string>> Names(database::Conn& conn) = 0;

  // Stores the file `name` with the modification time `modified` and the `size` bytes that
  // `read` gives, whole or not at all, in place of any file of that name: for copying from
  // another store. Runs its own transaction on `conn` when it needs one.
  virtual Status Put(database::Conn& conn, std::string_view name, std::int64_t modified,
                     std::uint64_t size, const PieceReader& read) = 0;

  // The store as an operator knows it: "attachment directory /srv/attachments".
  virtual std::string Name() const = 0;
  // The file `name` as an operator finds it: a path, or the name and its table.
  virtual std::string Where(std::string_view name) const = 0;

  // Whether the store can take files now; the error text is the reason. For readiness and the
  // warning at start.
  virtual Status Usable() const = 0;
  // The bytes the store may still take, when it knows.
  virtual std::optional<std::uint64_t> FreeBytes() const = 0;

  // What /files/ serves: every stored file under its name, read on `pool` (which outlives the
  // source).
  virtual std::shared_ptr<http::FileSource> Files(database::Pool& pool) = 0;
};

// Files in `writeDir`, served from `serveDir` (the same directory, or a path that leads there).
std::unique_ptr<Store> DirectoryStore(std::string writeDir, std::string serveDir);

// Files as rows of attachment_files and attachment_chunks.
std::unique_ptr<Store> PostgresStore();

// The store the settings choose (ATTACHMENTS_STORE, ATTACHMENTS_DIR).
std::unique_ptr<Store> FromSettings(const app::Settings& settings);

}  // namespace murvale::attachments
