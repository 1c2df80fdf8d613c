// Opens many keep-alive connections to a local HTTP server, sends one request on each, reads the
// answer and then holds every connection idle, so that the server's memory per idle connection
// and its speed while holding them can be measured.
//
//   murvale_idle_client --port N [--connections N] [--path /p] [--setup-seconds N]
//                       [--hold-seconds N] [--batch N]
//
// Connects to 127.0.0.1 only. Prints "ready open=<N> failed=<N>" once every connection has its
// answer (or the set-up time ran out), then holds them until standard input reaches end of file
// or the hold time runs out, and prints "done open=<N> closed_by_server=<N>". The exit status is 0
// when every connection was opened and answered, 1 otherwise, and 2 on a bad argument.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  int connections = 10000;
  std::string path = "/";
  int setupSeconds = 60;
  int holdSeconds = 120;
  int batch = 512;  // connections being opened at once; bounds the listen queue's load
};

enum class State { kConnecting, kWriting, kReading, kIdle, kDone };

struct Conn {
  int fd = -1;
  State state = State::kConnecting;
  std::size_t written = 0;
  std::string in;
};

bool parseInt(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    bool ok = true;
    if (arg == "--port") {
      ok = parseInt(value, 1, 65535, o.port);
    } else if (arg == "--connections") {
      ok = parseInt(value, 1, 1000000, o.connections);
    } else if (arg == "--path") {
      o.path = value;
      ok = !o.path.empty() && o.path[0] == '/';
    } else if (arg == "--setup-seconds") {
      ok = parseInt(value, 1, 3600, o.setupSeconds);
    } else if (arg == "--hold-seconds") {
      ok = parseInt(value, 1, 3600, o.holdSeconds);
    } else if (arg == "--batch") {
      ok = parseInt(value, 1, 100000, o.batch);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return o.port != 0;
}

// Lets this process hold as many descriptors as its hard limit allows.
void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class Client {
 public:
  explicit Client(Options o) : o_(std::move(o)) {
    request_ =
        murvale::testing::FormatRequest("GET", o_.path, "127.0.0.1:" + std::to_string(o_.port));
  }

  int Run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      std::perror("epoll_create1");
      return 1;
    }
    conns_.resize(static_cast<std::size_t>(o_.connections));
    SetUp();
    std::printf("ready open=%d failed=%d\n", idle_, failed_);
    std::fflush(stdout);
    Hold();
    std::printf("done open=%d closed_by_server=%d\n", idle_, closedByServer_);
    std::fflush(stdout);
    for (auto& c : conns_) {
      if (c.fd >= 0) close(c.fd);
    }
    close(epoll_);
    return failed_ == 0 ? 0 : 1;
  }

 private:
  bool Open(std::size_t index) {
    Conn& c = conns_[index];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return false;
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(o_.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = index;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) == 0;
  }

  void Fail(std::size_t index) {
    Conn& c = conns_[index];
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.state = State::kDone;
    ++failed_;
    --inFlight_;
  }

  void Watch(Conn& c, std::size_t index, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = index;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Step(std::size_t index) {
    Conn& c = conns_[index];
    if (c.state == State::kConnecting) {
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        return Fail(index);
      }
      c.state = State::kWriting;
    }
    if (c.state == State::kWriting) {
      while (c.written < request_.size()) {
        ssize_t n =
            send(c.fd, request_.data() + c.written, request_.size() - c.written, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Watch(c, index, EPOLLOUT);
        if (n <= 0) return Fail(index);
        c.written += static_cast<std::size_t>(n);
      }
      c.state = State::kReading;
      Watch(c, index, EPOLLIN);
      return;
    }
    if (c.state == State::kReading) {
      char buf[4096];
      for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return Fail(index);
        c.in.append(buf, static_cast<std::size_t>(n));
      }
      auto state = murvale::testing::ParseAnswer(c.in).state;
      // Anything but an ordinary answer means the server did not treat this as keep-alive.
      if (state == murvale::testing::AnswerState::kInvalid) return Fail(index);
      if (state != murvale::testing::AnswerState::kComplete) return;
      c.in.clear();
      c.in.shrink_to_fit();
      c.state = State::kIdle;
      ++idle_;
      --inFlight_;
      // From now on readiness only means the server closed the connection (or wrote to it).
      Watch(c, index, EPOLLIN | EPOLLRDHUP);
    }
  }

  void SetUp() {
    const auto deadline = Clock::now() + std::chrono::seconds(o_.setupSeconds);
    std::size_t next = 0;
    std::vector<epoll_event> events(1024);
    while ((next < conns_.size() || inFlight_ > 0) && Clock::now() < deadline) {
      while (next < conns_.size() && inFlight_ < o_.batch) {
        ++inFlight_;
        if (!Open(next)) Fail(next);
        ++next;
      }
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        auto index = static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.u64);
        if (conns_[index].state == State::kIdle) {
          ClosedDuringSetUp(index);
        } else {
          Step(index);
        }
      }
    }
    // Whatever is still unanswered when the time is up counts as failed.
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      State s = conns_[i].state;
      if (s == State::kConnecting || s == State::kWriting || s == State::kReading) {
        if (i < next) {
          Fail(i);
        } else {
          ++failed_;
        }
      }
    }
  }

  void ClosedDuringSetUp(std::size_t index) { DropIdle(index); }

  void DropIdle(std::size_t index) {
    Conn& c = conns_[index];
    close(c.fd);
    c.fd = -1;
    c.state = State::kDone;
    --idle_;
    ++closedByServer_;
  }

  void Hold() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStdin;
    bool watchStdin = epoll_ctl(epoll_, EPOLL_CTL_ADD, STDIN_FILENO, &ev) == 0;
    const auto deadline = Clock::now() + std::chrono::seconds(o_.holdSeconds);
    std::vector<epoll_event> events(1024);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(std::min<long long>(left.count(), 1000)));
      for (int i = 0; i < n; ++i) {
        std::uint64_t index = events[static_cast<std::size_t>(i)].data.u64;
        if (index == kStdin) {
          char buf[256];
          ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
          if (got <= 0 || !watchStdin) return;
          continue;
        }
        if (conns_[index].state == State::kIdle) DropIdle(static_cast<std::size_t>(index));
      }
    }
  }

  static constexpr std::uint64_t kStdin = ~std::uint64_t{0};

  Options o_;
  std::string request_;
  std::vector<Conn> conns_;
  int epoll_ = -1;
  int inFlight_ = 0;
  int idle_ = 0;
  int failed_ = 0;
  int closedByServer_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseArgs(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: murvale_idle_client --port N [--connections N] [--path /p] "
                 "[--setup-seconds N] [--hold-seconds N] [--batch N]\n");
    return 2;
  }
  raiseFileLimit();
  return Client(std::move(options)).Run();
}
