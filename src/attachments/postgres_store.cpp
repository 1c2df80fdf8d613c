#include <algorithm>
#include <utility>

#include "attachments/store.h"
#include "database/records/writing.h"
#include "http/sniff.h"
#include "models/records.h"
#include "util/files.h"
#include "util/random.h"

namespace murvale::attachments {
namespace {

using database::Conn;
using database::Params;

// The bytes of every chunk but a file's last: a range reads only the chunks it covers, and the
// file service sends a file one chunk a piece.
constexpr std::uint64_t kChunkBytes = http::kStreamPiece;
constexpr std::size_t kNameLength = 32;

constexpr std::string_view kFilesTable = models::Describe<models::StoredFile>::table;
constexpr std::string_view kChunksTable = models::Describe<models::FileChunk>::table;

class DatabaseFile final : public OpenedFile {
 public:
  DatabaseFile(models::StoredFile row, std::string head)
      : OpenedFile(static_cast<std::uint64_t>(row.Size), row.ModifiedAt.seconds),
        row_(std::move(row)),
        head_(std::move(head)) {}

  // The first bytes (up to http::kSniffLength), read with the row.
  const std::string& Head() const { return head_; }

  Result<std::string> Read(Conn& conn, std::uint64_t offset, std::uint64_t most) override {
    const auto chunk = static_cast<std::uint64_t>(row_.ChunkSize);
    if (offset >= Size() || most == 0 || chunk == 0) return Fail("read past the end of the file");
    const std::uint64_t within = offset % chunk;
    const std::uint64_t want = std::min({most, chunk - within, Size() - offset});
    Params p;
    p.Add(row_.ID.ToString());
    p.Add(std::to_string(offset / chunk));
    p.Add(std::to_string(within + 1));  // substring counts from 1
    p.Add(std::to_string(want));
    static const std::string sql = "SELECT substring(data from $3::integer for $4::integer) FROM " +
                                   std::string(kChunksTable) + " WHERE file_id = $1 AND seq = $2";
    auto rows = conn.Read(sql, p);
    if (!rows) return Forward(rows);
    models::Bytes bytes;
    if (rows->size() == 1) {
      if (auto s = database::Scan(*rows, 0, 0, bytes); !s) return Forward(s);
    }
    // The file was removed since it was opened, or replaced by a copy under a new id.
    if (bytes.data.size() != want) return Fail("stored file " + row_.Name + " changed");
    return std::move(bytes.data);
  }

 private:
  models::StoredFile row_;
  std::string head_;
};

// A file's region as the server streams it: each piece read on the loop's shared connection,
// beside other requests' reads, so a download holds no connection of the pool between pieces.
class RegionSource final : public http::StreamSource {
 public:
  RegionSource(database::Pool& pool, std::shared_ptr<DatabaseFile> file)
      : pool_(pool), file_(std::move(file)) {}
  Result<std::string> Read(std::uint64_t offset, std::uint64_t most) override {
    auto conn = pool_.Shared();
    if (!conn) return Forward(conn);
    return file_->Read(**conn, offset, most);
  }

 private:
  database::Pool& pool_;
  std::shared_ptr<DatabaseFile> file_;
};

class ServedFile final : public http::SourceFile {
 public:
  ServedFile(database::Pool& pool, std::shared_ptr<DatabaseFile> file)
      : region_(std::make_shared<RegionSource>(pool, file)), file_(std::move(file)) {}
  std::uint64_t Size() const override { return file_->Size(); }
  std::int64_t Mtime() const override { return file_->Modified(); }
  std::string Head(std::size_t n) override { return file_->Head().substr(0, n); }
  http::BodyPart Region(std::uint64_t offset, std::uint64_t length) override {
    return http::StreamBody{region_, offset, length};
  }

