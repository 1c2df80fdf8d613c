#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/random.h"

namespace murvale::util {
namespace {

constexpr std::size_t kNameLength = 32;
// With 52^32 names a clash is all but impossible; a long run of them means something else is
// wrong (say, a file system that reports EEXIST for everything), so give up rather than spin.
constexpr int kMaxAttempts = 16;
// Keeps each write(2) well below SSIZE_MAX and the kernel's own per-call limit.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

constexpr std::string_view kCreateStep = "create file";
constexpr std::string_view kWriteStep = "write file";

Error failure(std::string_view step, const std::string& directory, int error) {
  std::string text(step);
  text += " in ";
  text += directory;
  text += ": ";
  text += std::strerror(error);
  const bool full = error == ENOSPC || error == EDQUOT;
  return Error::Of(full ? Error::Kind::kNoSpace : Error::Kind::kGeneric, std::move(text));
}

}  // namespace

int WriteAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), std::min(contents.size(), kMaxChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<std::string> WriteFile(const std::string& directory, std::string_view contents) {
  if (directory.empty()) return Fail("no directory given for the file");
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Result<std::string> name = RandomString(kNameLength);
    if (!name) return Fail(name.error());
    std::string path = directory + "/" + *name;
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(failure(kCreateStep, directory, errno));
    }
    int error = WriteAll(fd, contents);
    // A failed close can be the first report of a failed write (for example on network file
    // systems), so it counts as a failure too. On Linux the descriptor is gone even after EINTR,
    // and data not yet known to be written cannot be trusted, so EINTR is no exception.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
      ::unlink(path.c_str());
      return Fail(failure(kWriteStep, directory, error));
    }
    return std::move(*name);
  }
  return Fail("create file in " + directory + ": no free name found");
}

std::string_view WriteFailureReason(const Error& error) {
  if (error.Is(Error::Kind::kNoSpace)) return "no_space";
  return error.message.starts_with(kWriteStep) ? "io" : "unwritable";
}

Result<std::uint64_t> FreeBytes(const std::string& directory) {
  struct statvfs fs;
  if (::statvfs(directory.c_str(), &fs) != 0) return Fail(std::strerror(errno));
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

Status CheckWritableDirectory(const std::string& directory) {
  struct stat st;
  if (::stat(directory.c_str(), &st) != 0) return Fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(std::strerror(ENOTDIR));
  // Creating a file needs write and search permission on the directory.
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Fail(std::strerror(errno));
  }
  return {};
}

bool IsStoredFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<bool> RemoveStoredFile(const std::string& directory, std::string_view name) {
  if (!IsStoredFileName(name)) return Fail("not the name of a stored file");
  std::string path = directory + "/";
  path += name;
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail("cannot remove " + path + ": " + std::strerror(errno));
}

void RemoveFile(const std::string& directory, std::string_view name) {
  (void)RemoveStoredFile(directory, name);
}

}  // namespace murvale::util
