/*
 * Runs the static file handler against a real temporary tree and checks the status, headers and
 * body of its answers, with no server or socket involved. Each StaticFilesTest gets a fresh tree
 * from SetUp, passes hand-built requests through call() and loses the tree in TearDown, so a test
 * may add, resize or lock files without disturbing another. Bodies are mostly checked as file
 * regions, by path, offset and length; bodyOnTheWire reads the regions from disk where the exact
 * bytes matter.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace murvale::http {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The same instant as kMtimeText, so the two must change together. The dates one second to either
// side of it in the tests below depend on it too.
constexpr std::int64_t kMtime = 1700000000;
constexpr const char* kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";
// Stands for a missing header in expected values, so that absence can be compared like any other
// value and is not confused with a header that is present but empty.
constexpr const char* kAbsent = "<absent>";
constexpr const char* kText = "text/plain; charset=utf-8";
// 26 distinct bytes, which makes a letter's position its offset: the range 4-5 must yield "ef".
constexpr const char* kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// A served tree, a file beside it that must stay unreachable, and links of both kinds:
//   <tmp>/secret.txt, <tmp>/outside/secret.txt
//   <tmp>/root/{hello.txt, alpha.txt, image, epoch.txt, empty.txt, sub/{inner.txt, index.html}}
//   <tmp>/root/{inside.txt -> hello.txt, escape.txt -> ../secret.txt, escape_dir -> ../outside}
class StaticFilesTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body, though TearDown still runs.
  void SetUp() override {
    // A writable array rather than a pointer to a literal, because mkdtemp replaces the X's in
    // place with the name it picked.
    char tmpl[] = "/tmp/static_files_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    write(base_ / "secret.txt", "top secret\n");
    write(base_ / "outside" / "secret.txt", "top secret\n");
    write(root_ / "hello.txt", "hello, world\n");
    write(root_ / "alpha.txt", kAlphabet);
    // No extension, so the type can come only from the content. The s suffix keeps the bytes after
    // the first NUL.
    write(root_ / "image", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s);
    write(root_ / "epoch.txt", "old\n");
    write(root_ / "empty.txt", "");
    write(root_ / "sub" / "inner.txt", "inner\n");
    write(root_ / "sub" / "index.html", "<html></html>\n");
    // A relative link target is resolved from the directory that holds the link, not from the
    // working directory, so "../secret.txt" means the file beside root.
    fs::create_symlink("hello.txt", root_ / "inside.txt");
    fs::create_symlink("../secret.txt", root_ / "escape.txt");
    fs::create_symlink("../outside", root_ / "escape_dir");
    // Must come after the writes, since writing a file sets its modification time to the present.
    for (const char* name : {"hello.txt", "alpha.txt", "image", "empty.txt"})
      setMtime(root_ / name, kMtime);
    // Time zero is the case in which the handler sends no Last-Modified and ignores date
    // conditions; see the epoch row in Preconditions.
    setMtime(root_ / "epoch.txt", 0);
    // Tests add files after this point and expect them to be served, so the handler must look at
    // the disk on each request. The slash that ends the prefix is what keeps "/filesx/hello.txt"
    // out.
    handler_ = StaticFiles("/files/", root_.string());
  }
  void TearDown() override {
    // With an error code, remove_all reports failure without throwing out of the teardown. It
    // deletes links themselves and does not follow them.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  static void write(const fs::path& path, const std::string& content) {
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk before a later setMtime or request. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
  }
  static void setMtime(const fs::path& path, std::int64_t seconds) {
    // The first entry is the access time, the second the modification time. Nanoseconds are zero
    // because HTTP dates carry whole seconds.
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                {static_cast<time_t>(seconds), 0}};
    // A fatal assertion in a helper only leaves the helper: the caller goes on, with the failure
    // recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Calls the handler directly, so the path is taken as already decoded and nothing normalises it
  // first: dot-dot segments, backslashes and NUL bytes reach the handler exactly as written in a
  // test.
  Response call(std::string method, std::string path, std::vector<Header> headers = {},
                std::string rawQuery = "") {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    // Copied from the request, not from the parameter, which was moved from on the line before.
    req.rawPath = req.path;
    req.rawQuery = std::move(rawQuery);
    // The question mark appears only with a non-empty query: "/files/sub" and "a=1&b" give
    // "/files/sub?a=1&b".
    req.target = req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
    req.headers = std::move(headers);
    return handler_(req);
  }

  // The directory made by mkdtemp. It holds the served root and the files that must stay out of
  // reach, and TearDown removes it whole.
  fs::path base_;
  fs::path root_;
  Handler handler_;
};

// The file region that is the whole body, or null when the body is anything else.
const FileBody* onlyFile(const Response& r) {
  // Two different answers give null: any number of parts other than one, and a single part that is
  // text. Callers assert non-null before using the pointer, which points into the response and is
  // valid only as long as that lives.
  return r.parts.size() == 1 ? std::get_if<FileBody>(&r.parts[0]) : nullptr;
}

std::string header(const Response& r, std::string_view name) {
  auto v = r.HeaderValue(name);
  return v ? std::string(*v) : kAbsent;
}

// One request and the answer expected for it, shared by the table tests that go through
// checkCases.
struct Case {
  std::string name;
  std::string method;
  std::string path;
  std::vector<Header> headers;
  int status;
  // Headers to check; kAbsent for one that must not be there.
  std::vector<std::pair<std::string, std::string>> want;
  // Last and with a default, so that rows without a query can leave it out of their braces.
  std::string query = "";
};

// The request is made by a callback because call() is a protected member of the fixture, which a
// free function cannot reach. Its checks are not fatal, so one run reports every failing row and
// header.
void checkCases(const std::vector<Case>& cases, const std::function<Response(const Case&)>& run) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = run(c);
    EXPECT_EQ(r.status, c.status);
    for (const auto& [name, value] : c.want) EXPECT_EQ(header(r, name), value) << name;
  }
}

// Two refusals are kept apart: a path that climbs out through dot-dot is 404, while a link that
// leads out of the root is 403, as is a directory, since none is listed. Redirects are relative to
// the requested URL. From "/files/sub" the target "sub/" leads to "/files/sub/", and from
// "/files/sub/inner.txt/" the target "../inner.txt" drops the final slash.
TEST_F(StaticFilesTest, ResolvesPathsRedirectsAndErrors) {
  // The lengths come from the contents written in SetUp: "hello, world\n" is 13 bytes and
  // "inner\n" is 6. The NUL row needs its s suffix; without it the path would end at
  // "/files/hello.txt" and be answered with 200.
  const std::vector<Case> cases = {
      {"file",
       "GET",
       "/files/hello.txt",
       {},
       200,
       {{"Content-Type", kText},
        {"Content-Length", "13"},
        {"Last-Modified", kMtimeText},
        {"Accept-Ranges", "bytes"}}},
      {"type sniffed without extension",
       "GET",
       "/files/image",
       {},
       200,
       {{"Content-Type", "image/png"}}},
      {"unclean path", "GET", "/files//sub/./inner.txt", {}, 200, {{"Content-Length", "6"}}},
      {"other methods served like GET",
       "POST",
       "/files/hello.txt",
       {},
       200,
       {{"Content-Length", "13"}}},
      {"missing", "GET", "/files/missing.txt", {}, 404, {{"Content-Type", kText}}},
      {"file used as directory", "GET", "/files/hello.txt/x", {}, 404, {}},
      {"outside the prefix", "GET", "/filesx/hello.txt", {}, 404, {}},
      {"root is not listed", "GET", "/files/", {}, 403, {{"Location", kAbsent}}},
      {"directory is not listed", "GET", "/files/sub/", {}, 403, {}},
      {"directory without slash", "GET", "/files/sub", {}, 301, {{"Location", "sub/"}}},
      {"redirect keeps the query",
       "GET",
       "/files/sub",
       {},
       301,
       {{"Location", "sub/?a=1&b"}},
       "a=1&b"},
      {"file with slash", "GET", "/files/sub/inner.txt/", {}, 301, {{"Location", "../inner.txt"}}},
      {"index page", "GET", "/files/sub/index.html", {}, 301, {{"Location", "./"}}},
      {"index page at the root", "HEAD", "/files/index.html", {}, 301, {{"Location", "./"}}},
      // The server has percent-decoded the path already ("%2e%2e" arrives as "..").
      {"dot-dot above the prefix", "GET", "/files/../secret.txt", {}, 404, {}},
      {"dot-dot above the root", "GET", "/files/sub/../../secret.txt", {}, 404, {}},
      {"dot-dot that stays inside",
       "GET",
       "/files/sub/../hello.txt",
       {},
       200,
       {{"Content-Length", "13"}}},
      {"backslash dot-dot", "GET", "/files/..\\secret.txt", {}, 404, {}},
      {"backslashes within a segment", "GET", "/files/sub\\..\\..\\secret.txt", {}, 404, {}},
      {"nul byte", "GET", "/files/hello.txt\0.png"s, {}, 404, {}},
      {"link inside the root",
       "GET",
       "/files/inside.txt",
       {},
       200,
       {{"Content-Length", "13"}, {"Content-Type", kText}}},
      {"link to a file outside", "GET", "/files/escape.txt", {}, 403, {}},
      {"link to a directory outside", "GET", "/files/escape_dir/secret.txt", {}, 403, {}},
      {"no redirect into an outside directory",
       "GET",
       "/files/escape_dir",
       {},
       403,
       {{"Location", kAbsent}}},
  };
  checkCases(cases, [&](const Case& c) { return call(c.method, c.path, c.headers, c.query); });
}

// An upload is whatever bytes a client sent: none may act as a page of the server's origin.
TEST_F(StaticFilesTest, FilesThatWouldRunScriptAreServedAsPlainText) {
  // The first three names have no extension, so their types must be found from the content; the
  // others would get an active type from their extension. Both routes have to end in text/plain.
  const std::pair<std::string, std::string> files[] = {
      {"page", "<!DOCTYPE html><script>alert(1)</script>"},
      {"drawing", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"feed", "<?xml version=\"1.0\"?><rss/>"},
      {"page.html", "<p>hi</p>"},
      {"page.xhtml.xml", "<html/>"},
      {"drawing.svg", "<svg/>"},
      {"code.js", "alert(1)"},
      {"code.mjs", "export {}"},
  };
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    write(root_ / name, content);
    Response r = call("GET", "/files/" + name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
  }
  // Images, text and unknown bytes keep their types; every answer, errors too, carries both
  // guards.
  const std::pair<std::string, std::string> kept[] = {
      {"/files/image", "image/png"},
      {"/files/hello.txt", kText},
      {"/files/missing", kText},
  };
  // "/files/missing" does not exist, which puts a 404 answer under the same header checks as the
  // successful ones.
  for (const auto& [path, type] : kept) {
    SCOPED_TRACE(path);
    Response r = call("GET", path);
    EXPECT_EQ(header(r, "Content-Type"), type);
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Content-Security-Policy"), "sandbox");
  }
}

// Requests the link and expects the path of its target, so what gets streamed is the file that was
// resolved and checked, not a link name to be followed a second time.
TEST_F(StaticFilesTest, WholeFileIsStreamedFromTheResolvedPath) {
  Response r = call("GET", "/files/inside.txt");
  ASSERT_EQ(r.status, 200);
  const FileBody* file = onlyFile(r);
  ASSERT_NE(file, nullptr);
  // The expected path goes through canonical as well, since the temporary directory may itself lie
  // behind a link on some systems.
  EXPECT_EQ(file->path, fs::canonical(root_ / "hello.txt").string());
  EXPECT_EQ(file->offset, 0u);
  EXPECT_EQ(file->length, 13u);
  // A streamed answer describes its content in parts and leaves body empty; the two are not used
  // together here.
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.headersOnly);
}

// HEAD must report what GET would, including the length of a body it does not carry. This holds
// for the error answer too, whose length is that of the omitted message.
TEST_F(StaticFilesTest, HeadKeepsHeadersAndLengthWithoutBody) {
  Response r = call("HEAD", "/files/hello.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.headersOnly);
  EXPECT_TRUE(r.parts.empty());
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(header(r, "Content-Length"), "13");
  EXPECT_EQ(header(r, "Content-Type"), kText);
  EXPECT_EQ(header(r, "Last-Modified"), kMtimeText);

  Response missing = call("HEAD", "/files/missing.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.headersOnly);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_EQ(header(missing, "Content-Length"), "19");  // "404 page not found\n"
}

TEST_F(StaticFilesTest, UnreadableFileIsForbidden) {
  // Permission bits do not stop root, so the request would succeed and the test would fail for no
  // good reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // TearDown can still delete the file, because removal depends on the permissions of the
  // directory and not on those of the file.
  fs::permissions(root_ / "hello.txt", fs::perms::none);
  EXPECT_EQ(call("GET", "/files/hello.txt").status, 403);
}

// The rows fix the order of evaluation. If-Match comes first and, when present, silences
// If-Unmodified-Since; then If-None-Match, which likewise silences If-Modified-Since. A failure in
// the first pair gives 412 before the second pair is looked at, so an old If-Unmodified-Since with
// "If-None-Match: *" is 412 and not 304. A quoted tag matches no file: it fails If-Match and
// passes If-None-Match.
TEST_F(StaticFilesTest, Preconditions) {
  // One second either side of the file's time, the smallest step an HTTP date can show, so that a
  // wrong comparison at equality is noticed.
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string after = "Tue, 14 Nov 2023 22:13:21 GMT";
  const std::vector<Case> cases = {
      {"modified since an earlier date",
       "GET",
       "/files/hello.txt",
       {{"If-Modified-Since", before}},
       200,
       {}},
      {"not modified since its own date",
       "GET",
       "/files/hello.txt",
       {{"If-Modified-Since", kMtimeText}},
       304,
       {{"Last-Modified", kMtimeText}, {"Content-Type", kAbsent}, {"Content-Length", kAbsent}}},
      {"rfc 850 date",
       "GET",
       "/files/hello.txt",
       {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}},
       304,
       {}},
      {"asctime date",
       "HEAD",
       "/files/hello.txt",
       {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}},
       304,
       {}},
      {"invalid date ignored",
       "GET",
       "/files/hello.txt",
       {{"If-Modified-Since", "yesterday"}},
       200,
       {}},
      {"if-modified-since only for GET and HEAD",
       "POST",
       "/files/hello.txt",
       {{"If-Modified-Since", after}},
       200,
       {}},
      {"epoch mtime disables dates",
       "GET",
       "/files/epoch.txt",
       {{"If-Modified-Since", after}},
       200,
       {{"Last-Modified", kAbsent}}},
      {"unmodified since a later date",
       "GET",
       "/files/hello.txt",
       {{"If-Unmodified-Since", after}},
       200,
       {}},
      {"unmodified since its own date",
       "GET",
       "/files/hello.txt",
       {{"If-Unmodified-Since", kMtimeText}},
       200,
       {}},
      {"modified after the client's date",
       "GET",
       "/files/hello.txt",
       {{"If-Unmodified-Since", before}},
       412,
       {}},
      {"invalid unmodified-since ignored",
       "GET",
       "/files/hello.txt",
       {{"If-Unmodified-Since", "Tue, 14 Nov 2023 25:00:00 GMT"}},
       200,
       {}},
      {"if-match wildcard", "PUT", "/files/hello.txt", {{"If-Match", "\"x\", *"}}, 200, {}},
      {"if-match tag never matches", "GET", "/files/hello.txt", {{"If-Match", "\"x\""}}, 412, {}},
      {"if-match overrides if-unmodified-since",
       "GET",
       "/files/hello.txt",
       {{"If-Match", "*"}, {"If-Unmodified-Since", before}},
       200,
       {}},
      {"if-none-match wildcard", "GET", "/files/hello.txt", {{"If-None-Match", "*"}}, 304, {}},
      {"if-none-match wildcard on other methods",
       "DELETE",
       "/files/hello.txt",
       {{"If-None-Match", "*"}},
       412,
       {}},
      {"if-none-match overrides if-modified-since",
       "GET",
       "/files/hello.txt",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kMtimeText}},
       200,
       {}},
      {"if-unmodified-since fails before if-none-match",
       "GET",
       "/files/hello.txt",
       {{"If-Unmodified-Since", before}, {"If-None-Match", "*"}},
       412,
       {}},
  };
  checkCases(cases, [&](const Case& c) { return call(c.method, c.path, c.headers); });

  // The table compares only status and headers; this shows that a 304 also has nothing to send.
  Response r = call("GET", "/files/hello.txt", {{"If-Modified-Since", kMtimeText}});
  EXPECT_TRUE(r.headersOnly);
  EXPECT_TRUE(r.parts.empty());
}

// Each satisfiable range is clamped to the 26 bytes of alpha.txt. "bytes=-3" starts at 26 - 3 = 23
// and gives 23-25, while a suffix of 100 starts at 0. If-Range has to equal the file's date: both
// an earlier and a later one bring the whole file with 200. In the last row the ranges ask for 21
// + 21 = 42 bytes, more than the file has, so the whole file is sent instead.
TEST_F(StaticFilesTest, SingleRanges) {
  struct RangeCase {
    std::string name;
    std::vector<Header> headers;
    int status;
    // Expected Content-Range, or kAbsent where the range is ignored and the whole file is sent.
    std::string contentRange;
    std::uint64_t offset;
    std::uint64_t length;
  };
  const std::string stale = "Tue, 14 Nov 2023 22:13:19 GMT";
  const RangeCase cases[] = {
      {"first bytes", {{"Range", "bytes=0-4"}}, 206, "bytes 0-4/26", 0, 5},
      {"open end", {{"Range", "bytes=20-"}}, 206, "bytes 20-25/26", 20, 6},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "bytes 23-25/26", 23, 3},
      {"overlong end clamped", {{"Range", "bytes=20-1000"}}, 206, "bytes 20-25/26", 20, 6},
      {"suffix longer than the file", {{"Range", "bytes=-100"}}, 206, "bytes 0-25/26", 0, 26},
      {"unsatisfiable parts skipped", {{"Range", "bytes=30-40, 2-3"}}, 206, "bytes 2-3/26", 2, 2},
      {"unit case", {{"Range", "Bytes=1-1"}}, 206, "bytes 1-1/26", 1, 1},
      {"if-range with the file's date",
       {{"Range", "bytes=0-4"}, {"If-Range", kMtimeText}},
       206,
       "bytes 0-4/26",
       0,
       5},
      {"if-range with a stale date",
       {{"Range", "bytes=0-4"}, {"If-Range", stale}},
       200,
       kAbsent,
       0,
       26},
      {"if-range with a later date",
       {{"Range", "bytes=0-4"}, {"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}},
       200,
       kAbsent,
       0,
       26},
      {"if-range with an entity tag",
       {{"Range", "bytes=0-4"}, {"If-Range", "\"abc\""}},
       200,
       kAbsent,
       0,
       26},
      {"overlapping ranges beyond the size", {{"Range", "bytes=0-20,5-25"}}, 200, kAbsent, 0, 26},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = call("GET", "/files/alpha.txt", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Range"), c.contentRange);
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.length));
    EXPECT_EQ(header(r, "Content-Type"), kText);
    const FileBody* file = onlyFile(r);
    // Fatal, because the next lines dereference the pointer; it ends the test at this row rather
    // than moving on to the next.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->offset, c.offset);
    EXPECT_EQ(file->length, c.length);
  }
}

// Malformed ranges get the same 416 as ranges past the end, and one bad element spoils the list:
// "bytes=1-2,x" fails although 1-2 is fine. An empty file has no first byte, so even "bytes=0-"
// cannot be met.
TEST_F(StaticFilesTest, UnsatisfiableAndMalformedRanges) {
  std::string many = "bytes=";
  // The remainder keeps every element between 0-0 and 25-25, each satisfiable alone. Together they
  // ask for 300 bytes of a 26-byte file, yet the answer expected is 416 and not the whole file
  // that two overlapping ranges get.
  for (int i = 0; i < 300; ++i) many += std::to_string(i % 26) + "-" + std::to_string(i % 26) + ",";
  const std::pair<std::string, std::string> cases[] = {
      {"alpha.txt", "bytes=26-"}, {"alpha.txt", "bytes=100-200"}, {"alpha.txt", "bytes=-0"},
      {"alpha.txt", "bytes=abc"}, {"alpha.txt", "bytes=5-1"},     {"alpha.txt", "items=0-1"},
      {"alpha.txt", "bytes="},    {"alpha.txt", "bytes=1-2,x"},   {"alpha.txt", "bytes=+1-2"},
      {"alpha.txt", many},        {"empty.txt", "bytes=0-"},
  };
  for (const auto& [file, range] : cases) {
    // Cuts the list of 300 ranges down to a readable trace.
    SCOPED_TRACE(file + " " + range.substr(0, 40));
    Response r = call("GET", "/files/" + file, {{"Range", range}});
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(header(r, "Content-Range"), file == "empty.txt" ? "bytes */0" : "bytes */26");
    EXPECT_TRUE(r.parts.empty());
  }
}