 private:
  std::shared_ptr<http::StreamSource> region_;
  std::shared_ptr<DatabaseFile> file_;
};

class Database;

// The files by name, flat: "/" is the one directory (never listed), and a path with more
// segments names nothing, as a file used as a directory does.
class DatabaseFiles final : public http::FileSource {
 public:
  DatabaseFiles(Database& store, database::Pool& pool) : store_(store), pool_(pool) {}
  Entry Find(std::string_view path) override;
  std::expected<std::unique_ptr<http::SourceFile>, int> Open(Entry& entry) override {
    return std::move(entry.opened);
  }

 private:
  Database& store_;
  database::Pool& pool_;
};

class Database final : public Store {
 public:
  bool WritesInTransaction() const override { return true; }

  Result<std::string> Write(Conn& conn, std::string_view contents) override {
    // A name already taken fails the transaction on the unique name, where the directory
    // draws again: with 52^32 names, never in practice, and never a file replaced.
    auto name = util::RandomString(kNameLength);
    if (!name) return Forward(name);
    if (auto s = Insert(conn, *name, util::Time::Now(), contents.size(),
                        [&](std::uint64_t offset, std::uint64_t most) -> Result<std::string> {
                          return std::string(contents.substr(offset, most));
                        });
        !s) {
      return Forward(s);
    }
    return std::move(*name);
  }

  std::string_view FailureReason(const Error&) const override { return "database"; }

  Result<std::unique_ptr<OpenedFile>> Open(Conn& conn, std::string_view name) override {
    return OpenRow(conn, name);
  }

  // The row of `name` and its first bytes, in one statement.
  Result<std::unique_ptr<DatabaseFile>> OpenRow(Conn& conn, std::string_view name) {
    Params p;
    p.Add(std::string(name));
    p.Add(std::to_string(http::kSniffLength));
    // A miss is an ordinary answer (a stale link, a probe), not a failure to report.
    static const std::string sql = "SELECT " + database::SelectList<models::StoredFile>("f") +
                                   ", substring(c.data from 1 for $2::integer) FROM " +
                                   std::string(kFilesTable) + " f LEFT JOIN " +
                                   std::string(kChunksTable) +
                                   " c ON c.file_id = f.id AND c.seq = 0 WHERE f.name = $1";
    auto rows = conn.Read(sql, p);
    if (!rows) return Forward(rows);
    if (rows->size() == 0) return Fail(Error::NotFound("no stored file of that name"));
    models::StoredFile row;
    if (auto s = database::ReadRow(*rows, 0, 0, row); !s) return Forward(s);
    models::Bytes head;
    const int headColumn = static_cast<int>(database::ColumnCount<models::StoredFile>());
    if (auto s = database::Scan(*rows, 0, headColumn, head); !s) return Forward(s);
    return std::make_unique<DatabaseFile>(std::move(row), std::move(head.data));
  }

  Result<bool> Remove(Conn& conn, std::string_view name) override {
    if (!util::IsStoredFileName(name)) return Fail("not the name of a stored file");
    Params p;
    p.Add(std::string(name));
    // The chunks go with the row (ON DELETE CASCADE).
    auto rows = conn.Exec("DELETE FROM " + std::string(kFilesTable) + " WHERE name = $1", p);
    if (!rows) return Forward(rows);
    return rows->Affected() > 0;
  }

  Status DropUnlessNamed(Conn& conn, std::string_view name,
                         const util::Uuid& attachmentId) override {
    Params p;
    p.Add(std::string(name));
    p.Add(attachmentId.ToString());
    return conn.Defer("DELETE FROM " + std::string(kFilesTable) +
                          " WHERE name = $1 AND NOT EXISTS (SELECT 1 FROM " +
                          std::string(models::Describe<models::Attachment>::table) +
                          " WHERE id = $2 AND file_path = $1)",
                      p);
  }

  Result<std::vector<std::string>> Names(Conn& conn) override {
    auto rows =
        conn.Exec("SELECT name FROM " + std::string(kFilesTable) + " ORDER BY name COLLATE \"C\"");
    if (!rows) return Forward(rows);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(rows->size()));
    for (int i = 0; i < rows->size(); ++i) names.emplace_back(rows->Text(i, 0));
    return names;
  }

