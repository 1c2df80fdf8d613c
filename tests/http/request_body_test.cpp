#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "http/responses.h"
#include "http/server.h"
#include "http/server_test_fixture.h"

// Request bodies: their limits, chunked framing, "100 Continue", the bodies' shared budget, the
// minimum rate, and a body dropped after an answer given without it.

namespace murvale::http {
namespace {

using testing::HttpClient;

TEST_F(ServerTest, DeclaredBodyOverTheLimitIsRefusedBeforeItIsSent) {
  std::atomic<int> calls{0};
  StartServer(ServerOptions{0, 1, 16}, [&calls](Request& r) {
    ++calls;
    return TestHandler(r);
  });
  auto c = Connect();
  // No body follows: the answer must come without waiting for it.
  ASSERT_TRUE(c->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(r->body, "Request Entity Too Large\n");
  EXPECT_EQ(r->Get("Content-Type"), std::optional<std::string>("text/plain; charset=utf-8"));
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(calls.load(), 0);

  // Exactly at the limit is fine.
  auto ok = Connect();
  ASSERT_TRUE(ok->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n0123456789abcdef"));
  auto okResponse = ok->Read();
  ASSERT_TRUE(okResponse);
  EXPECT_EQ(okResponse->status, 200);
}

TEST_F(ServerTest, ChunkedBodiesAreReadWholeAndLimited) {
  StartServer(ServerOptions{0, 1, 16});
  auto c = Connect();
  ASSERT_TRUE(
      c->Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /c path=/c query= version=11 length=-1 body=hello world");

  ASSERT_TRUE(
      c->Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
              "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"));
  auto tooBig = c->Read();
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig->status, 413);
  EXPECT_TRUE(c->Closed());
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(
      c->Send("PUT /u HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
              "Expect: 100-continue\r\n\r\n"));
  auto interim = c->Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c->Send("abc"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /u path=/u query= version=11 length=3 body=abc");
}

// Answers "/read" with the body it read, anything else like a session gate refusing the request
// before its body is needed.
Response GateOrRead(Request& r) {
  if (r.path == "/read") return TestHandler(r);
  return ErrorResponse(401, "Forbidden");
}

TEST_F(ServerTest, AnAnswerGivenWithoutTheBodyComesAtOnceThenTheBodyIsDroppedOrTheConnectionEnds) {
  StartServer(ServerOptions{0, 1, 64 << 20}, GateOrRead);
  const std::string next = "GET /read HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;  // sent before the answer is awaited
    std::string rest;   // the rest of the body, sent after the answer
  };
  const Case cases[] = {
      {"declared length", "POST /gate HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabcd",
       "efghij"},
      {"chunked",
       "POST /gate HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "4\r\ndefg\r\n0\r\n\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Connect();
    ASSERT_TRUE(c->Send(tc.start));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->Get("Connection"), std::nullopt);
    // The rest of the body is read and dropped: the next request on the connection is served.
    ASSERT_TRUE(c->Send(tc.rest + next));
    auto again = c->Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "GET /read path=/read query= version=11 length=0 body=");
  }

  // A client waiting for "100 Continue" may never send its body: it gets neither that nor the
  // chance to send the body, but the answer and the end of the connection.
  auto c = Connect();
  ASSERT_TRUE(
      c->Send("POST /gate HTTP/1.1\r\nHost: t\r\nContent-Length: 67108864\r\n"
              "Expect: 100-continue\r\n\r\n{\""));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->Get("Connection"), std::optional<std::string>("close"));
  EXPECT_TRUE(c->Closed());
}

TEST_F(ServerTest, BodiesInFlightShareABoundedRoomAndAreRefused503BeyondIt) {
  // One I/O thread: a request is taken up only once the one before it waits for its body, and
  // so holds its room.
  ServerOptions options{0, 1, 1 << 20};
  options.maxBodiesInFlightBytes = 128 << 10;
  options.bodyRoomWait = std::chrono::milliseconds(200);
  std::atomic<int> reading{0};
  StartServer(options, [&reading](Request& r) {
    ++reading;
    if (auto refused = r.ReadBody()) return std::move(*refused);
    Response resp;
    resp.body = std::to_string(r.body.size());
    return resp;
  });
  const std::string body(100 << 10, 'x');
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 102400\r\n\r\n";

  // The first body has taken room for what it may receive next, more than half of it.
  auto first = Connect();
  ASSERT_TRUE(first->Send(head + "x"));
  while (reading.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto second = Connect();
  ASSERT_TRUE(second->Send(head + body));
  auto refused = second->Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Get("Retry-After"), std::optional<std::string>("1"));
  EXPECT_EQ(refused->Get("Connection"), std::optional<std::string>("close"));

  ASSERT_TRUE(first->Send(body.substr(1)));
  auto whole = first->Read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "102400");

