#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/request_parser.h"
#include "http/server.h"
#include "http/server_test_fixture.h"

// A connection's framing: keep-alive and close, headers that are too large or malformed, the
// header and idle deadlines, and each client address's share of connections.

namespace murvale::http {
namespace {

using testing::HttpClient;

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

TEST_F(ServerTest, OversizedHeaderSectionGets431) {
  ServerOptions options{0, 1, 1, 1 << 16};
  options.maxHeaderBytes = 1024;
  StartServer(options);
  const std::string header =
      "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4096, 'x') + "\r\n\r\n";
  // Whole, or with the limit's worth first: refused then, not waited for until the header
  // deadline.
  for (std::size_t first : {header.size(), std::size_t{1024}}) {
    SCOPED_TRACE(first);
    auto c = Connect();
    ASSERT_TRUE(c->Send(header.substr(0, first)));
    if (first < header.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c->Send(header.substr(first));
    }
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->body, "Request Header Fields Too Large\n");
    EXPECT_TRUE(c->Closed());
  }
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

// The deadlines are looked at lazily (a timer set once may come early and look again): a
// connection busy for longer than the timeouts is never cut off, and once it idles it is closed
// the idle time after its last answer, neither sooner nor much later.
TEST_F(ServerTest, BusyConnectionsOutliveTheTimeoutsAndIdleOutFromTheirLastAnswer) {
  ServerOptions options{0, 1, 1, 1 << 16};
  options.headerTimeout = std::chrono::seconds(1);
  options.idleTimeout = std::chrono::seconds(3);
  StartServer(options);
  testing::HttpClientOptions o;
  o.port = port_;
  o.timeout = std::chrono::seconds(1);
  HttpClient c(o);
  ASSERT_TRUE(c.Connect());
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(4500)) {
    ASSERT_EQ(c.Call("GET", "/", "", {}).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // Waits a second at most each: open until 2.5 s after the last answer, closed by 3.5 s.
  EXPECT_FALSE(c.Closed());
  EXPECT_TRUE(c.Closed());
}

// A waiting connection reads a little at first; a longer header, and what is pipelined behind
// it, is read on from there.
TEST_F(ServerTest, HeadersLongerThanTheFirstReadAreReadOn) {
  StartServer();
  auto c = Connect();
  auto request = [](int n, std::size_t pad) {
    return "GET /" + std::to_string(n) + " HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(pad, 'p') +
           "\r\n\r\n";
  };
  int n = 0;
  for (std::size_t pad : {900, 990, 1000, 3000, 30000}) {
    SCOPED_TRACE(pad);
    const int first = ++n;
    const int second = ++n;
    ASSERT_TRUE(c->Send(request(first, pad) + request(second, pad)));
    for (int want : {first, second}) {
      auto reply = c->Read();
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->body.starts_with("GET /" + std::to_string(want) + " ")) << reply->body;
    }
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

}  // namespace
}  // namespace murvale::http
