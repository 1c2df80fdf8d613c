#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server_test_fixture.h"
#include "task/wait.h"

// The listener: the addresses it binds, the connection cap, running out of descriptors, and how
// Stop ends connections and waits for handlers.

namespace murvale::http {
namespace {

using testing::HttpClient;

TEST_F(ServerTest, ListenFailureNamesTheAddress) {
  StartServer();
  Server second(ServerOptions{port_, 1, 1024}, TestHandler);
  Result<std::uint16_t> result = second.Start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "listen tcp :" + std::to_string(port_) + ": bind: address already in use");
}

TEST_F(ServerTest, ConnectionsBeyondTheCapWaitUntilSomeCloseAndTheCapIsLoggedOnce) {
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions options{0, 2, 1 << 16};
  options.maxConnections = 4;
  options.log = [&](std::string_view line) {
    // The test copies the lines from its own thread while the server may be adding one, so both
    // sides take the mutex.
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
  // Each client gets an answer before the next one connects. A connection alone would prove only
  // the kernel's handshake, not that the server has taken it.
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
  // An empty string means that the connection is open with nothing to read, whereas nullopt would
  // mean that it had ended.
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

TEST_F(ServerTest, OutOfDescriptorsAWaitingClientIsClosedAtOnceAndServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (its check that memory can be read
  // opens a pipe), so with none left in the process it reports objects it cannot inspect as
  // invalid. The Release and ThreadSanitizer builds run this test.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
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
    // Wait suspends the handler's fiber and gives the thread back, so the second request can
    // start. If it blocked the only I/O thread, waiting would never reach 2.
    releases[waiting++].Wait();
    ++finished;
    return Response{};
  });
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(b->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (waiting.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stop blocks until the handlers have ended, and this thread is the one that releases them, so
  // calling it here directly would hang.
  std::thread stopper([&] { server_->Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Neither handler has ended by itself, so the two counted after the join both ended after their
  // release.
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
    // exchange gives false only to the first caller, so a single request sleeps here. The 200 ms
    // leave time for the Stop below to begin meanwhile.
    if (!dispatching.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  std::atomic<int> started{0}, returned{0};
  StartServer(ServerOptions{0, 1, 1 << 16}, [&](Request&) {
    ++started;
    // Nothing notifies this signal. The timed wait simply runs out after 20 ms, which keeps the
    // handler suspended without blocking its I/O thread.
    task::Signal never;
    never.WaitUntil(task::Clock::now() + std::chrono::milliseconds(20));
    ++returned;
    return Response{};
  });
  auto c = Connect();
  c->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!dispatching.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->Stop();
  // The hook refers to a local variable, so it is cleared before that goes out of scope, and only
  // after Stop, when no request is left to call it.
  SetDispatchHookForTesting({});
  // Equality covers both allowed outcomes: 0 and 0 when the request was refused, 1 and 1 when Stop
  // waited for the handler.
  EXPECT_EQ(started.load(), returned.load());
}

// A port that was free a moment ago, for Run, which does not tell which port it bound.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets bind choose one, and getsockname writes the choice back into addr. The
  // socket is closed before returning, so that the server can bind the port itself.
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
  // Run on three threads, each just after its own Run or Stop has returned. A handler still at
  // work would show as started being ahead of returned.
  auto allEnded = [&] { EXPECT_EQ(started.load(), returned.load()); };
  std::thread runner([&] {
    EXPECT_TRUE(server.Run());
    allEnded();
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      while (!done.load()) {
        // Each round starts with a new client, since the server may end a connection at any moment
        // once it is stopping. A failed connect, send or read leaves the inner loop, and the
        // client tries again after a short sleep.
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
  // An EXPECT and not an ASSERT: returning here would destroy threads that are still joinable,
  // which terminates the program.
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
  // Set only after the server has stopped, so that the clients keep pressing on it through the
  // whole stop.
  done = true;
  for (std::thread& t : clients) t.join();
}

TEST(ServerStopTest, AServerStoppedBeforeItStartedDoesNotStart) {
  Server server(ServerOptions{0, 1, 1 << 16}, TestHandler);
  // A stop is final even before the start, so one that comes first is not lost: Start then fails
  // instead of opening a port.
  server.Stop();
  Result<std::uint16_t> port = server.Start();
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message, "http server stopped");
}

// Whether a TCP connection to `ip` (an IPv4 or IPv6 literal) and `port` is taken.
bool Accepts(const std::string& ip, std::uint16_t port) {
  // The storage is large enough for either family. A colon, which an IPv6 literal has and an IPv4
  // one does not, picks the layout, and the socket call then reads the family back from ss_family.
  // A literal that does not parse counts as not accepted.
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
  // Binding is the real test, on a port the kernel picks: a system can create IPv6 sockets and
  // still have no loopback address to bind them to.
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// 127.0.0.2 is a loopback address too, but not 127.0.0.1: it tells "every address" from one.
TEST(ListenTest, TheServerListensOnTheAddressesItIsGiven) {
  const bool v6 = HasIpv6Loopback();
  if (!v6) std::fprintf(stderr, "no IPv6 loopback: its cases are skipped\n");
  // The empty address and the IPv6 wildcard must take both families, the IPv4 wildcard only IPv4,
  // and a single loopback address nothing but itself. An IPv6 literal may come with or without
  // brackets.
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
    // This skips whole cases that listen on an IPv6 address. The check inside the loop drops only
    // single probes, so without IPv6 the empty address is still tried over IPv4.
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
  // Reads back the port that bind chose; until then a.sin_port is 0, and both the IPv6 socket and
  // the servers below need the real number.
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  const std::string p = std::to_string(port);
  // Holding the loopback address alone also makes the empty address fail, because listening on
  // every address includes it.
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
      // Both spellings are reported with brackets, which keep the colons of the address apart from
      // the one before the port.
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

}  // namespace
}  // namespace murvale::http
