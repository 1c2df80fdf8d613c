/*
 * Keeps each attachment as a regular file in one directory and leaves the database connection
 * passed to its methods unused, so no change here waits for a commit. Uploads, removals, copies
 * and listings go through the write path, while the HTTP file service reads through the serve
 * path, so both must lead to the same files. Opening a file yields an object that owns the
 * descriptor and reads by offset. Copies are built under a dot name that listings skip, then
 * renamed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "attachments/store.h"
#include "task/blocking.h"
#include "util/files.h"
#include "util/random.h"

namespace murvale::attachments {
namespace {

std::unexpected<Error> systemError(const std::string& what, int error) {
  return Fail(what + ": " + std::strerror(error));
}

// Owns the descriptor that Open hands over and closes it once; copying is deleted because two
// owners would close the same number twice.
class DirectoryFile final : public OpenedFile {
 public:
  DirectoryFile(int fd, std::uint64_t size, std::int64_t modified)
      : OpenedFile(size, modified), fd_(fd) {}
  ~DirectoryFile() override { ::close(fd_); }
  DirectoryFile(const DirectoryFile&) = delete;
  DirectoryFile& operator=(const DirectoryFile&) = delete;

  Result<std::string> Read(database::Conn&, std::uint64_t offset, std::uint64_t most) override {
    // The inner min keeps the unsigned subtraction from wrapping. With a size of 100, offset 90
    // and most 50 give 10 bytes, while offset 120 gives 0 and the error below.
    std::string out(static_cast<std::size_t>(std::min(most, Size() - std::min(offset, Size()))),
                    '\0');
    if (out.empty()) return Fail("read past the end of the file");
    ssize_t n;
    do {
      n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return systemError("read file", errno);
    if (n == 0) return Fail("read file: it shrank since it was opened");
    // One pread may return less than asked, so the caller goes on from offset plus the length
    // returned.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
};

class Directory final : public Store {
 public:
  Directory(std::string writeDir, std::string serveDir)
      : writeDir_(std::move(writeDir)), serveDir_(std::move(serveDir)) {}

  bool WritesInTransaction() const override { return false; }

  Result<std::string> Write(database::Conn&, std::string_view contents) override {
    // Replaced inside the callback: `ran` reports whether the callback was run, `name` what the
    // write itself gave.
    Result<std::string> name = Fail("not written");
    if (auto ran = task::OffLoop([&] { name = util::WriteFile(writeDir_, contents); }); !ran) {
      return Forward(ran);
    }
    return name;
  }

  std::string_view FailureReason(const Error& error) const override {
    return util::WriteFailureReason(error);
  }

  Result<std::unique_ptr<OpenedFile>> Open(database::Conn&, std::string_view name) override {
    if (!util::IsStoredFileName(name)) return Fail(Error::NotFound());
    std::string path = Where(name);
    // With O_NOFOLLOW a symbolic link under this name fails to open, and is reported as a system
    // error rather than as not found.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return Fail(Error::NotFound());
      return systemError("open " + path, errno);
    }
    struct stat st;
    // Asks the descriptor, not the path, so size and time belong to the file opened even if a Put
    // renames another over the name meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail(path + ": not a regular file");
    }
    return std::make_unique<DirectoryFile>(fd, static_cast<std::uint64_t>(st.st_size),
                                           static_cast<std::int64_t>(st.st_mtim.tv_sec));
  }

  Result<bool> Remove(database::Conn&, std::string_view name) override {
    return util::RemoveStoredFile(writeDir_, name);
  }

  Status DropUnlessNamed(database::Conn&, std::string_view, const util::Uuid&) override {
    return {};
  }

  Result<std::vector<std::string>> Names(database::Conn&) override {
    DIR* dir = ::opendir(writeDir_.c_str());
    if (dir == nullptr) return systemError("read " + writeDir_, errno);
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      // Dot names are the copies Put has not finished, or nothing an upload wrote.
      if (name.starts_with('.')) continue;
      struct stat st;
      // Links are left out, matching Open, which refuses them; so is a file removed since readdir
      // returned it.
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        names.emplace_back(name);
      }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  Status Put(database::Conn&, std::string_view name, std::int64_t modified, std::uint64_t size,
             const PieceReader& read) override {
    if (!util::IsStoredFileName(name)) return Fail("not the name of a stored file");
    // Written under a name of its own and renamed into place: a reader never sees a file half
    // written, and a copy cut short leaves only a dot file that the next copy replaces.
    auto suffix = util::RandomString(8);
    if (!suffix) return Forward(suffix);
    // Being in the same directory keeps the rename within one file system.
    const std::string partial = writeDir_ + "/." + std::string(name) + "." + *suffix;
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return systemError("create " + partial, errno);
    auto fail = [&](std::unexpected<Error> error) {
      ::close(fd);
      ::unlink(partial.c_str());
      return error;
    };
    // For a size of 10 and a first piece of 6, the calls are read(0, 10) and read(6, 4). A size of
    // 0 skips the loop and stores an empty file.
    for (std::uint64_t at = 0; at < size;) {
      auto piece = read(at, size - at);
      if (!piece) return fail(Forward(piece));
      // An empty piece would never advance `at`, and an oversized one would store more than `size`
      // bytes.
      if (piece->empty() || piece->size() > size - at) return fail(Fail("the file changed"));
      if (int error = util::WriteAll(fd, *piece); error != 0) {
        return fail(systemError("write " + partial, error));
      }
      at += piece->size();
    }
    const timespec times[2] = {{static_cast<time_t>(modified), 0},
                               {static_cast<time_t>(modified), 0}};
    // The time is set after the last write, which would otherwise change it, and the data is
    // synced before the rename gives it its final name.
    if (::futimens(fd, times) != 0 || ::fsync(fd) != 0) {
      return fail(systemError("finish " + partial, errno));
    }
    if (::close(fd) != 0) {
      ::unlink(partial.c_str());
      return systemError("close " + partial, errno);
    }
    if (::rename(partial.c_str(), Where(name).c_str()) != 0) {
      // Saved first because unlink may overwrite errno.
      const int error = errno;
      ::unlink(partial.c_str());
      return systemError("rename " + partial, error);
    }
    return {};
  }

  std::string Name() const override { return "attachment directory " + writeDir_; }

  std::string Where(std::string_view name) const override {
    return writeDir_ + "/" + std::string(name);
  }

  Status Usable() const override { return util::CheckWritableDirectory(writeDir_); }

  std::optional<std::uint64_t> FreeBytes() const override {
    // A failed query becomes nullopt, meaning unknown, not zero bytes free.
    auto free = util::FreeBytes(writeDir_);
    return free ? std::optional<std::uint64_t>(*free) : std::nullopt;
  }

  std::shared_ptr<http::FileSource> Files(database::Pool&) override {
    return http::DirectorySource(serveDir_);
  }

 private:
  std::string writeDir_;
  std::string serveDir_;
};

}  // namespace

std::unique_ptr<Store> DirectoryStore(std::string writeDir, std::string serveDir) {
  return std::make_unique<Directory>(std::move(writeDir), std::move(serveDir));
}

}  // namespace murvale::attachments
