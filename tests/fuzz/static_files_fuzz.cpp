// The static file service over a small scratch tree (files of several sizes and dates, a
// subdirectory, links that stay inside and one that leads out). The input's first line is the
// method, the second the decoded request path, every further line a header ("Name: value"),
// which is where Range, If-Range and the other preconditions come in.
//
// Every answer must be well formed for its status: only files of the tree are served, whole or
// in ranges that lie inside them; single ranges carry a matching Content-Range, multipart
// bodies hold exactly the file's bytes for each part and their length is the one announced;
// HEAD answers carry no body; 416 names the size; 304 and 412 come only from preconditions.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.h"
#include "http/path.h"
#include "http/static_files.h"

namespace murvale::fuzz {
namespace {

namespace fs = std::filesystem;

// The handler is mounted under this prefix, and ServedFile cuts the same number of characters off
// a request path to get the name below the root.
constexpr std::string_view kPrefix = "/files/";
constexpr std::int64_t kOldDate = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Built once by MakeTree and then read by every input. Lookups with contents[...] come after a
// check that the key exists, so they never insert an entry.
struct Tree {
  fs::path base;  // holds the served root and a file outside it
  std::string root;
  // Links have no entry of their own: a.txt reached through link-in is found under the real path
  // of a.txt, and outside.txt is absent, so an answer that serves it fails the lookup.
  std::map<std::string, std::string> contents;  // real path -> bytes, for every servable file
  http::Handler handler;
};

Tree* tree = nullptr;

// The temporary stream is closed at the end of its statement, so the bytes are on file before the
// date is set; a later flush would overwrite the date.
void Write(const fs::path& path, const std::string& bytes, std::int64_t mtime) {
  std::ofstream(path, std::ios::binary) << bytes;
  struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Repeatable bytes that repeat only every 26 positions, since 7 and 26 share no factor, so a range
// read a few bytes off shows up. Seed 5 and size 3 give offsets 5, 12, 19: "fmt".
std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

void RemoveTree() {
  if (tree == nullptr) return;
  // The error_code form keeps a failed removal from throwing while the process exits. Links are
  // removed themselves, not followed, so the order of entries does not matter.
  std::error_code ec;
  fs::remove_all(tree->base, ec);
}

void MakeTree() {
  char templ[] = "/tmp/murvale-fuzz-files-XXXXXX";
  // mkdtemp writes the chosen name over the X's, which is why templ is a writable array. Without a
  // scratch directory no check means anything, so the run stops.
  if (::mkdtemp(templ) == nullptr) std::abort();
  tree = new Tree;
  tree->base = templ;
  fs::path root = tree->base / "root";
  fs::create_directories(root / "sub");
  Write(root / "a.txt", Pattern(100, 1), kOldDate);
  Write(root / "empty.txt", "", kOldDate);
  Write(root / "big", Pattern(5000, 2), 1700000000);  // no extension: the type is sniffed
  Write(root / "epoch.html", "<html>" + Pattern(50, 3), 0);
  Write(root / "sub" / "index.html", "<p>index</p>", kOldDate);
  Write(root / "sub" / "b.css", Pattern(10, 4), kOldDate);
  Write(root / "a b%.txt", Pattern(3, 5), kOldDate);
  Write(tree->base / "outside.txt", "outside", kOldDate);
  // Relative targets are resolved from the directory holding the link, so "../outside.txt" names
  // the file beside root, not one inside it.
  fs::create_symlink("a.txt", root / "link-in");
  fs::create_symlink("sub", root / "dir-link");
  fs::create_symlink("../outside.txt", root / "link-out");
  // The root is made canonical because /tmp may itself be a link; the keys of contents and the
  // result of realpath in ServedFile are then spelled the same way.
  tree->root = fs::canonical(root).string();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so link-in needs the second test to be left out. The iterator
    // does not descend into dir-link by default, so files in sub are recorded once.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      std::ifstream in(entry.path(), std::ios::binary);
      tree->contents[fs::canonical(entry.path()).string()] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  tree->handler = http::StaticFiles(std::string(kPrefix), tree->root);
  std::atexit(RemoveTree);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::uint64_t Number(std::string_view s, std::string_view detail) {
  // Nineteen digits is the longest length that cannot overflow 64 unsigned bits, so stoull below
  // does not throw. Callers pass the whole header value as detail, so a failure shows its context.
  FUZZ_CHECK(!s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == s.npos, detail);
  return std::stoull(std::string(s));
}

struct ContentRange {
  std::uint64_t first, last, size;
};

// "bytes A-B/SIZE" with A <= B < SIZE.
ContentRange ParseContentRange(std::string_view value) {
  FUZZ_CHECK(value.starts_with("bytes "), value);
  std::string_view rest = value.substr(6);
  std::size_t dash = rest.find('-');
  std::size_t slash = rest.find('/');
  FUZZ_CHECK(dash != rest.npos && slash != rest.npos && dash < slash, value);
  ContentRange r{Number(rest.substr(0, dash), value),
                 Number(rest.substr(dash + 1, slash - dash - 1), value),
                 Number(rest.substr(slash + 1), value)};
  FUZZ_CHECK(r.first <= r.last && r.last < r.size, value);
  return r;
}

std::string_view Header(const http::Response& r, std::string_view name) {
  auto v = r.HeaderValue(name);
  FUZZ_CHECK(v.has_value(), name);
  return *v;
}

// The file a successful answer must come from: what the path names below the root.
const std::string& ServedFile(std::string_view path) {
  // CleanPath returns a path that starts with "/" and has no ".." segments, so it can be appended
  // to the root and cannot climb out by name; only links can lead elsewhere.
  std::string name = http::CleanPath(path.substr(kPrefix.size()));
  std::string target = tree->root + name;
  // With a null buffer realpath allocates the result, which free must release. "/dir-link/b.css"
  // resolves to the key of sub/b.css, while a directory or link-out resolves to something that is
  // no key and fails below.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(target.c_str(), nullptr), &std::free);
  FUZZ_CHECK(real != nullptr, target);
  auto it = tree->contents.find(real.get());
  FUZZ_CHECK(it != tree->contents.end(), real.get());
  return it->first;
}

// The file region that is the whole body, or null.
const http::FileBody* OnlyFile(const http::Response& r) {
  return r.parts.size() == 1 ? std::get_if<http::FileBody>(&r.parts[0]) : nullptr;
}

// The body as the server sends it, file regions read from the tree.
std::string WireBody(const http::Response& r) {
  // The body string counts only when there are no parts; otherwise the parts alone make up the
  // body, in order.
  if (r.parts.empty()) return r.body;
  std::string out;
  for (const http::BodyPart& part : r.parts) {
    if (const auto* text = std::get_if<std::string>(&part)) {
      out += *text;
      continue;
    }
    const auto& file = std::get<http::FileBody>(part);
    FUZZ_CHECK(tree->contents.count(file.path) == 1, file.path);
    const std::string& content = tree->contents[file.path];
    // The offset is compared first so that the subtraction cannot wrap around.
    FUZZ_CHECK(file.offset <= content.size() && file.length <= content.size() - file.offset,
               file.path);
    out += content.substr(file.offset, file.length);
  }
  return out;
}

// Consumes the body from the front, one part per round: delimiter, two header lines, blank line,
// the range's bytes, line end. Each round leaves the next delimiter at the front.
void CheckMultipart(const http::Response& r, const std::string& content, bool head) {
  std::string_view type = Header(r, "Content-Type");
  constexpr std::string_view kType = "multipart/byteranges; boundary=";
  FUZZ_CHECK(type.starts_with(kType), type);
  if (head) return;
  std::string delimiter = "--" + std::string(type.substr(kType.size()));
  const std::string wire = WireBody(r);
  FUZZ_CHECK(Header(r, "Content-Length") == std::to_string(wire.size()), wire);
  std::string_view body = wire;
  int parts = 0;
  for (;;) {
    FUZZ_CHECK(body.starts_with(delimiter), body);
    body.remove_prefix(delimiter.size());
    // The closing mark must be all that is left, so stray bytes after it fail the next check.
    if (body == "--\r\n") break;
    FUZZ_CHECK(body.starts_with("\r\nContent-Range: "), body);
    // 17 is the length of the line break and "Content-Range: " just matched.
    body.remove_prefix(17);
    std::size_t eol = body.find("\r\n");
    FUZZ_CHECK(eol != body.npos, body);
    ContentRange range = ParseContentRange(body.substr(0, eol));
    FUZZ_CHECK(range.size == content.size(), body);
    body.remove_prefix(eol + 2);
    std::size_t end = body.find("\r\n\r\n");
    FUZZ_CHECK(body.starts_with("Content-Type: ") && end != body.npos, body);
    body.remove_prefix(end + 4);
    // Both ends are inclusive: "bytes 10-19/100" is 10 bytes, so at least 12 must remain, counting
    // the line end after the data.
    std::uint64_t length = range.last - range.first + 1;
    FUZZ_CHECK(body.size() >= length + 2, body);
    FUZZ_CHECK(body.substr(0, length) == std::string_view(content).substr(range.first, length),
               body);
    FUZZ_CHECK(body.substr(length, 2) == "\r\n", body);
    body.remove_prefix(length + 2);
    ++parts;
  }
  // A single range has to be answered with a Content-Range header instead, which the 206 case
  // tells apart.
  FUZZ_CHECK(parts >= 2, wire);
}

void Check(const http::Request& request, const http::Response& r) {
  const bool head = request.method == "HEAD";
  const bool hasRange = request.HeaderValue("Range").has_value();
  // A precondition header holding only blanks counts as absent, unlike Range above, where being
  // there is enough.
  auto present = [&](std::string_view name) {
    auto v = request.HeaderValue(name);
    return v && !Trim(*v).empty();
  };
  if (head) {
    FUZZ_CHECK(r.headersOnly && r.body.empty() && r.parts.empty(), request.path);
  }
  if (const http::FileBody* file = OnlyFile(r)) {
    FUZZ_CHECK(tree->contents.count(file->path) == 1, file->path);
    const std::string& content = tree->contents[file->path];
    // A lone file region may not be empty, whatever the status, so an empty file must be answered
    // without one.
    FUZZ_CHECK(file->length > 0 && file->offset < content.size() &&
                   file->length <= content.size() - file->offset,
               file->path);
    FUZZ_CHECK(r.body.empty(), r.body);
  }
  switch (r.status) {
    case 200: {
      const std::string& served = ServedFile(request.path);
      const std::string& content = tree->contents[served];
      // Checked for HEAD too: the announced length is that of the whole file although no body
      // follows.
      FUZZ_CHECK(Header(r, "Content-Length") == std::to_string(content.size()), served);
      FUZZ_CHECK(r.HeaderValue("Content-Type").has_value(), served);
      if (!head && !content.empty()) {
        const http::FileBody* file = OnlyFile(r);
        FUZZ_CHECK(
            file && file->path == served && file->offset == 0 && file->length == content.size(),
            served);
      }
      break;
    }
    case 206: {
      FUZZ_CHECK(hasRange, request.path);
      const std::string& served = ServedFile(request.path);
      const std::string& content = tree->contents[served];
      if (auto single = r.HeaderValue("Content-Range")) {
        ContentRange range = ParseContentRange(*single);
        std::uint64_t length = range.last - range.first + 1;
        // A range may cover the whole file: 0-99/100 has length 100 and is still a valid 206.
        FUZZ_CHECK(range.size == content.size() && length < content.size() + 1, *single);
        FUZZ_CHECK(Header(r, "Content-Length") == std::to_string(length), *single);
        if (!head) {
          const http::FileBody* file = OnlyFile(r);
          FUZZ_CHECK(
              file && file->path == served && file->offset == range.first && file->length == length,
              *single);
        }
      } else {
        CheckMultipart(r, content, head);
      }
      break;
    }
    case 416: {
      FUZZ_CHECK(hasRange, request.path);
      const std::string& served = ServedFile(request.path);
      FUZZ_CHECK(
          Header(r, "Content-Range") == "bytes */" + std::to_string(tree->contents[served].size()),
          served);
      break;
    }
    case 304:
      FUZZ_CHECK(r.headersOnly && r.body.empty() && r.parts.empty(), request.path);
      FUZZ_CHECK(present("If-None-Match") || present("If-Modified-Since"), request.path);
      break;
    case 412:
      // If-None-Match belongs here as well as under 304, because HTTP answers a match with 412 for
      // methods other than GET and HEAD.
      FUZZ_CHECK(present("If-Match") || present("If-Unmodified-Since") || present("If-None-Match"),
                 request.path);
      break;
    case 301:
      FUZZ_CHECK(r.HeaderValue("Location").has_value(), request.path);
      break;
    case 403:
    case 404:
      break;
    // The method is arbitrary input, so even an unknown one must get one of the statuses above.
    default:
      FUZZ_CHECK(false, std::to_string(r.status));
  }
}

}  // namespace
}  // namespace murvale::fuzz

// libFuzzer calls this once before the first input, so tree is set by the time the handler is
// used.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  murvale::fuzz::MakeTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  std::vector<std::string_view> lines = fuzz::Split(fuzz::AsText(data, size), '\n');
  if (lines.size() < 2) return 0;
  http::Request request;
  request.method = std::string(lines[0]);
  request.path = std::string(lines[1]);
  request.rawPath = http::EscapePath(request.path);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    // A line without a colon becomes a header named by the whole line with an empty value. Only
    // the first colon splits, so later ones stay in the value.
    std::string_view value = colon == line.npos ? std::string_view() : line.substr(colon + 1);
    request.headers.push_back({std::string(line.substr(0, colon)), std::string(fuzz::Trim(value))});
  }
  // The handler is called directly, with no router in front, so it sees paths that have not been
  // cleaned.
  http::Response r = fuzz::tree->handler(request);
  fuzz::Check(request, r);
  return 0;
}
