#include "http/static_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "http/dates.h"
#include "http/grammar.h"
#include "http/path.h"
#include "http/responses.h"
#include "http/sniff.h"

namespace murvale::http {
namespace {

// More byte ranges than this in one Range header are refused with 416. Clients ask for a few;
// a long list is a way to make the server cut a file into thousands of tiny parts, each with its
// own part header.
constexpr std::size_t kMaxRanges = 100;
// A Range asking for more than this many bytes in several parts is ignored and the whole file
// sent instead, which a server may always do; clients have always been answered that way.
constexpr std::uint64_t kMaxMultipartBytes = 8 * 1024 * 1024;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Response notFound() { return ErrorResponse(404, "404 page not found"); }
Response forbidden() { return ErrorResponse(403, "403 Forbidden"); }

// The answer of a source's failure status.
Response failed(int status) {
  if (status == 404) return notFound();
  if (status == 403) return forbidden();
  return ErrorResponse(500, "500 Internal Server Error");
}

// A failed file system call as the client sees it. ENOTDIR (a file used as a directory) and
// ELOOP (a link cycle) name nothing that could be served, so they are "not found" too.
int fileSystemStatus(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

// Percent-encodes what could change the meaning of a relative reference: a ':' in the first
// segment would read as a scheme, '?' and '#' would end the path.
std::string escapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~!$&'()*+,;=@").find(ch) != std::string_view::npos;
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Response redirect(std::string location, const Request& request) {
  if (!request.rawQuery.empty()) {
    location.push_back('?');
    location += request.rawQuery;
  }
  Response r;
  r.status = 301;
  r.Set("Location", std::move(location));
  return r;
}

// The last segment of a cleaned path, without the trailing slash it may have.
std::string_view lastSegment(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path.substr(path.rfind('/') + 1);
}

std::string_view extensionOf(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool hasBackslashDotDot(std::string_view path) {
  if (path.find('\\') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// --- Preconditions ---------------------------------------------------------------------------

// Whether an If-Match / If-None-Match list matches this resource. No ETag is sent, so only the
// wildcard can.
bool listHasWildcard(std::string_view list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (TrimBlanks(list.substr(start, end - start)) == "*") return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string_view> nonEmptyHeader(const Request& request, std::string_view name) {
  auto value = request.HeaderValue(name);
  if (!value || TrimBlanks(*value).empty()) return std::nullopt;
  return TrimBlanks(*value);
}

// --- Ranges ----------------------------------------------------------------------------------

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

bool parseOffset(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;  // 19 digits always fit in 63 bits
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// The satisfiable ranges of a Range header against a file of `size` bytes, clamped to it;
// nullopt when the header is malformed, lists more than kMaxRanges ranges, or none of them is
// satisfiable (all start at or past the end, or ask for an empty suffix): the answer is 416.
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size) {
  // The unit name compares without regard to case.
  constexpr std::string_view kUnit = "bytes=";
  if (!NameEquals(header.substr(0, kUnit.size()), kUnit)) return std::nullopt;
  header.remove_prefix(kUnit.size());
  std::vector<ByteRange> ranges;
  std::size_t listed = 0;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view range = TrimBlanks(header.substr(start, end - start));
    start = end + 1;
    if (range.empty()) continue;  // empty list elements are allowed
    if (++listed > kMaxRanges) return std::nullopt;
    std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = TrimBlanks(range.substr(0, dash));
    std::string_view last = TrimBlanks(range.substr(dash + 1));
    if (first.empty()) {
      std::uint64_t suffix;
      if (!parseOffset(last, suffix)) return std::nullopt;
      if (suffix > size) suffix = size;
      if (suffix == 0) continue;
      ranges.push_back({size - suffix, suffix});
      continue;
    }
    std::uint64_t from;
    if (!parseOffset(first, from)) return std::nullopt;
    std::uint64_t to = 0;
    if (!last.empty() && (!parseOffset(last, to) || to < from)) return std::nullopt;
    if (from >= size) continue;
    if (last.empty() || to >= size) to = size - 1;
    ranges.push_back({from, to - from + 1});
  }
  if (ranges.empty()) return std::nullopt;
  return ranges;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string randomBoundary() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

// Reads exactly `length` bytes at `offset` onto `out`; false on an error or an early end (the
// file shrank since it was examined).
bool readAt(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  std::size_t at = out.size();
  out.resize(at + length);
  while (length > 0) {
    ssize_t n = ::pread(fd, out.data() + at, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// --- The directory ----------------------------------------------------------------------------

// A regular file of the directory, opened: streamed from its resolved path, which the server
// opens again as it writes the answer.
class DirectoryFile final : public SourceFile {
 public:
  DirectoryFile(int fd, std::string path, std::uint64_t size, std::int64_t mtime)
      : fd_(fd), path_(std::move(path)), size_(size), mtime_(mtime) {}
  std::uint64_t Size() const override { return size_; }
  std::int64_t Mtime() const override { return mtime_; }
  std::string Head(std::size_t n) override {
    std::string head;
    if (!readAt(fd_.get(), 0, std::min<std::uint64_t>(size_, n), head)) head.clear();
    return head;
  }
  BodyPart Region(std::uint64_t offset, std::uint64_t length) override {
    return FileBody{path_, offset, length};
  }

 private:
  UniqueFd fd_;
  std::string path_;
  std::uint64_t size_;
  std::int64_t mtime_;
};

// Symbolic links are followed only to targets inside the directory; anything but a regular
// file or a directory is refused.
class Directory final : public FileSource {
 public:
  explicit Directory(std::string directory) : directory_(std::move(directory)) {}

  Entry Find(std::string_view name) override {
    std::unique_ptr<char, decltype(&std::free)> root(::realpath(directory_.c_str(), nullptr),
                                                     &std::free);
    if (!root) return failure(errno);
    std::string rootPath(root.get());

    // Symbolic links are resolved here and the result must still lie below the root; the
    // server then opens the resolved path, which has no links left in it.
    std::string target = rootPath;
    if (target.back() != '/') target.push_back('/');
    target.append(name, 1);
    if (target.size() > 1 && target.back() == '/') target.pop_back();
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(target.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return failure(errno);
    std::string realPath(resolved.get());
    bool inside =
        rootPath == "/" || realPath == rootPath ||
        (realPath.size() > rootPath.size() && realPath.compare(0, rootPath.size(), rootPath) == 0 &&
         realPath[rootPath.size()] == '/');
    if (!inside) return Entry::Failed(403);

    struct stat st;
    if (::lstat(realPath.c_str(), &st) != 0) return failure(errno);
    if (S_ISDIR(st.st_mode)) return Entry::Directory();
    if (!S_ISREG(st.st_mode)) return Entry::Failed(403);
    return Entry::File(std::move(realPath));
  }

  std::expected<std::unique_ptr<SourceFile>, int> Open(Entry& entry) override {
    const std::string& path = entry.key;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::unexpected(fileSystemStatus(errno));
    UniqueFd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(fileSystemStatus(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(403);  // replaced since it was examined
    return std::make_unique<DirectoryFile>(owned.release(), path,
                                           static_cast<std::uint64_t>(st.st_size),
                                           static_cast<std::int64_t>(st.st_mtim.tv_sec));
  }

 private:
  static Entry failure(int err) { return Entry::Failed(fileSystemStatus(err)); }
  std::string directory_;
};

// --- Serving ---------------------------------------------------------------------------------

// Types a browser runs script in (HTML, XHTML, XML and SVG, JavaScript). Served from the API's
// own origin, such a file would run with the session cookie at hand, so it goes out as text.
bool runsScript(std::string_view type) {
  std::string base;
  for (char c : type.substr(0, type.find(';'))) {
    if (c != ' ' && c != '\t') base.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  auto endsWith = [&](std::string_view tail) {
    return base.size() >= tail.size() &&
           base.compare(base.size() - tail.size(), tail.size(), tail) == 0;
  };
  return base == "text/html" || base == "application/xhtml+xml" || base == "text/xsl" ||
         endsWith("/xml") || endsWith("+xml") || base.find("javascript") != std::string::npos ||
         base.find("ecmascript") != std::string::npos;
}

struct Config {
  std::string prefix;
  std::shared_ptr<FileSource> source;
};

bool isGetOrHead(const Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

Response serveFile(const Request& request, FileSource& source, FileSource::Entry& entry,
                   std::string_view name) {
  auto opened = source.Open(entry);
  if (!opened) return failed(opened.error());
  SourceFile& file = **opened;

  const std::uint64_t size = file.Size();
  const std::int64_t mtime = file.Mtime();
  // An epoch mtime is what archives and build tools leave when the real one is unknown; dates
  // compared with it would mislead caches.
  const bool datesKnown = mtime != 0;
  std::string lastModified = datesKnown ? HttpDate(mtime) : std::string();

  auto finish = [&](Response r) {
    if (datesKnown && !r.HeaderValue("Last-Modified")) r.Set("Last-Modified", lastModified);
    return r;
  };

  // Preconditions in the order HTTP defines: the client's own state guard first (If-Match, else
  // If-Unmodified-Since), then the cache validators (If-None-Match, else If-Modified-Since).
  if (auto im = nonEmptyHeader(request, "If-Match")) {
    if (!listHasWildcard(*im)) return finish(ErrorResponse(412, "412 Precondition Failed"));
  } else if (auto ius = nonEmptyHeader(request, "If-Unmodified-Since"); ius && datesKnown) {
    if (auto t = ParseHttpDate(*ius); t && mtime > *t)
      return finish(ErrorResponse(412, "412 Precondition Failed"));
  }
  bool notModified = false;
  if (auto inm = nonEmptyHeader(request, "If-None-Match")) {
    if (listHasWildcard(*inm)) {
      if (!isGetOrHead(request)) return finish(ErrorResponse(412, "412 Precondition Failed"));
      notModified = true;
    }
  } else if (auto ims = nonEmptyHeader(request, "If-Modified-Since");
             ims && datesKnown && isGetOrHead(request)) {
    if (auto t = ParseHttpDate(*ims); t && mtime <= *t) notModified = true;
  }
  if (notModified) {
    Response r;
    r.status = 304;
    r.headersOnly = true;
    if (datesKnown) r.Set("Last-Modified", lastModified);
    return r;
  }

  std::optional<std::string_view> rangeHeader = request.HeaderValue("Range");
  if (rangeHeader) {
    // If-Range keeps the Range only for a copy the client holds of exactly this version; no
    // ETag is sent, so an entity tag never names it.
    if (auto ir = nonEmptyHeader(request, "If-Range")) {
      auto t = ParseHttpDate(*ir);
      if (!datesKnown || !t || *t != mtime) rangeHeader.reset();
    }
  }

  std::string type(ContentTypeByExtension(extensionOf(lastSegment(name))));
  if (type.empty()) type = SniffContentType(file.Head(kSniffLength));
  if (runsScript(type)) type = "text/plain; charset=utf-8";

  Response r;
  r.Set("Accept-Ranges", "bytes");
  std::vector<ByteRange> ranges;
  if (rangeHeader) {
    auto parsed = parseRanges(*rangeHeader, size);
    if (!parsed) {
      Response bad = ErrorResponse(416, "416 Requested Range Not Satisfiable");
      bad.Set("Content-Range", "bytes */" + std::to_string(size));
      return finish(std::move(bad));
    }
    ranges = std::move(*parsed);
    // Overlapping ranges that add up to more than the file ask for more work than sending it
    // once; the Range is ignored then.
    std::uint64_t total = 0;
    for (const ByteRange& br : ranges) {
      total += br.length;
      if (total > size) break;
    }
    if (total > size || (ranges.size() > 1 && total > kMaxMultipartBytes)) ranges.clear();
  }

  if (ranges.size() == 1) {
    r.status = 206;
    r.Set("Content-Type", type);
    r.Set("Content-Range", contentRange(ranges[0], size));
    r.Set("Content-Length", std::to_string(ranges[0].length));
    r.parts.push_back(file.Region(ranges[0].start, ranges[0].length));
    return finish(std::move(r));
  }
  if (ranges.size() > 1) {
    // The server streams the ranges from the file between the part headers, so an answer holds
    // only those in memory whatever its size. The line break that ends a part goes with the
    // next part's header: one write for both.
    std::string boundary = randomBoundary();
    std::string text;
    for (const ByteRange& br : ranges) {
      text += "--" + boundary + "\r\nContent-Range: " + contentRange(br, size) +
              "\r\nContent-Type: " + type + "\r\n\r\n";
      r.parts.push_back(std::move(text));
      r.parts.push_back(file.Region(br.start, br.length));
      text = "\r\n";
    }
    r.parts.push_back(text + "--" + boundary + "--\r\n");
    r.status = 206;
    r.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    r.Set("Content-Length", std::to_string(r.BodyLength()));
    return finish(std::move(r));
  }

  r.status = 200;
  r.Set("Content-Type", type);
  r.Set("Content-Length", std::to_string(size));
  if (size > 0) r.parts.push_back(file.Region(0, size));
  return finish(std::move(r));
}

Response serve(const Config& config, const Request& request) {
  std::string_view path = request.path;
  if (path.substr(0, config.prefix.size()) != config.prefix) return notFound();
  std::string_view rest = path.substr(config.prefix.size());
  if (!config.prefix.empty() && config.prefix.back() != '/' && !rest.empty() && rest[0] != '/')
    return notFound();  // "/files" must not serve "/filesystem"
  // No file name holds a NUL, and a ".." between backslashes is an escape attempt aimed at
  // systems that read backslashes as separators: neither names anything that is served.
  if (rest.find('\0') != std::string_view::npos || hasBackslashDotDot(rest)) return notFound();

  constexpr std::string_view kIndex = "/index.html";
  if (path.size() >= kIndex.size() && path.substr(path.size() - kIndex.size()) == kIndex)
    return redirect("./", request);

  std::string name = CleanPath(rest);
  FileSource::Entry entry = config.source->Find(name);
  if (entry.kind == FileSource::Entry::Kind::kFailed) return failed(entry.status);
  bool trailingSlash = name.back() == '/';
  if (entry.kind == FileSource::Entry::Kind::kDirectory) {
    if (!trailingSlash) return redirect(escapeSegment(lastSegment(name)) + "/", request);
    return forbidden();  // directories are never listed
  }
  if (trailingSlash) return redirect("../" + escapeSegment(lastSegment(name)), request);
  return serveFile(request, *config.source, entry, name);
}

}  // namespace

std::shared_ptr<FileSource> DirectorySource(std::string directory) {
  return std::make_shared<Directory>(std::move(directory));
}

Handler StaticFiles(std::string urlPrefix, std::string directory) {
  return StaticFiles(std::move(urlPrefix), DirectorySource(std::move(directory)));
}

Handler StaticFiles(std::string urlPrefix, std::shared_ptr<FileSource> source) {
  auto config = std::make_shared<const Config>(Config{std::move(urlPrefix), std::move(source)});
  return [config](Request& request) {
    Response r = serve(*config, request);
    // Whatever a stored file holds, a browser neither guesses a type for it nor lets it act as
    // a page of this origin.
    r.Set("X-Content-Type-Options", "nosniff");
    r.Set("Content-Security-Policy", "sandbox");
    if (request.method == "HEAD") {
      // The length GET would have sent, without the body.
      if (!r.HeaderValue("Content-Length") && !r.headersOnly)
        r.Set("Content-Length", std::to_string(r.BodyLength()));
      r.headersOnly = true;
      r.parts.clear();
      r.body.clear();
    }
    return r;
  };
}

}  // namespace murvale::http
