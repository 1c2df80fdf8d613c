// /files/ answers the same, byte for byte, from either attachment store: one table of requests
// sent to a server on the directory store and to one on the store in the database, each holding
// the same files with the same times.

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "api/routes.h"
#include "support/app_server.h"

namespace murvale {
namespace {

using namespace std::string_literals;

// The same moment as Unix seconds and as an HTTP date, so the two must change together. Some
// conditional requests below spell out 22:13:19, one second earlier, to stand for a date that no
// longer matches.
constexpr std::int64_t kMtime = 1700000000;
constexpr const char* kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

// Larger than two stored chunks, so that whole answers and ranges cross chunk boundaries.
std::string largeFile() {
  // The fixed seed makes each call return the same 614523 bytes, so a test can rebuild what SetUp
  // stored. With chunks of 262144 bytes that is two full chunks and 90235 bytes of a third.
  std::mt19937 random(7);
  std::string bytes(600 * 1024 + 123, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class FilesTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the code
    // below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    database_ = attachments::PostgresStore();
    databaseApp_ =
        std::make_unique<api::App>(api::App{pool(), *database_, 4, "", http::TrustedProxies(),
                                            app::CookieSecure::kAuto, nullptr, true});
    databaseApp_->requestLog = false;
    api::InitAPIEndpoints(databaseRouter_, *databaseApp_);
    // The endpoints are on the router before the server starts. The port begins as 0, and one
    // still 0 afterwards means that nothing is listening.
    databaseServer_ = testing::ServeRouter(databaseRouter_, databasePort_);
    ASSERT_NE(databasePort_, 0);

    // "image" and "page" have no extension, so their Content-Type has to come from their bytes.
    // The s suffix on the image keeps its NUL bytes; a plain literal would end at the first of
    // them.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"hello.txt", "hello, world\n"},
        {"alpha.txt", "abcdefghijklmnopqrstuvwxyz"},
        {"image", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s},
        {"empty.txt", ""},
        {"page", "<!DOCTYPE html><script>alert(1)</script>"},
        {"epoch.txt", "old\n"},
        {"large", largeFile()},
    };
    for (attachments::Store* store : {&App().attachments, database_.get()}) {
      for (const auto& [name, bytes] : files) {
        // A plain reference for the lambda to capture, as C++17 does not let a lambda capture a
        // structured binding.
        const std::string& content = bytes;
        // The callback gives at most 1000 bytes however many are asked for, so a store must cope
        // with short reads: the large file takes at least 615 calls. For the empty file, substr at
        // offset 0 is valid and gives an empty string.
        auto put = store->Put(conn(), name, name == "epoch.txt" ? 0 : kMtime, content.size(),
                              [&](std::uint64_t offset, std::uint64_t most) -> Result<std::string> {
                                return content.substr(offset, std::min<std::uint64_t>(most, 1000));
                              });
        ASSERT_TRUE(put) << name << ": " << put.error().message;
      }
    }
  }
  void TearDown() override {
    // The server is null if SetUp stopped early. It is stopped and destroyed before the app whose
    // endpoints it serves, and the app before the store it was built on.
    if (databaseServer_) databaseServer_->Stop();
    databaseServer_.reset();
    databaseApp_.reset();
    AppTest::TearDown();
  }

  // The whole answer as it came, with its Date and any multipart boundary made the same.
  std::string Answer(std::uint16_t port, const std::string& request) {
    // Reads until the server closes, so the request must ask for Connection: close. The text for a
    // failed connection does not begin with HTTP/1.1, so two failures, though equal, still fail
    // the caller's status check.
    testing::HttpClient client(port, std::chrono::seconds(10));
    if (!client.Connect() || !client.Send(request)) return "no connection";
    std::string raw = client.ReadToEnd(std::chrono::seconds(10));
    static const std::regex date("\r\nDate: [^\r]*");
    static const std::regex boundary("[0-9a-f]{32}");
    return std::regex_replace(std::regex_replace(raw, date, "\r\nDate: -"), boundary, "BOUNDARY");
  }

