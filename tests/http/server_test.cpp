#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/request_parser.h"
#include "http/responses.h"
#include "http/router.h"
#include "support/http_client.h"
#include "task/fibers.h"
#include "task/wait.h"

namespace murvale::http {
namespace {

using testing::HttpClient;

using testing::ConnectTo;

// Serves an echo of what the server parsed, and a few fixed answers chosen by path.
Response TestHandler(Request& r) {
  if (auto refused = r.ReadBody()) return std::move(*refused);
  if (r.path == "/no-content") {
    Response resp;
    resp.status = 204;
    resp.body = "dropped";
    resp.Set("Content-Length", "7");
    return resp;
  }
  if (r.path == "/empty") return Response{};
  if (r.path == "/peer") {
    Response resp;
    resp.body = r.peer;
    return resp;
  }
  if (r.path == "/head-length") {
    Response resp;
    resp.Set("Content-Length", "1234");
    resp.headersOnly = true;
    return resp;
  }
  if (r.path == "/throw") throw std::runtime_error("handler failure");
  if (r.path == "/close") {
    Response resp;
    resp.body = "bye";
    resp.Set("Connection", "close");
    return resp;
  }
  if (r.path == "/injection") {
    Response resp;
    resp.Set("X-Value", "a\r\nInjected: yes");
    return resp;
  }
  Response resp;
  resp.Set("Content-Type", "text/plain");
  resp.body = r.method + " " + r.target + " path=" + r.path + " query=" + r.rawQuery +
              " version=" + std::to_string(r.version) +
              " length=" + std::to_string(r.declaredLength) + " body=" + r.body;
  return resp;
}

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(ServerOptions options, Handler handler = TestHandler) {
    options.port = 0;
    server_ = std::make_unique<Server>(options, std::move(handler));
    Result<std::uint16_t> port = server_->Start();
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }
  void StartServer() { StartServer(ServerOptions{0, 2, 1 << 16}); }

  std::unique_ptr<HttpClient> Connect() {
    auto c = ConnectTo(port_);
    EXPECT_TRUE(c->connected()) << c->error();
    return c;
  }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerTest, KeepAliveAnswersSeveralRequestsOnOneConnection) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET /a%20b?x=1&y HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto first = c->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(first->body, "GET /a%20b?x=1&y path=/a b query=x=1&y version=11 length=0 body=");
  auto date = first->Get("Date");
  ASSERT_TRUE(date);
  EXPECT_EQ(date->size(), 29u);  // "Sun, 06 Nov 1994 08:49:37 GMT"
  EXPECT_TRUE(date->ends_with(" GMT"));
  EXPECT_EQ(first->Get("Connection"), std::nullopt);

  ASSERT_TRUE(c->Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  auto second = c->Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST /p path=/p query= version=11 length=5 body=hello");

  // Two pipelined requests in one write are answered in order.
  ASSERT_TRUE(c->Send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto third = c->Read();
  auto fourth = c->Read();
  ASSERT_TRUE(third && fourth);
  EXPECT_TRUE(third->body.starts_with("GET /1 "));
  EXPECT_TRUE(fourth->body.starts_with("GET /2 "));
}

TEST_F(ServerTest, HandlersSeeThePeerAddress) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET /peer HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "127.0.0.1");
}

