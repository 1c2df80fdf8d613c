#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "http/server.h"
#include "http/server_test_fixture.h"
#include "task/wait.h"

// Answers on the wire: framing by status and method, headers that cannot be forged, slow readers,
// file regions, and the bound on answer bytes in flight.

namespace murvale::http {
namespace {

using testing::ConnectTo;

TEST_F(ServerTest, FramingByStatusAndMethod) {
  StartServer();
  struct Case {
    const char* request;
    bool noBody;
    int status;
    std::optional<std::string> contentLength;
    std::string body;
  };
  const Case cases[] = {
      {"GET /no-content HTTP/1.1\r\nHost: t\r\n\r\n", false, 204, std::nullopt, ""},
      {"GET /empty HTTP/1.1\r\nHost: t\r\n\r\n", false, 200, "0", ""},
      {"HEAD /head-length HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, "1234", ""},
      // A HEAD answered with a GET-style response still sends no body.
      {"HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n", true, 200,
       std::to_string(std::string_view("HEAD /x path=/x query= version=11 length=0 body=").size()),
       ""},
  };
  auto c = Connect();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    ASSERT_TRUE(c->Send(tc.request));
    auto r = c->Read(tc.noBody);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Get("Content-Length"), tc.contentLength);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_TRUE(r->Get("Date"));
  }
  // Had any of those sent body bytes, this answer would not parse.
  ASSERT_TRUE(c->Send("GET /last HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto last = c->Read();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->body.starts_with("GET /last "));
}

TEST_F(ServerTest, HeaderValuesCannotForgeFields) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET /injection HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("X-Value"), std::optional<std::string>("a  Injected: yes"));
  EXPECT_EQ(r->Get("Injected"), std::nullopt);
}

TEST_F(ServerTest, ASlowButSteadyReaderGetsTheWholeAnswer) {
  // The answer takes about three times the idle limit to read; each read frees room for the
  // server to write more, so its writes never stall for the idle time. The body is several
  // times what the kernel buffers ahead of the reader (a few MiB), or the server would hand it
  // all over within the idle time whatever the reader does.
  ServerOptions options{0, 1, 1 << 16};
  options.idleTimeout = std::chrono::seconds(1);
  const std::string body(16 << 20, 'x');
  StartServer(options, [&body](Request&) {
    Response resp;
    resp.body = body;
    return resp;
  });
  auto c = ConnectTo(port_, 64 << 10);
  ASSERT_TRUE(c->connected());
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Meanwhile one that reads nothing is still cut off.
  auto stalled = ConnectTo(port_, 64 << 10);
  ASSERT_TRUE(stalled->connected());
  ASSERT_TRUE(stalled->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string received;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (received.size() < body.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto some = c->ReadAvailable(body.size() / 30);
    if (!some) break;
    received += *some;
  }
  std::size_t headEnd = received.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(received.size() - headEnd - 4, body.size());
  EXPECT_LT(stalled->ReadToEnd().size(), body.size());
}

TEST_F(ServerTest, FileBodiesStreamTheirRegion) {
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("murvale_http_" + std::to_string(::getpid()));
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(file, std::ios::binary) << content;

  StartServer(ServerOptions{0, 1, 1 << 16}, [name = file.string()](Request& r) {
    Response resp;
    if (r.path == "/missing") {
      resp.parts = {FileBody{name + ".missing", 0, 10}};
    } else if (r.path == "/beyond") {
      resp.parts = {"text before ", FileBody{name, 99990, 20}};
    } else if (r.path == "/parts") {
      resp.parts = {
          "<", FileBody{name, 5, 3}, "|", FileBody{name, 0, 0}, FileBody{name, 1000, 70000}, "",
          ">"};
    } else {
      resp.parts = {FileBody{name, 10, 99980}};
    }
    return resp;
  });
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET /f HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Content-Length"), std::optional<std::string>("99980"));
  EXPECT_EQ(r->body, content.substr(10, 99980));
  ASSERT_TRUE(c->Send("HEAD /f HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c->Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Get("Content-Length"), std::optional<std::string>("99980"));
  // Text and file regions go out in their order, on the same connection as before.
  ASSERT_TRUE(c->Send("GET /parts HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto parts = c->Read();
  ASSERT_TRUE(parts);
  std::string want = "<" + content.substr(5, 3) + "|" + content.substr(1000, 70000) + ">";
  EXPECT_EQ(parts->Get("Content-Length"), std::optional<std::string>(std::to_string(want.size())));
  EXPECT_EQ(parts->body, want);

  // A file that cannot be sent as promised ends the connection without an answer.
  for (const char* path : {"/missing", "/beyond"}) {
    SCOPED_TRACE(path);
    auto bad = Connect();
    ASSERT_TRUE(bad->Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(bad->ReadToEnd(), "");
  }
  std::filesystem::remove(file);
}

// Bytes from a source that may wait: a character of the alphabet per offset, in pieces of at
// most 100000 bytes, failing from `failAt` on.
class AlphabetSource final : public StreamSource {
 public:
  explicit AlphabetSource(std::uint64_t failAt = ~std::uint64_t{0}) : failAt_(failAt) {}
  Result<std::string> Read(std::uint64_t offset, std::uint64_t most) override {
    if (task::Current() == nullptr) return Fail("not on a fiber");
    largest_ = std::max(largest_.load(), most);
    if (offset >= failAt_) return Fail("the source failed");
    std::string piece;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(most, 100000); ++i) {
      piece += static_cast<char>('a' + (offset + i) % 26);
    }
    ++reads_;
    return piece;
  }
  std::atomic<std::uint64_t> largest_{0};
  std::atomic<int> reads_{0};

 private:
  std::uint64_t failAt_;
};

std::string alphabet(std::uint64_t offset, std::uint64_t length) {
  std::string out;
  for (std::uint64_t i = 0; i < length; ++i) out += static_cast<char>('a' + (offset + i) % 26);
  return out;
}

// A streamed region goes out a piece at a time, each read on a fiber, and holds one piece of the
// answer bytes in flight whatever its length; a source that fails ends the connection with the
// answer unfinished.
TEST_F(ServerTest, StreamBodiesAreReadPieceByPieceWithinTheAnswerBytesInFlight) {
  ServerOptions options{0, 1, 1 << 16};
  options.maxAnswerBytesInFlight = 1 << 20;
  auto source = std::make_shared<AlphabetSource>();
  auto failing = std::make_shared<AlphabetSource>(300000);
  StartServer(options, [&](Request& r) {
    Response resp;
    if (r.path == "/failing") {
      resp.parts = {StreamBody{failing, 0, 1000000}};
    } else {
      resp.parts = {"<", StreamBody{source, 7, 3000000}, "|", StreamBody{source, 0, 0}, ">"};
    }
    return resp;
  });
  auto c = Connect();
  ASSERT_TRUE(c->Send("HEAD /s HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c->Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Get("Content-Length"), std::optional<std::string>("3000003"));
  EXPECT_EQ(source->reads_.load(), 0);
  ASSERT_TRUE(c->Send("GET /s HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == "<" + alphabet(7, 3000000) + "|>");
  EXPECT_EQ(source->largest_.load(), kStreamPiece);

  auto bad = Connect();
  ASSERT_TRUE(bad->Send("GET /failing HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string cut = bad->ReadToEnd();
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(cut.size(), 1000000u);
  // The connection that was not cut goes on.
  ASSERT_TRUE(c->Send("GET /s HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto again = c->Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.size(), 3000003u);
}

TEST_F(ServerTest, LargeAnswersBeyondTheAnswerBytesInFlightGet503) {
  ServerOptions options{0, 1, 1 << 16};
  options.maxAnswerBytesInFlight = 12 << 20;
  const std::string large(8 << 20, 'x');
  std::atomic<int> handled{0};
  StartServer(options, [&](Request& r) {
    Response resp;
    resp.body = r.path == "/large" ? large : "small";
    ++handled;
    return resp;
  });
  // The first answer is held while its client does not read: the socket buffers take only
  // part of it. Its handler returns and the answer is counted before the one I/O thread reads
  // another request.
  auto slow = ConnectTo(port_, 16 * 1024);
  ASSERT_TRUE(slow->connected());
  ASSERT_TRUE(slow->Send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (handled.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto other = Connect();
  ASSERT_TRUE(other->Send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n"));
  ExpectBusy(other->Read());
  ASSERT_TRUE(other->Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto small = other->Read();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "small");

  // Once the first has gone out whole, the bytes are free again.
  auto first = slow->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body.size(), large.size());
  ASSERT_TRUE(other->Send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto again = other->Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body.size(), large.size());
}

}  // namespace
}  // namespace murvale::http
