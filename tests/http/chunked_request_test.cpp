#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/request_parser.h"
#include "http/server.h"

namespace murvale::http {
namespace {

// Requests whose chunked body ends with the shortest final chunk ("0\r\n\r\n"), right after
// the header or after a data chunk, with and without a trailer.
const std::string kChunked[] = {
    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "POST /m HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n",
};

// The parser must report a cut-off request as waiting for more, wherever the cut falls; in
// particular right after the final chunk's size line, where asking the HTTP parser again with
// the same bytes used to trip its internal checks and end the process.
TEST(ChunkedRequestTest, EveryPrefixWaitsForMore) {
  for (const std::string& bytes : kChunked) {
    for (std::size_t n = 1; n < bytes.size(); ++n) {
      SCOPED_TRACE(bytes.substr(0, n));
      ParsedRequest p = ParseRequest(std::string_view(bytes).substr(0, n), 100, 1024);
      EXPECT_FALSE(p.complete);
      EXPECT_EQ(p.errorStatus, 0);
    }
    SCOPED_TRACE(bytes);
    ParsedRequest whole = ParseRequest(bytes, 100, 1024);
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.errorStatus, 0);
    EXPECT_EQ(whole.consumed, bytes.size());
  }
}

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};  // a broken server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that sends the end of a chunked body a byte at a time must get its answer. The
// pauses only give the server a chance to parse each piece on its own; without them the test
// is weaker, never wrong.
TEST(ChunkedRequestTest, ServerTakesTheFinalChunkByteByByte) {
  ServerOptions options;
  options.port = 0;
  Server server(options, [](Request& request) {
    Response r;
    r.body = "got " + request.body;
    return r;
  });
  auto port = server.Start();
  ASSERT_TRUE(port.has_value()) << port.error().message;

  for (const std::string& bytes : kChunked) {
    SCOPED_TRACE(bytes);
    int fd = Connect(*port);
    ASSERT_GE(fd, 0);
    std::size_t headerEnd = bytes.find("\r\n\r\n") + 4;
    std::string_view rest = std::string_view(bytes).substr(headerEnd);
    ASSERT_EQ(::send(fd, bytes.data(), headerEnd, MSG_NOSIGNAL), static_cast<ssize_t>(headerEnd));
    for (char c : rest) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
    }
    std::string answer;
    char buf[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 "));
  }
}

}  // namespace
}  // namespace murvale::http
