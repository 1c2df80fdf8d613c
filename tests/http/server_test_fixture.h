/*
 * Gives each test a started server and clients connected to it. StartServer must come before
 * Connect, because it stores the port that Connect uses. The handler takes in the body first, then
 * picks a fixed answer by path or echoes the parsed request as one line of text to compare with.
 */
#pragma once

// A server on a free loopback port with a handler that echoes what it parsed, for the tests of
// the listener, the connection and its answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/server.h"
#include "support/http_client.h"

namespace murvale::http {

// Serves an echo of what the server parsed, and a few fixed answers chosen by path.
inline Response TestHandler(Request& r) {
  // A response from ReadBody becomes the answer at once; without one, r.body is there for the echo
  // below.
  if (auto refused = r.ReadBody()) return std::move(*refused);
  if (r.path == "/no-content") {
    Response resp;
    // HTTP allows a 204 answer neither a body nor a Content-Length. Both are set here, the length
    // matching the 7 bytes of the body.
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
    // Written out unchanged, the line break in this value would end the header and begin a second
    // one.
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
    // Overrides the caller's port, so the system picks a free one; Start returns which.
    options.port = 0;
    server_ = std::make_unique<Server>(options, std::move(handler));
    Result<std::uint16_t> port = server_->Start();
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }
  void StartServer() { StartServer(ServerOptions{0, 2, 1 << 16}); }

  std::unique_ptr<testing::HttpClient> Connect() {
    auto c = testing::ConnectTo(port_);
    // Not an ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(c->connected()) << c->error();
    return c;
  }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

inline void ExpectBusy(const std::optional<testing::HttpReply>& r) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Get("Retry-After"), std::optional<std::string>("1"));
  // A body of 100 bytes or more still fails the comparison, but is not printed in full.
  EXPECT_EQ(r->body.size() < 100 ? r->body : "(a large body)", "Service Unavailable\n");
}

}  // namespace murvale::http