// The body as the server sends it: text parts as they are, file parts read from their files.
std::string bodyOnTheWire(const Response& r) {
  // No parts means that the body, possibly empty, is the entire content.
  if (r.parts.empty()) return r.body;
  std::string out;
  for (const BodyPart& part : r.parts) {
    if (const auto* text = std::get_if<std::string>(&part)) {
      out += *text;
      continue;
    }
    const FileBody& file = std::get<FileBody>(part);
    std::ifstream in(file.path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(file.offset));
    std::string bytes(file.length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A region that runs past the end of its file gives a short read. Without this check the zero
    // bytes left in the buffer would pass for content.
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(file.length)) << file.path;
    out += bytes;
  }
  return out;
}

// The list has a space before a comma and a suffix range on purpose. Over 26 bytes "-2" becomes
// 24-25, so the parts are "ab", "ef" and "yz", in the order asked for.
TEST_F(StaticFilesTest, MultipleRangesMakeAMultipartBodyStreamedFromTheFile) {
  Response r = call("GET", "/files/alpha.txt", {{"Range", "bytes=0-1 , 4-5,-2"}});
  ASSERT_EQ(r.status, 206);
  std::string type = header(r, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  // The boundary differs from answer to answer, so the expected body is built around the one
  // received.
  std::string boundary = type.substr(prefix.size());
  ASSERT_GE(boundary.size(), 16u);
  // Builds one expected part. The line break after the bytes belongs to the delimiter that
  // follows, not to the content, so it is there after the last part as well.
  auto part = [&](const std::string& range, const std::string& bytes) {
    return "--" + boundary + "\r\nContent-Range: bytes " + range +
           "/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + bytes + "\r\n";
  };
  std::string want =
      part("0-1", "ab") + part("4-5", "ef") + part("24-25", "yz") + "--" + boundary + "--\r\n";
  EXPECT_EQ(bodyOnTheWire(r), want);
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(want.size()));
  // With several ranges each part states its own Content-Range, and the answer as a whole must
  // have none.
  EXPECT_EQ(header(r, "Content-Range"), kAbsent);
  // The ranges stay in the file: the answer holds only the part headers.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;
  for (const BodyPart& p : r.parts) {
    if (const auto* file = std::get_if<FileBody>(&p))
      regions.emplace_back(file->offset, file->length);
  }
  EXPECT_EQ(regions,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {4, 2}, {24, 2}}));
  // The three regions of 2 bytes are the only content not held in memory, hence the 6.
  EXPECT_EQ(r.HeldBytes(), want.size() - 6);

  Response head = call("HEAD", "/files/alpha.txt", {{"Range", "bytes=0-1 , 4-5,-2"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_TRUE(head.headersOnly);
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(head.parts.empty());
  // The HEAD answer comes from a separate call, so the equal length also requires that boundaries
  // have a constant length.
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(want.size()));

  // Boundaries differ between answers, so file content cannot be made to match one in advance.
  Response again = call("GET", "/files/alpha.txt", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_NE(header(again, "Content-Type"), type);
}

TEST_F(StaticFilesTest, LargeRangeAnswersAreStreamedOrFallBackToTheWholeFile) {
  // A sparse file: its size costs no disk, and the answer never reads it.
  const std::uint64_t size = 64ull << 20;
  {
    int fd = ::open((root_ / "big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Extends the empty file to 64 MiB without writing data; the added range reads as zeros.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  // Two ranges of 4 MiB each: a multipart answer of 8 MiB that holds a few hundred bytes.
  Response parts = call("GET", "/files/big.bin", {{"Range", "bytes=0-4194303,8388608-12582911"}});
  // The ranges add up to exactly 8 MiB, which is still accepted: the limit is not lowered by the
  // part headers, which push the body just over 8 MiB.
  EXPECT_EQ(parts.status, 206);
  EXPECT_EQ(parts.BodyLength(), std::stoull(header(parts, "Content-Length")));
  EXPECT_GT(parts.BodyLength(), 8ull << 20);
  // Shows that the 8 MiB are described as file regions and not copied into the answer.
  EXPECT_LT(parts.HeldBytes(), 1024u);

  // Beyond 8 MiB in several parts the Range is ignored, as it always was.
  Response r = call("GET", "/files/big.bin", {{"Range", "bytes=0-16777215,33554432-50331647"}});
  // Two ranges of 16 MiB make 32 MiB, well under the file's 64 MiB. The fallback to 200 therefore
  // comes from the 8 MiB limit and not from the rule against asking for more than the file holds.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  const FileBody* file = onlyFile(r);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->length, size);
}

}  // namespace
}  // namespace murvale::http