TEST_F(ServerTest, ConnectionCloseFromClientOrHandlerEndsTheConnection) {
  StartServer();
  for (const char* request : {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                              "GET /close HTTP/1.1\r\nHost: t\r\n\r\n"}) {
    SCOPED_TRACE(request);
    auto c = Connect();
    ASSERT_TRUE(c->Send(request));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Get("Connection"), std::optional<std::string>("close"));
    EXPECT_TRUE(c->Closed());
  }
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveWasAsked) {
  StartServer();
  {
    auto c = Connect();
    ASSERT_TRUE(c->Send("GET /old HTTP/1.0\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /old path=/old query= version=10 length=0 body=");
    EXPECT_TRUE(c->Closed());
  }
  {
    auto c = Connect();
    ASSERT_TRUE(c->Send("GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Get("Connection"), std::optional<std::string>("keep-alive"));
    ASSERT_TRUE(c->Send("GET /2 HTTP/1.0\r\n\r\n"));
    auto again = c->Read();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->body.starts_with("GET /2 "));
    EXPECT_TRUE(c->Closed());
  }
  {
    // A body framed by Transfer-Encoding is read and answered, but a peer that does not know
    // the coding may have framed it otherwise: what follows cannot be trusted as a request.
    auto c = Connect();
    ASSERT_TRUE(
        c->Send("POST /te HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
                "3\r\nabc\r\n0\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /te path=/te query= version=10 length=-1 body=abc");
    EXPECT_EQ(r->Get("Connection"), std::optional<std::string>("close"));
    EXPECT_TRUE(c->Closed());
  }
}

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

TEST_F(ServerTest, OversizedHeaderSectionGets431) {
  ServerOptions options{0, 1, 1, 1 << 16};
  options.maxHeaderBytes = 1024;
  StartServer(options);
  auto c = Connect();
  ASSERT_TRUE(
      c->Send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4096, 'x') + "\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, "Request Header Fields Too Large\n");
  EXPECT_TRUE(c->Closed());
}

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

TEST_F(ServerTest, BadRequestsAreAnsweredAndClosed) {
  StartServer();
  struct Case {
    const char* request;
    int status;
  };
  const Case cases[] = {
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"NOT HTTP\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      // Folded framing fields: the parser would join the lines, a proxy in front may not.
      {"POST / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\t\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\ncontent-length:\r\n 3\r\n\r\nabc", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n \r\nHost: t\r\n\r\nabc", 400},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    auto c = Connect();
    ASSERT_TRUE(c->Send(tc.request));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_TRUE(c->Closed());
  }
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

// A client that goes away while its handler waits (with or without a body, read whole) ends the
// handler's wait at once, as the request's deadline would; one that sends its next request early
// does not.
TEST_F(ServerTest, AClientThatGoesAwayEndsItsHandlersWait) {
  ServerOptions options{0, 1, 1 << 16};
  options.requestTimeout = std::chrono::seconds(20);
  std::mutex mu;
  std::vector<std::string> ended;
  task::Signal* waiting = nullptr;
  StartServer(options, [&](Request& r) -> Response {
    if (auto refused = r.ReadBody()) return std::move(*refused);
    task::Signal never;
    std::unique_lock lock(mu);
    waiting = &never;
    lock.unlock();
    // Woken by the test for the request that stays, or ended by its client's going.
    const bool woken = never.WaitUntil(task::RequestDeadline());
    lock.lock();
    waiting = nullptr;
    ended.push_back(r.path + (woken ? " woken" : " ended"));
    return Response{};
  });
  auto waitFor = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (ended.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  auto handlerWaits = [&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (waiting != nullptr) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  std::size_t gone = 0;
  for (const char* request : {"GET /gone HTTP/1.1\r\nHost: t\r\n\r\n",
                              "POST /gone-with-body HTTP/1.1\r\nHost: t\r\n"
                              "Content-Length: 4\r\n\r\nbody"}) {
    SCOPED_TRACE(request);
    auto c = Connect();
    ASSERT_TRUE(c->Send(request));
    ASSERT_TRUE(handlerWaits());
    c->Close();
    // Well within the 20 s the request may take.
    ASSERT_TRUE(waitFor(++gone));
  }
  // The next request sent early is no reason to give the first up.
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET /stays HTTP/1.1\r\nHost: t\r\n\r\nGET /next HTTP/1.1\r\n"));
  ASSERT_TRUE(handlerWaits());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mu);
    ASSERT_NE(waiting, nullptr);
    waiting->Notify();
  }
  ASSERT_TRUE(waitFor(3));
  EXPECT_EQ(ended,
            (std::vector<std::string>{"/gone ended", "/gone-with-body ended", "/stays woken"}));
}

TEST_F(ServerTest, ThrowingHandlerGets500AndTheServerGoesOn) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  ASSERT_TRUE(c->Send("GET /fine HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto next = c->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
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

TEST_F(ServerTest, TooManyHeaderFieldsGet431) {
  ServerOptions options{0, 1, 1 << 16};
  options.maxHeaderFields = 8;
  StartServer(options);
  auto fields = [](int n) {
    std::string request = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i) request += "a:b\r\n";
    return request + "\r\n";
  };
  auto atLimit = Connect();
  ASSERT_TRUE(atLimit->Send(fields(8)));
  auto ok = atLimit->Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  auto over = Connect();
  ASSERT_TRUE(over->Send(fields(9)));
  auto refused = over->Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  EXPECT_TRUE(over->Closed());

  // Refused as the fields come in, before the section ends.
  auto endless = Connect();
  ASSERT_TRUE(endless->Send(fields(20).substr(0, 100)));
  auto early = endless->Read();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 431);

  EXPECT_EQ(ParseRequest(fields(8), 10, 1024, 8).errorStatus, 0);
  EXPECT_EQ(ParseRequest(fields(9), 10, 1024, 8).errorStatus, 431);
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

TEST_F(ServerTest, SilentConnectionsAreClosed) {
  ServerOptions options{0, 1, 1, 1 << 16};
  options.headerTimeout = std::chrono::seconds(1);
  options.idleTimeout = std::chrono::seconds(1);
  StartServer(options);

  auto silent = Connect();
  EXPECT_TRUE(silent->Closed());

  auto partial = Connect();
  ASSERT_TRUE(partial->Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  EXPECT_TRUE(partial->Closed());

  auto idle = Connect();
  ASSERT_TRUE(idle->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle->Read());
  EXPECT_TRUE(idle->Closed());
}

TEST_F(ServerTest, OutOfDescriptorsAWaitingClientIsClosedAtOnceAndServingGoesOn) {
  std::vector<std::string> logged;
  std::mutex logMu;
  ServerOptions options{0, 1, 1 << 16};
  options.log = [&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  };
  StartServer(options);
  // Every descriptor of the process taken but the one the client's socket gets.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ::close(filler.back());
  filler.pop_back();

  testing::HttpClientOptions quick;
  quick.port = port_;
  quick.timeout = std::chrono::seconds(3);
  HttpClient refused(quick);
  ASSERT_TRUE(refused.Connect());
  // The server has no descriptor to serve it with: it is closed, not left waiting.
  EXPECT_TRUE(refused.Closed());

  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  HttpClient served(quick);
  EXPECT_EQ(served.Call("GET", "/after").status, 200);
  std::lock_guard lock(logMu);
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "http: out of descriptors; new connections are closed at once until some "
                       "close"),
            1);
}

TEST_F(ServerTest, TheHeaderDeadlineCountsFromTheFirstByteWhateverTrickles) {
  ServerOptions options{0, 1, 1, 1 << 16};
  options.headerTimeout = std::chrono::seconds(1);
  options.idleTimeout = std::chrono::seconds(10);
  StartServer(options);
  for (bool keptAlive : {false, true}) {
    SCOPED_TRACE(keptAlive ? "the second request of a connection" : "a new connection");
    // Waits of a third of a second at most: the close must have come by then.
    testing::HttpClientOptions brief;
    brief.port = port_;
    brief.timeout = std::chrono::milliseconds(300);
    HttpClient c(brief);
    ASSERT_TRUE(c.Connect());
    if (keptAlive) {
      ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
      ASSERT_TRUE(c.Read());
    }
    // A byte every 200 ms for 1.6 s: each is news, none may buy more time. Renewed by each, the
    // deadline would lie a second after the last.
    const std::string header = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ";
    for (std::size_t i = 0; i < 8; ++i) {
      c.Send(header.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(ServerTest, OneAddressHoldsItsShareOfConnectionsAndTrustedProxiesAreExempt) {
  ServerOptions options{0, 1, 1 << 16};
  options.maxConnectionsPerAddress = 2;
  options.trustedProxies = *TrustedProxies::Parse("127.0.0.3");
  std::vector<std::string> logged;
  std::mutex logMu;
  options.log = [&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  };
  StartServer(options);
  auto from = [&](const std::string& address) {
    testing::HttpClientOptions o;
    o.port = port_;
    o.localAddress = address;
    o.timeout = std::chrono::seconds(3);
    auto c = std::make_unique<HttpClient>(o);
    EXPECT_TRUE(c->Connect());
    return c;
  };
  // Each kept open by an answered request.
  auto served = [](HttpClient& c) { return c.Call("GET", "/", "", {}).status == 200; };
  auto first = from("127.0.0.1");
  auto second = from("127.0.0.1");
  ASSERT_TRUE(served(*first));
  ASSERT_TRUE(served(*second));
  auto third = from("127.0.0.1");
  EXPECT_TRUE(third->Closed());
  auto fourth = from("127.0.0.1");
  EXPECT_TRUE(fourth->Closed());

  auto elsewhere = from("127.0.0.2");
  EXPECT_TRUE(served(*elsewhere));
  std::vector<std::unique_ptr<HttpClient>> proxied;
  for (int i = 0; i < 3; ++i) {
    proxied.push_back(from("127.0.0.3"));
    EXPECT_TRUE(served(*proxied.back())) << i;
  }
  // A connection that closes frees its place.
  first->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto again = from("127.0.0.1");
  EXPECT_TRUE(served(*again));
  // Said once, however many were closed.
  std::lock_guard lock(logMu);
  EXPECT_EQ(logged, std::vector<std::string>{
                        "http: 127.0.0.1 holds 2 connections, the most one client address may; "
                        "more from it are closed (a proxy in front must be among the trusted "
                        "ones)"});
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

void ExpectBusy(const std::optional<testing::HttpReply>& r) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Get("Retry-After"), std::optional<std::string>("1"));
  EXPECT_EQ(r->body.size() < 100 ? r->body : "(a large body)", "Service Unavailable\n");
}

TEST_F(ServerTest, RequestsBeyondTheHandlersInFlightOrWithoutAStackGet503) {
  ServerOptions options{0, 1, 1 << 16};
  options.maxInFlight = 2;
  task::Signal releases[2];
  std::atomic<int> waiting{0};
  StartServer(options, [&](Request& r) {
    if (r.path == "/wait") releases[waiting++].Wait();
    return TestHandler(r);
  });
  // A stack the kernel refuses is a 503 for that request alone. The I/O thread is new, so it
  // has no stack kept from an earlier request and must map one.
  {
    auto c = Connect();
    task::FailStackMapsForTesting(1);
    ASSERT_TRUE(c->Send("GET /stackless HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto refused = c->Read();
    task::FailStackMapsForTesting(0);
    ExpectBusy(refused);
    ASSERT_TRUE(c->Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto again = c->Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }

  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a->Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(b->Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (waiting.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET /now HTTP/1.1\r\nHost: t\r\n\r\n"));
  ExpectBusy(c->Read());
  releases[0].Notify();
  ASSERT_TRUE(a->Read());
  // Room for one more once a's handler has ended, which it does just after its answer.
  std::optional<testing::HttpReply> later;
  for (int i = 0; i < 100 && (!later || later->status != 200); ++i) {
    if (later) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(c->Send("GET /now HTTP/1.1\r\nHost: t\r\n\r\n"));
    later = c->Read();
    ASSERT_TRUE(later);
  }
  EXPECT_EQ(later->status, 200);
  releases[1].Notify();
  ASSERT_TRUE(b->Read());
}

TEST_F(ServerTest, ConnectionsBeyondTheCapWaitUntilSomeCloseAndTheCapIsLoggedOnce) {
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions options{0, 2, 1 << 16};
  options.maxConnections = 4;
  options.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  StartServer(options);
  auto logged = [&] {
    std::lock_guard lock(mu);
    return lines;
  };
  auto ask = [](HttpClient& c) {
    return c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n") ? c.Read() : std::nullopt;
  };
  std::vector<std::unique_ptr<HttpClient>> inside;
  for (int i = 0; i < 4; ++i) {
    inside.push_back(Connect());
    ASSERT_TRUE(ask(*inside.back()));
  }
  // The kernel completes the handshakes, but the server does not take these connections yet.
  auto fifth = Connect();
  auto sixth = Connect();
  ASSERT_TRUE(fifth->Send("GET /fifth HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(sixth->Send("GET /sixth HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fifth->ReadAvailable(1), std::optional<std::string>(""));
  for (auto& c : inside) ASSERT_TRUE(ask(*c));  // those inside are served meanwhile

  // Each that closes lets one more in; the count stays at the cap and nothing more is logged.
  inside.erase(inside.begin());
  auto r = fifth->Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with("GET /fifth "));
  inside.erase(inside.begin());
  ASSERT_TRUE(sixth->Read());
  const std::vector<std::string> atCap = {
      "http: 4 connections open, the most allowed; new ones wait until some close"};
  EXPECT_EQ(logged(), atCap);

  // Falling to half the cap is reported once.
  inside.clear();
  fifth.reset();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (logged().size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> lines2 = logged();
  ASSERT_EQ(lines2.size(), 2u);
  EXPECT_EQ(lines2[1], "http: 2 connections open, under half the most allowed");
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

TEST_F(ServerTest, ListenFailureNamesTheAddress) {
  StartServer();
  Server second(ServerOptions{port_, 1, 1024}, TestHandler);
  Result<std::uint16_t> result = second.Start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "listen tcp :" + std::to_string(port_) + ": bind: address already in use");
}

TEST_F(ServerTest, StopClosesOpenConnections) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c->Read());
  server_->Stop();
  EXPECT_TRUE(c->Closed());
}

TEST_F(ServerTest, StopWaitsForSuspendedHandlersToFinish) {
  // Two requests on one I/O thread, both suspended in their handlers when Stop begins; a fiber
  // left suspended would leak everything on its stack.
  task::Signal releases[2];
  std::atomic<int> waiting{0}, finished{0};
  StartServer(ServerOptions{0, 1, 1 << 16}, [&](Request&) {
    releases[waiting++].Wait();
    ++finished;
    return Response{};
  });
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(b->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (waiting.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread stopper([&] { server_->Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(finished.load(), 0);
  for (auto& r : releases) r.Notify();
  stopper.join();
  EXPECT_EQ(finished.load(), 2);
}

TEST_F(ServerTest, StopBegunWhileARequestIsDispatchedLeavesNoHandlerBehind) {
  // The request is held at the point where it is counted and the stop is looked at, while Stop
  // begins. Either the request is refused or Stop waits for its handler; a loop halted under
  // the handler's suspended fiber would leak everything the handler holds.
  std::atomic<bool> dispatching{false};
  SetDispatchHookForTesting([&dispatching] {
    if (!dispatching.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  std::atomic<int> started{0}, returned{0};
  StartServer(ServerOptions{0, 1, 1 << 16}, [&](Request&) {
    ++started;
    task::Signal never;
    never.WaitUntil(task::Clock::now() + std::chrono::milliseconds(20));
    ++returned;
    return Response{};
  });
  auto c = Connect();
  c->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!dispatching.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->Stop();
  SetDispatchHookForTesting({});
  EXPECT_EQ(started.load(), returned.load());
}

// A port that was free a moment ago, for Run, which does not tell which port it bound.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ServerStopTest, StopsRacingManyRequestsReturnOnlyWhenEveryHandlerHasEnded) {
  // Clients keep four I/O threads busy with handlers that suspend, while two threads stop the
  // server at once. Run and both Stops may return only once nothing runs any more.
  std::atomic<int> started{0}, returned{0}, answered{0};
  std::atomic<bool> done{false};
  const std::uint16_t port = FreePort();
  Server server(ServerOptions{port, 4, 1 << 16}, [&](Request&) {
    ++started;
    task::Signal never;
    never.WaitUntil(task::Clock::now() + std::chrono::milliseconds(20));
    ++returned;
    return Response{};
  });
  auto allEnded = [&] { EXPECT_EQ(started.load(), returned.load()); };
  std::thread runner([&] {
    EXPECT_TRUE(server.Run());
    allEnded();
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      while (!done.load()) {
        HttpClient c(port);
        while (c.Connect() && c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n") && c.Read()) {
          ++answered;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered.load() < 500 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(answered.load(), 500);
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 2; ++i) {
    stoppers.emplace_back([&] {
      server.Stop();
      allEnded();
    });
  }
  for (std::thread& t : stoppers) t.join();
  runner.join();
  done = true;
  for (std::thread& t : clients) t.join();
}

TEST(ServerStopTest, AServerStoppedBeforeItStartedDoesNotStart) {
  Server server(ServerOptions{0, 1, 1 << 16}, TestHandler);
  server.Stop();
  Result<std::uint16_t> port = server.Start();
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message, "http server stopped");
}

TEST(ParseRequestTest, SameChecksWithoutASocket) {
  struct Case {
    std::string bytes;
    int errorStatus;
    bool complete;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", 0, true},
      {"GET / HTTP/1.1\r\nHost: t\r\n", 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413, false},
      {"GET / HTTP/1.1\r\nX: " + std::string(200, 'x') + "\r\n\r\n", 431, false},
      {"GET /%x HTTP/1.1\r\n\r\n", 400, false},
      {"GET x HTTP/1.1\r\n\r\n", 400, false},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, false},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, false},
      {"GET / HTTP/0.9\r\n\r\n", 505, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400, false},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\t1\r\n\r\na", 400, false},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 0, true},
      // A request names one host: two Host fields, equal or not, are refused.
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ParsedRequest p = ParseRequest(c.bytes, 10, 128);
    EXPECT_EQ(p.errorStatus, c.errorStatus);
    EXPECT_EQ(p.complete, c.complete);
  }
}

TEST(ParseRequestTest, FillsTheRequest) {
  std::string bytes =
      "PATCH http://example.com/x%2Fy/z?q=%41 HTTP/1.1\r\nHost: example.com\r\n"
      "Transfer-Encoding: chunked\r\nX-Two: 1\r\nx-two: 2\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /next";
  ParsedRequest p = ParseRequest(bytes, 100, 1024);
  ASSERT_TRUE(p.complete);
  EXPECT_EQ(p.consumed, bytes.size() - std::string("GET /next").size());
  const Request& r = p.request;
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "http://example.com/x%2Fy/z?q=%41");
  EXPECT_EQ(r.rawPath, "/x%2Fy/z");
  EXPECT_EQ(r.path, "/x/y/z");
  EXPECT_EQ(r.rawQuery, "q=%41");
  EXPECT_EQ(r.declaredLength, -1);
  EXPECT_EQ(r.body, "abc");
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[2].name, "X-Two");
  EXPECT_EQ(r.headers[3].name, "x-two");
  EXPECT_EQ(r.headers[3].value, "2");
}

// Whether a TCP connection to `ip` (an IPv4 or IPv6 literal) and `port` is taken.
bool Accepts(const std::string& ip, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return false;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return false;
    len = sizeof *a;
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

bool HasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// 127.0.0.2 is a loopback address too, but not 127.0.0.1: it tells "every address" from one.
TEST(ListenTest, TheServerListensOnTheAddressesItIsGiven) {
  const bool v6 = HasIpv6Loopback();
  if (!v6) std::fprintf(stderr, "no IPv6 loopback: its cases are skipped\n");
  struct Case {
    std::string address;
    std::vector<std::pair<std::string, bool>> probes;  // address, taken
  } cases[] = {
      {"", {{"127.0.0.1", true}, {"127.0.0.2", true}, {"::1", true}}},
      {"::", {{"127.0.0.2", true}, {"::1", true}}},
      {"0.0.0.0", {{"127.0.0.2", true}, {"::1", false}}},
      {"127.0.0.1", {{"127.0.0.1", true}, {"127.0.0.2", false}, {"::1", false}}},
      {"localhost", {{"127.0.0.1", true}, {"127.0.0.2", false}}},
      {"::1", {{"::1", true}, {"127.0.0.1", false}}},
      {"[::1]", {{"::1", true}, {"127.0.0.1", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("LISTEN_ADDRESS=" + c.address);
    if (!v6 && c.address.find(':') != std::string::npos) continue;
    ServerOptions options;
    options.port = 0;
    options.address = c.address;
    Server server(options, TestHandler);
    auto port = server.Start();
    ASSERT_TRUE(port) << port.error().message;
    ASSERT_NE(*port, 0);
    for (const auto& [ip, taken] : c.probes) {
      if (!v6 && ip.find(':') != std::string::npos) continue;
      EXPECT_EQ(Accepts(ip, *port), taken) << ip;
    }
  }
}

TEST(ListenTest, AListenErrorNamesTheAddressAsGiven) {
  // Holds 127.0.0.1 on a free port.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  const std::string p = std::to_string(port);
  struct Case {
    std::string address, error;
  } cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1:" + p + ": bind: address already in use"},
      {"", "listen tcp :" + p + ": bind: address already in use"},
      {"localhost", "listen tcp localhost:" + p + ": bind: address already in use"},
  };
  // The same port held on the IPv6 loopback, where there is one.
  int held6 = -1;
  std::vector<Case> v6;
  if (HasIpv6Loopback()) {
    held6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(port);
    if (::bind(held6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 &&
        ::listen(held6, 1) == 0) {
      for (const char* address : {"::1", "[::1]"}) {
        v6.push_back({address, "listen tcp [::1]:" + p + ": bind: address already in use"});
      }
    }
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), v6.begin(), v6.end());
  for (const Case& c : all) {
    SCOPED_TRACE("LISTEN_ADDRESS=" + c.address);
    ServerOptions options;
    options.port = port;
    options.address = c.address;
    Server server(options, TestHandler);
    auto started = server.Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, c.error);
  }
  ::close(held);
  if (held6 >= 0) ::close(held6);
}

// What onAnswered reported, copied out of the views it hands over.
struct Reported {
  std::string method, route, peer, requestId;
  int status = 0;
  bool complete = false;
  std::uint64_t bytesIn = 0, bytesOut = 0;
  std::chrono::steady_clock::duration duration{};
};

class AnsweredLog {
 public:
  std::function<void(const Answered&)> Hook() {
    return [this](const Answered& a) {
      std::lock_guard lock(mu_);
      records_.push_back({std::string(a.method), std::string(a.route), std::string(a.peer),
                          std::string(a.requestId), a.status, a.complete, a.bytesIn, a.bytesOut,
                          a.duration});
    };
  }
  // The records once there are `n`: the hook runs after the answer is out, so the client may
  // have read it a moment before.
  std::vector<Reported> WaitFor(std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
      std::lock_guard lock(mu_);
      if (records_.size() >= n) return records_;
    }
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<Reported> records_;
};

// A router like the API's: a route with a variable, answered on a fiber, and the unrouted
// answers given on the I/O thread.
class RoutedServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    router_.Handle("GET", "/items/{key}", [](Request& r) {
      Response resp;
      resp.body = "item " + std::string(r.Param("key")) + " id=" + r.requestId;
      return resp;
    });
    router_.Handle("POST", "/items/{key}", [](Request& r) {
      Response resp;
      resp.status = 201;
      resp.body = r.body;
      return resp;
    });
    // More than the kernel buffers for a peer that reads nothing.
    router_.Handle("GET", "/big", [](Request&) {
      Response resp;
      resp.body = std::string(32 << 20, 'x');
      return resp;
    });
    options.port = 0;
    options.onAnswered = log_.Hook();
    server_ = std::make_unique<Server>(options, router_.AsHandler(), [this](const Request& r) {
      return router_.AnswerUnrouted(r);
    });
    auto port = server_->Start();
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }

  Router router_;
  AnsweredLog log_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(RoutedServerTest, EachRequestIsReportedOnceByItsRoutePatternWithTheBytesOnTheWire) {
  Start(ServerOptions{0, 2, 1 << 16});
  struct Case {
    std::string request;
    std::string method, route;
    int status;
  } cases[] = {
      {"GET /items/secret-key?page=2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "GET",
       "/items/{key}", 200},
      {"POST /items/k HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       "POST", "/items/{key}", 201},
      // Answered on the I/O thread by the router: no route, so no pattern.
      {"GET /elsewhere/secret HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "GET", "", 404},
      {"DELETE /items/k HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "DELETE", "", 405},
      // Refused by the server itself before any handler: still one answered request.
      {"GET /items/k HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", "", "", 400},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client(port_);
    ASSERT_TRUE(client.Connect()) << client.error();
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.request));
    std::string wire = client.ReadToEnd();
    auto records = log_.WaitFor(++n);
    ASSERT_EQ(records.size(), n);
    const Reported& r = records.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.route, c.route);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.complete);
    // A malformed header counts as far as the parser took it.
    if (c.status == 400) {
      EXPECT_GT(r.bytesIn, 0u);
      EXPECT_LT(r.bytesIn, c.request.size());
    } else {
      EXPECT_EQ(r.bytesIn, c.request.size());
    }
    EXPECT_EQ(r.bytesOut, wire.size());
    EXPECT_EQ(r.peer, "127.0.0.1");
    EXPECT_EQ(r.requestId, "");
    EXPECT_GT(r.duration.count(), 0);
  }
  // Keep-alive and pipelined requests are reported one by one, in order.
  HttpClient client(port_);
  ASSERT_TRUE(client.Connect()) << client.error();
  ASSERT_TRUE(
      client.Send("GET /items/a HTTP/1.1\r\nHost: t\r\n\r\nGET /nope HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(client.Read());
  ASSERT_TRUE(client.Read());
  auto records = log_.WaitFor(n + 2);
  ASSERT_EQ(records.size(), n + 2);
  EXPECT_EQ(records[n].route, "/items/{key}");
  EXPECT_EQ(records[n + 1].status, 404);
}

TEST_F(RoutedServerTest, AnAnswerThePeerStopsReadingIsReportedAsGivenUp) {
  ServerOptions options{0, 1, 1 << 16};
  options.idleTimeout = std::chrono::seconds(1);
  Start(options);
  testing::HttpClientOptions small;
  small.port = port_;
  small.receiveBuffer = 64 << 10;
  HttpClient client(small);
  ASSERT_TRUE(client.Connect()) << client.error();
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto records = log_.WaitFor(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].route, "/big");
  EXPECT_EQ(records[0].status, 200);
  EXPECT_FALSE(records[0].complete);
  EXPECT_LT(records[0].bytesOut, std::uint64_t{32} << 20);
}

TEST_F(RoutedServerTest, RequestIdsAreKeptWhenWellFormedAndMadeOtherwise) {
  ServerOptions options{0, 1, 1 << 16};
  options.requestIds = true;
  Start(options);
  auto isMade = [](const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  struct Case {
    std::string field;  // the request's X-Request-Id line, if any
    std::string kept;   // the id expected back; "" for a new one
  } cases[] = {
      {"", ""},
      {"X-Request-Id: abc-123_x.y:z\r\n", "abc-123_x.y:z"},
      {"x-request-id: " + std::string(64, 'a') + "\r\n", std::string(64, 'a')},
      {"X-Request-Id: " + std::string(65, 'a') + "\r\n", ""},
      {"X-Request-Id: has space\r\n", ""},
      {"X-Request-Id: quote\"d\r\n", ""},
  };
  std::size_t n = 0;
  std::set<std::string> made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    for (std::string target : {"/items/k", "/nowhere"}) {
      HttpClient client(port_);
      ASSERT_TRUE(client.Connect()) << client.error();
      ASSERT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + c.field + "\r\n"));
      auto reply = client.Read();
      ASSERT_TRUE(reply);
      std::string id = reply->Get("X-Request-Id").value_or("");
      if (c.kept.empty()) {
        EXPECT_TRUE(isMade(id)) << id;
        EXPECT_TRUE(made.insert(id).second) << "repeated " << id;
      } else {
        EXPECT_EQ(id, c.kept);
      }
      if (target == "/items/k") {
        EXPECT_EQ(reply->body, "item k id=" + id);
      }
      auto records = log_.WaitFor(++n);
      ASSERT_EQ(records.size(), n);
      EXPECT_EQ(records.back().requestId, id);
    }
  }
}

TEST_F(RoutedServerTest, WithoutRequestIdsAnswersCarryNone) {
  Start(ServerOptions{0, 1, 1 << 16});
  HttpClient client(port_);
  ASSERT_TRUE(client.Connect()) << client.error();
  ASSERT_TRUE(client.Send("GET /items/k HTTP/1.1\r\nHost: t\r\nX-Request-Id: abc\r\n\r\n"));
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Get("X-Request-Id"), std::nullopt);
  EXPECT_EQ(reply->body, "item k id=");
}

TEST_F(RoutedServerTest, BehindATrustedProxyTheRecordNamesTheForwardedClient) {
  ServerOptions options{0, 1, 1 << 16};
  auto trusted = TrustedProxies::Parse("127.0.0.1");
  ASSERT_TRUE(trusted);
  options.trustedProxies = *trusted;
  Start(options);
  HttpClient client(port_);
  ASSERT_TRUE(client.Connect()) << client.error();
  for (const char* forwarded : {"X-Forwarded-For: 192.0.2.7\r\n", ""}) {
    ASSERT_TRUE(
        client.Send(std::string("GET /items/k HTTP/1.1\r\nHost: t\r\n") + forwarded + "\r\n"));
    ASSERT_TRUE(client.Read());
  }
  auto records = log_.WaitFor(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].peer, "192.0.2.7");
  EXPECT_EQ(records[1].peer, "127.0.0.1");
}

// A drain: requests in flight end with their normal answers, idle connections close, and
// nothing new gets in.
class DrainTest : public ::testing::Test {
 protected:
  void Start(unsigned threads) {
    ServerOptions options{0, threads, 1 << 16};
    server_ = std::make_unique<Server>(options, [this](Request& r) {
      if (r.path == "/slow") {
        ++waiting_;
        task::Signal pause;
        while (!release_.load()) pause.WaitUntil(task::Clock::now() + std::chrono::milliseconds(5));
      }
      Response resp;
      resp.body = "answer " + r.path;
      return resp;
    });
    auto port = server_->Start();
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }
  void WaitForHandlers(int n) {
    while (waiting_.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> waiting_{0};
  std::atomic<bool> release_{false};
};

TEST_F(DrainTest, RequestsInFlightFinishIdleConnectionsCloseAndNewOnesAreRefused) {
  Start(2);
  // Two idle keep-alive connections (one on each I/O thread), one that never sent anything,
  // and two requests in flight.
  HttpClient idleA(port_), idleB(port_), silent(port_);
  ASSERT_TRUE(idleA.Connect()) << idleA.error();
  ASSERT_TRUE(idleB.Connect()) << idleB.error();
  ASSERT_TRUE(silent.Connect()) << silent.error();
  for (HttpClient* c : {&idleA, &idleB}) {
    ASSERT_TRUE(c->Send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c->Read());
  }
  HttpClient busyA(port_), busyB(port_);
  ASSERT_TRUE(busyA.Connect()) << busyA.error();
  ASSERT_TRUE(busyB.Connect()) << busyB.error();
  ASSERT_TRUE(busyA.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(busyB.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  WaitForHandlers(2);
  EXPECT_EQ(server_->RequestsInFlight(), 2u);

  DrainOutcome outcome;
  std::thread drainer([&] { outcome = server_->Drain(std::chrono::seconds(20)); });
  EXPECT_TRUE(idleA.Closed());
  EXPECT_TRUE(idleB.Closed());
  EXPECT_TRUE(silent.Closed());
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    HttpClient late(port_);
    if (!late.Connect()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "still accepting";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  release_.store(true);
  for (HttpClient* c : {&busyA, &busyB}) {
    auto reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "answer /slow");
    // The client learns that the connection goes no further, and it does not.
    EXPECT_EQ(reply->Get("Connection"), "close");
    EXPECT_TRUE(c->Closed());
  }
  drainer.join();
  EXPECT_EQ(outcome.finished, 2u);
  EXPECT_EQ(outcome.cut, 0u);
  EXPECT_EQ(server_->RequestsInFlight(), 0u);
  server_->Stop();
}

TEST_F(DrainTest, RequestsOutlastingTheDeadlineAreCountedAsCut) {
  Start(1);
  HttpClient busy(port_);
  ASSERT_TRUE(busy.Connect()) << busy.error();
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  WaitForHandlers(1);
  auto began = std::chrono::steady_clock::now();
  DrainOutcome outcome = server_->Drain(std::chrono::milliseconds(100));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));
  EXPECT_EQ(outcome.finished, 0u);
  EXPECT_EQ(outcome.cut, 1u);
  release_.store(true);
  server_->Stop();
}

}  // namespace
}  // namespace murvale::http