  // The first request gave its room back.
  auto third = Connect();
  ASSERT_TRUE(third->Send(head + body));
  auto served = third->Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "102400");
}

TEST_F(ServerTest, ABodyArrivingTooSlowlyIsCut) {
  ServerOptions options{0, 2, 1 << 20};
  options.minBodyRate = 1024;
  options.bodyRateGrace = std::chrono::seconds(1);
  options.bodyRateWindow = std::chrono::seconds(2);
  std::atomic<int> cut{0};
  options.onSlowBody = [&cut] { ++cut; };
  StartServer(options, GateOrRead);

  // Sends `body` in pieces of `piece` bytes, `gap` apart, until it is all out or the server
  // closed the connection.
  auto trickle = [](HttpClient& c, std::string body, std::size_t piece,
                    std::chrono::milliseconds gap) {
    return std::thread([&c, body = std::move(body), piece, gap] {
      for (std::size_t at = 0; at < body.size(); at += piece) {
        if (!c.Send(body.substr(at, piece))) return;
        std::this_thread::sleep_for(gap);
      }
    });
  };

  {
    // Ten bytes a second, to a handler waiting for the body: 408, well before the idle time.
    auto c = Connect();
    ASSERT_TRUE(c->Send("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"));
    std::thread sender = trickle(*c, std::string(1000, 'x'), 1, std::chrono::milliseconds(100));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->Get("Connection"), std::optional<std::string>("close"));
    EXPECT_TRUE(c->Closed());
    sender.join();
  }
  {
    // The same, dropped after an answer given without it: the connection ends.
    auto c = Connect();
    ASSERT_TRUE(c->Send("POST /gate HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"));
    std::thread sender = trickle(*c, std::string(1000, 'x'), 1, std::chrono::milliseconds(100));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(c->Closed());
    sender.join();
  }
  EXPECT_EQ(cut.load(), 2);
  {
    // Four times the rate, for longer than the window: read whole.
    auto c = Connect();
    ASSERT_TRUE(c->Send("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 12288\r\n\r\n"));
    std::thread sender = trickle(*c, std::string(12288, 'x'), 1024, std::chrono::milliseconds(250));
    auto r = c->Read();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.ends_with("length=12288 body=" + std::string(12288, 'x')));
  }
  EXPECT_EQ(cut.load(), 2);
}

TEST_F(ServerTest, StopDoesNotWaitForABodyThatIsNotComing) {
  ServerOptions options{0, 1, 1 << 16};
  // Only the stop may end the wait here.
  options.idleTimeout = std::chrono::seconds(60);
  options.minBodyRate = 0;
  std::atomic<int> reading{0};
  StartServer(options, [&reading](Request& r) {
    ++reading;
    return TestHandler(r);
  });
  auto c = Connect();
  ASSERT_TRUE(c->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nx"));
  while (reading.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start = std::chrono::steady_clock::now();
  server_->Stop();
  // Far below the idle time the body could otherwise keep the handler waiting for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(c->Closed());
}

}  // namespace
}  // namespace murvale::http
