#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace murvale::util {

// Stores `contents` in a new file of `directory` under a fresh 32-letter random name (see
// RandomString) and returns that name. The file is created exclusively, with mode 0666 less the
// umask, so an existing file is never touched; a name already taken is replaced by a new one.
// On failure nothing is left behind: a file that was created but not completely written and
// closed is removed. Error texts name the directory and the failed step, never the contents.
Result<std::string> WriteFile(const std::string& directory, std::string_view contents);

// Writes all of `contents` to `fd`, in pieces and again after a signal: 0 on success, else the
// errno of the failed write.
int WriteAll(int fd, std::string_view contents);

// Why a WriteFile failed, for counting: "no_space" (the file system or the quota is full;
// Error::Kind::kNoSpace), "unwritable" (the directory refused the new file: missing, not a
// directory, no permission, read-only) or "io" (the write or close of the file failed).
std::string_view WriteFailureReason(const Error& error);

// The bytes of `directory`'s file system that this process may still fill (statvfs's f_bavail
// blocks, so the reserve for root is not counted). The error text is the system's reason.
Result<std::uint64_t> FreeBytes(const std::string& directory);

// Whether this process can create files in `directory`, as the kernel decides it for the
// effective user (so root passes mode bits that refuse others, but not a read-only file
// system). The error text is the system's reason alone, such as "Not a directory".
Status CheckWritableDirectory(const std::string& directory);

// Whether `name` can name a stored file: not empty, ".", or "..", and without "/" or NUL.
bool IsStoredFileName(std::string_view name);

// Removes the file `name` (a name WriteFile gave) from `directory`: true when it was removed,
// false when it was not there (already gone). A name that is empty, "." or "..", or contains
// "/" or NUL names no stored file and is refused without touching anything. The error text
// names the path and the system's reason.
Result<bool> RemoveStoredFile(const std::string& directory, std::string_view name);

// RemoveStoredFile, ignoring every failure: used to undo a WriteFile whose database change did
// not commit.
void RemoveFile(const std::string& directory, std::string_view name);

}  // namespace murvale::util
