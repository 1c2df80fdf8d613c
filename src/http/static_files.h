#pragma once

#include <string>
#include <string_view>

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

}  // namespace murvale::http
