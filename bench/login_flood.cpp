// Times real logins while a flood of wrong-password logins from many other addresses goes on,
// to show what the bounded hashing queue leaves a real user.
//
//   murvale_login_flood --port N --password P --users U1,U2,... [--clients N]
//                       [--first-address 127.0.0.2] [--warmup-seconds N]
//
// Each of the --clients flood clients (200 by default) binds its own loopback address, counting
// up from --first-address, so that the per-address limit does not stop the flood first, and
// logs in again and again on one keep-alive connection with a name nobody has (which costs the
// same hash as a wrong password) and a wrong password: at once after an answer, after
// Retry-After when refused by a rate limit (hammering a limit measures the cost of 429s, not of
// the queue). After --warmup-seconds (10, by when every flooding address has failed at least
// once) one real client on 127.0.0.1 logs in as each of --users in turn with the right
// password, waiting Retry-After and trying again after a 503 or 429, as a client should; the
// time from its first try to its 200 is the figure. The same logins are timed once before the
// flood starts. Prints
//   quiet p50_ms=<ms> logins=<N> refused=<N> failed=<N>
//   real p50_ms=<ms> max_ms=<ms> logins=<N> refused=<503s and 429s seen> failed=<N>
//   flood answers=<N> 401=<N> 429=<N> 503=<N> other=<N>
// Loopback only; every loop ends with the real logins. Exit status 0 when every real login
// succeeded, 1 otherwise, 2 on a bad argument.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;  // 0: the connection failed
  int retryAfter = 0;
};

// One keep-alive connection from a chosen local address.
class Client {
 public:
  Client(in_addr local, int port) : local_(local), port_(port) {}
  ~Client() { Close(); }

  Answer Login(const std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !Connect()) return {};
      std::string request =
          "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      if (SendAll(request)) {
        Answer a = Read();
        if (a.status != 0) return a;
      }
      Close();  // the server closed a kept-alive connection: once more on a new one
    }
    return {};
  }

 private:
  bool Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = local_;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      Close();
      return false;
    }
    in_.clear();
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool SendAll(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One answer: its head, then Content-Length bytes of body. A login can wait for its hash
  // behind a full queue, so the wait is long.
  Answer Read() {
    auto deadline = Clock::now() + std::chrono::seconds(120);
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return {};
    }
    std::string head = in_.substr(0, end + 4);
    Answer a;
    if (head.size() < 12) return {};
    a.status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
      std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower.starts_with("content-length:"))
        length = std::strtoul(line.c_str() + 15, nullptr, 10);
      if (lower.starts_with("retry-after:")) a.retryAfter = std::atoi(line.c_str() + 12);
    }
    while (in_.size() < end + 4 + length) {
      if (!Fill(deadline)) return {};
    }
    in_.erase(0, end + 4 + length);
    return a;
  }

  bool Fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  in_addr local_;
  int port_;
  int fd_ = -1;
  std::string in_;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

void sleepFor(int seconds, const std::atomic<bool>& stop) {
  auto until = Clock::now() + std::chrono::seconds(std::max(seconds, 1));
  while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Logs in as each user in turn from 127.0.0.1, trying again after Retry-After on a 503 or 429;
// adds each login's time from its first try to its 200 to `times`.
void realLogins(int port, const std::string& password, const std::vector<std::string>& users,
                const std::atomic<bool>& stop, std::vector<double>& times, int& refused,
                int& failed) {
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  Client real(loopback, port);
  for (const auto& user : users) {
    auto start = Clock::now();
    Answer a;
    for (int attempt = 0; attempt < 30; ++attempt) {
      a = real.Login(R"({"username":")" + user + R"(","password":")" + password + R"("})");
      if (a.status != 503 && a.status != 429) break;
      ++refused;
      std::fprintf(stderr, "login of %s: %d, Retry-After %d\n", user.c_str(), a.status,
                   a.retryAfter);
      sleepFor(a.retryAfter, stop);
    }
    if (a.status == 200) {
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      ++failed;
      std::fprintf(stderr, "login of %s answered %d\n", user.c_str(), a.status);
    }
  }
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int usage() {
  std::fprintf(stderr,
               "usage: murvale_login_flood --port N --password P --users U1,U2,... "
               "[--clients N] [--first-address A] [--warmup-seconds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, clients = 200, warmup = 10;
  std::string password, users, first = "127.0.0.2";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--port") {
      port = std::atoi(value.c_str());
    } else if (name == "--password") {
      password = value;
    } else if (name == "--users") {
      users = value;
    } else if (name == "--clients") {
      clients = std::atoi(value.c_str());
    } else if (name == "--first-address") {
      first = value;
    } else if (name == "--warmup-seconds") {
      warmup = std::atoi(value.c_str());
    } else {
      return usage();
    }
  }
  in_addr base{};
  if (port <= 0 || port > 65535 || password.empty() || users.empty() || clients < 1 ||
      clients > 60000 || warmup < 0 || inet_pton(AF_INET, first.c_str(), &base) != 1) {
    return usage();
  }

  std::atomic<bool> stop{false};
  // The same logins without the flood first, on the same server at the same moment: what the
  // machine's load alone makes of them.
  std::vector<double> quiet;
  int quietRefused = 0, quietFailed = 0;
  realLogins(port, password, split(users), stop, quiet, quietRefused, quietFailed);

  std::atomic<long> answers{0}, unauthorized{0}, limited{0}, busy{0}, other{0};
  std::vector<std::thread> flood;
  for (int c = 0; c < clients; ++c) {
    in_addr local{};
    local.s_addr = htonl(ntohl(base.s_addr) + static_cast<std::uint32_t>(c));
    flood.emplace_back([&, local, c] {
      Client client(local, port);
      for (long n = 0; !stop; ++n) {
        Answer a = client.Login(R"({"username":"flood_)" + std::to_string(c) + "_" +
                                std::to_string(n) + R"(","password":"wrong"})");
        if (stop) break;
        ++answers;
        switch (a.status) {
          case 401:
            ++unauthorized;
            break;
          case 429:
            ++limited;
            sleepFor(a.retryAfter, stop);
            break;
          case 503:
            ++busy;
            break;
          default:
            ++other;
            sleepFor(1, stop);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(warmup));

  std::vector<double> times;
  int refused = 0, failed = 0;
  realLogins(port, password, split(users), stop, times, refused, failed);
  stop = true;
  // The flood's connections close with their threads; a login still being hashed ends unread.
  for (auto& t : flood) t.join();

  std::printf("quiet p50_ms=%.1f logins=%zu refused=%d failed=%d\n", median(quiet), quiet.size(),
              quietRefused, quietFailed);
  std::printf("real p50_ms=%.1f max_ms=%.1f logins=%zu refused=%d failed=%d\n", median(times),
              times.empty() ? 0 : *std::max_element(times.begin(), times.end()), times.size(),
              refused, failed);
  std::printf("flood answers=%ld 401=%ld 429=%ld 503=%ld other=%ld\n", answers.load(),
              unauthorized.load(), limited.load(), busy.load(), other.load());
  return failed == 0 && quietFailed == 0 ? 0 : 1;
}