  std::unique_ptr<attachments::Store> database_;
  std::unique_ptr<api::App> databaseApp_;
  http::Router databaseRouter_;
  std::unique_ptr<http::Server> databaseServer_;
  std::uint16_t databasePort_ = 0;
};

TEST_F(FilesTest, EveryAnswerOfTheDatabaseStoreIsTheDirectorysByteForByte) {
  const std::string large = largeFile();
  const std::string chunk = std::to_string(256 * 1024);
  // Each row is one request and what both servers must answer. For the 26 letters of alpha.txt,
  // bytes=-3 gives xyz, while bytes=26- starts just past the last byte, 25, and gets 416. An
  // If-Range date one second off drops the range and brings the whole file with 200.
  // If-None-Match: * gives 304 to a GET but 412 to a DELETE.
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    int status;
    // What the answer must hold besides being the same from both stores: its body, or a line
    // of its header.
    std::string holds;
  } cases[] = {
      {"GET", "/files/hello.txt", {}, 200, "\r\n\r\nhello, world\n"},
      {"GET", "/files/image", {}, 200, "Content-Type: image/png\r\n"},
      {"GET", "/files/page", {}, 200, "Content-Type: text/plain; charset=utf-8\r\n"},
      {"GET", "/files/large", {}, 200, large},
      {"POST", "/files/hello.txt", {}, 200, "Content-Length: 13\r\n"},
      {"HEAD", "/files/large", {}, 200, "Content-Length: " + std::to_string(large.size())},
      {"HEAD", "/files/missing", {}, 404, "Content-Length: 19\r\n"},
      {"GET", "/files/empty.txt", {}, 200, "Content-Length: 0\r\n"},
      {"GET", "/files/epoch.txt", {}, 200, "\r\n\r\nold\n"},
      {"GET", "/files/missing", {}, 404, "404 page not found\n"},
      {"GET", "/files/", {}, 403, "403 Forbidden\n"},
      {"GET", "/files/hello.txt/", {}, 301, "Location: ../hello.txt\r\n"},
      {"GET", "/files/hello.txt/x", {}, 404, "404 page not found\n"},
      {"GET", "/files/sub/hello.txt", {}, 404, "404 page not found\n"},
      {"GET", "/files/index.html", {}, 301, "Location: ./\r\n"},
      {"GET", "/files/hello.txt", {"If-Modified-Since: "s + kMtimeText}, 304, "Last-Modified"},
      {"GET", "/files/hello.txt", {"If-None-Match: *"}, 304, ""},
      {"DELETE", "/files/hello.txt", {"If-None-Match: *"}, 412, ""},
      {"GET", "/files/hello.txt", {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT"}, 412, ""},
      {"GET", "/files/hello.txt", {"If-Match: \"x\""}, 412, ""},
      {"GET", "/files/alpha.txt", {"Range: bytes=0-4"}, 206, "Content-Range: bytes 0-4/26"},
      {"GET", "/files/alpha.txt", {"Range: bytes=-3"}, 206, "\r\n\r\nxyz"},
      {"GET", "/files/alpha.txt", {"Range: bytes=26-"}, 416, "Content-Range: bytes */26"},
      {"GET",
       "/files/alpha.txt",
       {"Range: bytes=0-4", "If-Range: Tue, 14 Nov 2023 22:13:19 GMT"},
       200,
       "abcdefghijklmnopqrstuvwxyz"},
      {"GET", "/files/alpha.txt", {"Range: bytes=0-1 , 4-5,-2"}, 206, "\r\n\r\nyz\r\n--BOUNDARY--"},
      // Ranges of the large file that start, end or lie across the ends of stored chunks.
      {"GET",
       "/files/large",
       {"Range: bytes=" + std::to_string(256 * 1024 - 10) + "-" + std::to_string(256 * 1024 + 9)},
       206,
       large.substr(256 * 1024 - 10, 20)},
      {"GET", "/files/large", {"Range: bytes=65536-131071"}, 206, large.substr(65536, 65536)},
      {"GET", "/files/large", {"Range: bytes=-5"}, 206, large.substr(large.size() - 5)},
      {"GET",
       "/files/large",
       {"Range: bytes=0-0," + chunk + "-" + chunk + ",600000-"},
       206,
       large.substr(600000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.headers.empty() ? "" : " " + c.headers.front()));
    std::vector<std::string> headers = c.headers;
    headers.push_back("Connection: close");
    const std::string request = testing::FormatRequest(c.method, c.path, "x", headers);
    const std::string directory = Answer(Port(), request);
    const std::string database = Answer(databasePort_, request);
    // Status and content are checked on the directory store's answer alone; the comparison at the
    // end of the loop carries both over to the database store. An empty `holds` is found in any
    // answer, so those rows check only the status.
    EXPECT_TRUE(directory.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << directory.substr(0, 200);
    EXPECT_NE(directory.find(c.holds), std::string::npos) << directory.substr(0, 400);
    // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both answers in full, over 600
    // KB each for the large file.
    EXPECT_TRUE(directory == database) << "directory:\n"
                                       << directory.substr(0, 600) << "\ndatabase:\n"
                                       << database.substr(0, 600);
  }
}

}  // namespace
}  // namespace murvale