  Status Put(Conn& conn, std::string_view name, std::int64_t modified, std::uint64_t size,
             const PieceReader& read) override {
    if (!util::IsStoredFileName(name)) return Fail("not the name of a stored file");
    return database::InTransaction(conn, [&]() -> Status {
      Params p;
      p.Add(std::string(name));
      if (auto s = conn.Defer("DELETE FROM " + std::string(kFilesTable) + " WHERE name = $1", p);
          !s) {
        return s;
      }
      return Insert(conn, name, util::Time::Utc(modified, 0), size, read);
    });
  }

  std::string Name() const override { return "attachment table " + std::string(kFilesTable); }

  std::string Where(std::string_view name) const override {
    return std::string(name) + " in " + std::string(kFilesTable);
  }
  Status Usable() const override { return {}; }
  std::optional<std::uint64_t> FreeBytes() const override { return std::nullopt; }

  std::shared_ptr<http::FileSource> Files(database::Pool& pool) override {
    return std::make_shared<DatabaseFiles>(*this, pool);
  }

 private:
  // The file's row and its chunks, inside the transaction open on `conn`. A file of one chunk
  // goes with the transaction's other statements (on the shared connection, one round trip for
  // all); a larger one is sent a chunk at a time, each answered before the next is read, so
  // that neither this process nor the shared connection ever holds more than one chunk of it.
  Status Insert(Conn& conn, std::string_view name, util::Time modified, std::uint64_t size,
                const PieceReader& read) {
    models::StoredFile file;
    file.Name = std::string(name);
    file.Size = static_cast<std::int64_t>(size);
    file.ChunkSize = static_cast<std::int64_t>(kChunkBytes);
    file.ModifiedAt = modified;
    if (auto s = database::InsertRecord(conn, file, database::Mode::kClient); !s) return s;
    const bool oneChunk = size <= kChunkBytes;
    std::uint64_t at = 0;
    for (std::int64_t seq = 0; at < size; ++seq) {
      models::FileChunk chunk;
      chunk.FileID = file.ID;
      chunk.Seq = seq;
      const std::uint64_t want = std::min(kChunkBytes, size - at);
      while (chunk.Data.data.size() < want) {
        auto piece = read(at, want - chunk.Data.data.size());
        if (!piece) return Forward(piece);
        if (piece->empty() || chunk.Data.data.size() + piece->size() > want) {
          return Fail("the file changed while it was stored");
        }
        at += piece->size();
        if (chunk.Data.data.empty()) {
          chunk.Data.data = std::move(*piece);
        } else {
          chunk.Data.data += *piece;
        }
      }
      auto stored = oneChunk ? database::InsertRecord(conn, chunk, database::Mode::kClient)
                             : database::ExecInsertRecord(conn, chunk);
      if (!stored) return stored;
    }
    return {};
  }
};

http::FileSource::Entry DatabaseFiles::Find(std::string_view path) {
  if (path == "/") return Entry::Directory();
  std::string_view name = path.substr(1);
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.find('/') != std::string_view::npos) return Entry::Failed(404);
  auto conn = pool_.Shared();
  if (!conn) return Entry::Failed(500);
  auto file = store_.OpenRow(**conn, name);
  if (!file) return Entry::Failed(file.error().IsNotFound() ? 404 : 500);
  return Entry::File(
      std::string(name),
      std::make_unique<ServedFile>(pool_, std::shared_ptr<DatabaseFile>(std::move(*file))));
}

}  // namespace

std::unique_ptr<Store> PostgresStore() { return std::make_unique<Database>(); }

std::unique_ptr<Store> FromSettings(const app::Settings& settings) {
  if (settings.attachmentsStore == app::AttachmentsStore::kPostgres) return PostgresStore();
  return DirectoryStore(settings.WriteDir(), settings.ServeDir());
}

}  // namespace murvale::attachments
