/*
 * Relays TCP connections between a loopback port and the test cluster, and can stall them on
 * demand. The constructor works out the cluster's address, listens and starts the accepting
 * thread, which gives each client a forwarding thread with its own upstream connection. Threads
 * learn of a freeze, a thaw or the shutdown by checking atomic flags between short waits, so
 * nothing has to wake them.
 */
#include "support/frozen_proxy.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "support/pg.h"

namespace murvale::testing {
namespace {

// A connection to the cluster at `host` (a socket directory when it starts with "/").
int connectUpstream(const std::string& host, const std::string& port) {
  if (host.starts_with("/")) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The file name libpq uses: "/var/run/postgresql" and "5432" give
    // "/var/run/postgresql/.s.PGSQL.5432".
    std::string path = host + "/.s.PGSQL." + port;
    // The address starts zeroed and its last byte is left alone, so the path stays terminated even
    // when cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

}  // namespace

FrozenProxy::FrozenProxy() {
  PQconninfoOption* options = PQconninfoParse(AdminUrl().c_str(), nullptr);
  if (options == nullptr) throw std::runtime_error("cannot parse the test cluster's URL");
  // These stand when the connection string names no host or port, as the parser leaves such values
  // null.
  upstreamHost_ = "/var/run/postgresql";
  upstreamPort_ = "5432";
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string_view(o->keyword) == "host") upstreamHost_ = o->val;
    if (std::string_view(o->keyword) == "port") upstreamPort_ = o->val;
  }
  PQconninfoFree(options);

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in the address is still 0, so bind picks a free one and getsockname reads it back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("the proxy cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

FrozenProxy::~FrozenProxy() {
  stopping_.store(true);
  // The acceptor is joined first: it alone adds to threads_, so the list cannot grow while it is
  // joined below.
  acceptor_.join();
  ::close(listener_);
  std::lock_guard lock(mu_);
  for (std::thread& t : threads_) t.join();
}

std::string FrozenProxy::Through(const std::string& url) const {
  // Later keywords win over earlier ones.
  return url + " host=127.0.0.1 port=" + std::to_string(port_);
}

void FrozenProxy::Accept() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms limit bounds how long the destructor waits for this thread to notice stopping_.
    if (::poll(&p, 1, 20) <= 0) continue;
    // Accepted even while frozen: the kernel would complete the handshake anyway.
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, client] { Forward(client); });
  }
}

void FrozenProxy::Forward(int client) {
  // Connecting upstream waits for a thaw, as the handshake of a frozen server would.
  while (frozen_.load() && !stopping_.load()) ::usleep(10'000);
  // When stopped during a freeze, -1 skips the relay loop and only the client is left to close.
  int server = stopping_.load() ? -1 : connectUpstream(upstreamHost_, upstreamPort_);
  char buf[16384];
  while (server >= 0 && !stopping_.load()) {
    // Nothing is read while frozen, so bytes wait in the kernel's socket buffers and a sender
    // blocks once those are full.
    if (frozen_.load()) {
      ::usleep(10'000);
      continue;
    }
    // The two ends sit at 0 and 1, so p[1 - i] below is the opposite end.
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 20) <= 0) continue;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      // A hangup or an error also sets revents; the read then returns 0 or -1 and ends the relay.
      if (p[i].revents == 0) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      // The end of either side ends both directions. MSG_NOSIGNAL turns a write to a closed peer
      // into an error instead of a SIGPIPE that would kill the test process.
      open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
    }
    if (!open) break;
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

}  // namespace murvale::testing
