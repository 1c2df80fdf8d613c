#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/message.h"

namespace murvale::http {

// A handler, for any method, that serves the regular files below `directory` at URLs starting
// with `urlPrefix` ("/files/" serves <directory>/a.txt as /files/a.txt).
//
// The part of request.path after urlPrefix is cleaned with CleanPath (http/path.h) and names a
// path below `directory`; nothing outside it is ever served: paths with a NUL byte or with a ".."
// segment between backslashes are refused, and a symbolic link is followed only when its target
// lies inside `directory`. Directories are never listed: any directory answers 403 (clients asking
// for one without its trailing "/" are first redirected to add it), and ".../index.html" is
// redirected to "./". A file named with a trailing "/" is redirected to drop it. Redirects are
// 301 with a relative Location that keeps the query. Missing paths answer 404, paths the server
// may not read 403, other file system failures 500.
//
// Files are sent with Content-Length, Last-Modified (unless the mtime is the epoch),
// Accept-Ranges and a Content-Type from the extension or else sniffed from the content. The
// If-Match / If-Unmodified-Since / If-None-Match / If-Modified-Since / If-Range preconditions
// are honoured at one-second resolution (no ETag is sent, so only "*" matches an entity tag),
// and byte Range requests are answered with 206, single part or multipart/byteranges, or 416.
// HEAD gets the headers of GET without the body; other methods are served like GET. The file's
// bytes are never read into the answer: a whole file or a range is handed to the server as a
// FileBody part to stream, a multipart answer as its part headers with a FileBody for each
// range.
Handler StaticFiles(std::string urlPrefix, std::string directory);

// One file a FileSource opened for the file service.
class SourceFile {
 public:
  virtual ~SourceFile() = default;
  virtual std::uint64_t Size() const = 0;
  // Seconds since the epoch; 0 when unknown, which leaves dates out of the answers.
  virtual std::int64_t Mtime() const = 0;
  // Up to the first `n` bytes, for sniffing the type; "" when they cannot be read.
  virtual std::string Head(std::size_t n) = 0;
  // The body part that sends bytes [offset, offset + length) of the file.
  virtual BodyPart Region(std::uint64_t offset, std::uint64_t length) = 0;
};

// What the file service serves from: a directory (DirectorySource), or a store of files by
// name that is no local directory (rows of a database, say). A source is shared by every
// request; it is called on the request's fiber and may wait.
class FileSource {
 public:
  // What a path names.
  struct Entry {
    enum class Kind { kFailed, kDirectory, kFile };
    Kind kind = Kind::kFailed;
    int status = 404;                    // kFailed: the answer's status, 403, 404 or 500
    std::string key;                     // kFile: what Open opens
    std::unique_ptr<SourceFile> opened;  // kFile: the file itself, when finding it opened it

    static Entry Failed(int status) { return Entry{Kind::kFailed, status, {}, nullptr}; }
    static Entry Directory() { return Entry{Kind::kDirectory, 0, {}, nullptr}; }
    static Entry File(std::string key, std::unique_ptr<SourceFile> opened = nullptr) {
      return Entry{Kind::kFile, 0, std::move(key), std::move(opened)};
    }
  };

  virtual ~FileSource() = default;
  // `path` is the cleaned path after the prefix (http/path.h): "/", "/name", "/sub/name/"; a
  // trailing "/" is the client's and says nothing of what the path names.
  virtual Entry Find(std::string_view path) = 0;
  // The file that Find found, opened; or the status of the answer when it cannot be.
  virtual std::expected<std::unique_ptr<SourceFile>, int> Open(Entry& entry) = 0;
};

// The regular files below `directory`, resolved and guarded as StaticFiles above says.
std::shared_ptr<FileSource> DirectorySource(std::string directory);

// StaticFiles serving what `source` finds: every answer (redirects, preconditions, ranges,
// types, guards) is that of the directory, for the paths the source names.
Handler StaticFiles(std::string urlPrefix, std::shared_ptr<FileSource> source);

}  // namespace murvale::http
