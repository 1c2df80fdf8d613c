/*
 * Checks that connect_timeout in the URL ends an attempt to open a connection when the server's
 * port accepts it but no answer ever comes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "database/pg/pg.h"

namespace murvale::database {
namespace {

// A server that takes connections (the kernel completes them) and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. If a step fails, port_ stays 0 and the test stops there.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ConnTest, ConnectTimeoutOfTheUrlBoundsTheWaitForAnAnswer) {
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  auto start = std::chrono::steady_clock::now();
  auto conn = PgConn::Open("postgresql://u@127.0.0.1:" + std::to_string(server.port()) +
                           "/db?sslmode=disable&connect_timeout=2");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "timeout expired");
  // The lower bound shows that Open waited about the two seconds asked for instead of failing at
  // once; the upper leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace murvale::database
