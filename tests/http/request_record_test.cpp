#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"

// What onAnswered is told of each request: route, status, bytes, whether it was complete, the
// request id and the client's address.

namespace murvale::http {
namespace {

using testing::HttpClient;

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

}  // namespace
}  // namespace murvale::http
