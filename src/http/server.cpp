#include "http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/connection.h"
#include "http/grammar.h"

namespace murvale::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// "host:port" as errors show where the server meant to listen: ":8080" for every address,
// "[::1]:8080" for an IPv6 one.
std::string ShownAddress(const std::string& address, std::uint16_t port) {
  bool bare6 = address.find(':') != std::string::npos && !address.starts_with('[');
  return (bare6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string ErrorText(std::string_view op, const std::string& where, const error_code& ec) {
  std::string message = ec.message();
  if (!message.empty()) message[0] = LowerAscii(message[0]);
  return "listen tcp " + where + ": " + std::string(op) + ": " + message;
}

// The addresses `address` names, as ServerOptions::address has it; empty for every address.
// The error is the whole error text.
std::expected<std::vector<asio::ip::address>, std::string> Addresses(asio::io_context& io,
                                                                     const std::string& address,
                                                                     std::uint16_t port) {
  std::vector<asio::ip::address> out;
  if (address.empty()) return out;
  std::string host = address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector{literal};
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, "", tcp::resolver::passive, ec);
  if (ec) return std::unexpected(ErrorText("lookup " + host, ShownAddress(address, port), ec));
  for (const auto& entry : found) {
    asio::ip::address a = entry.endpoint().address();
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// One descriptor held back for the moment the process has none left: closing it lets the
// acceptor take one waiting connection and close it at once, so that its client is refused in a
// moment instead of waiting in the listen queue until it gives up, and accepting goes on as
// soon as descriptors free.
class SpareDescriptor {
 public:
  SpareDescriptor() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
  ~SpareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Accepts one connection waiting on `listener` with the spare and closes it; false when the
  // spare is gone (another thread took the freed descriptor) or nothing was waiting.
  bool Shed(int listener) {
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    ::close(fd_);
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) ::close(fd);
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
  }

 private:
  int fd_;
};

}  // namespace

struct Server::Impl {
  ServerState state;
  std::mutex mu;
  std::condition_variable stoppedCv;
  bool started = false;
  bool stopAsked = false;  // a Stop has begun
  bool stopped = false;    // and has finished: no thread, connection or handler is left

  // Destroyed in this order by Stop(): everything bound to an io_context goes before it.
  // One io_context per I/O thread: each runs without locks of its own, and connections are
  // spread over them as they are accepted.
  std::unique_ptr<asio::io_context> ioc;                // the acceptor's, also iocs[0]
  std::vector<std::unique_ptr<asio::io_context>> more;  // the other threads'
  std::size_t nextIo = 0;
  // The connections of each io_context, in the order ioc, more...
  std::vector<std::unique_ptr<ConnectionList>> lists;
  // One a bound address; all on one port.
  struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> retry;
    bool paused = false;  // at the connection cap; only the acceptor's thread touches it
  };
  std::vector<Listener> listeners;
  // Touched only on the acceptor's thread.
  SpareDescriptor spare;
  bool outOfDescriptors = false;  // logged once until an accept succeeds again
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  // Binds and listens on `endpoint`; the error text otherwise. `dualStack` takes IPv4
  // connections on an IPv6 socket too.
  std::string Listen(const tcp::endpoint& endpoint, bool dualStack, const std::string& where) {
    auto acceptor = std::make_unique<tcp::acceptor>(*ioc);
    error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return ErrorText("socket", where, ec);
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint.protocol() == tcp::v6()) {
      acceptor->set_option(asio::ip::v6_only(!dualStack), ec);
    }
    if (ec) return ErrorText("setsockopt", where, ec);
    acceptor->bind(endpoint, ec);
    if (ec) return ErrorText("bind", where, ec);
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ErrorText("listen", where, ec);
    listeners.push_back({std::move(acceptor), std::make_unique<asio::steady_timer>(*ioc)});
    return {};
  }

  // Takes over the sockets of ServerOptions::listenFds; returns the first one's port.
  std::expected<std::uint16_t, std::string> Inherit() {
    const ServerOptions& o = state.options;
    for (int fd : o.listenFds) {
      const std::string where = "inherited socket " + std::to_string(fd);
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        listeners.clear();
        return std::unexpected(where + ": " + std::strerror(errno));
      }
      auto acceptor = std::make_unique<tcp::acceptor>(*ioc);
      error_code ec;
      acceptor->assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) {
        listeners.clear();
        return std::unexpected(ErrorText("assign", where, ec));
      }
      listeners.push_back({std::move(acceptor), std::make_unique<asio::steady_timer>(*ioc)});
    }
    error_code ec;
    std::uint16_t port = listeners.front().acceptor->local_endpoint(ec).port();
    if (ec) {
      listeners.clear();
      return std::unexpected(ErrorText("getsockname", "inherited socket", ec));
    }
    return port;
  }

  // Listens where the options say; returns the bound port or the error text.
  std::expected<std::uint16_t, std::string> ListenAll() {
    const ServerOptions& o = state.options;
    if (!o.listenFds.empty()) return Inherit();
    const std::string where = ShownAddress(o.address, o.port);
    auto addresses = Addresses(*ioc, o.address, o.port);
    if (!addresses) return std::unexpected(addresses.error());
    std::string error;
    if (addresses->empty()) {
      // Every address: one IPv6 socket that takes IPv4 too, or IPv4 alone without IPv6.
      tcp::acceptor probe(*ioc);
      error_code ec;
      probe.open(tcp::v6(), ec);
      bool v6 = !ec;
      probe.close(ec);
      error = v6 ? Listen({asio::ip::address_v6::any(), o.port}, true, where)
                 : Listen({asio::ip::address_v4::any(), o.port}, false, where);
    }
    std::uint16_t port = o.port;
    for (const asio::ip::address& a : *addresses) {
      if (!error.empty()) break;
      // "::" means every address, as the empty address does.
      error = Listen({a, port}, a.is_v6() && a.to_v6().is_unspecified(), where);
      if (error.empty() && port == 0) {
        // The first picked the port; the others take the same one.
        error_code ec;
        port = listeners.back().acceptor->local_endpoint(ec).port();
        if (ec) error = ErrorText("getsockname", where, ec);
      }
    }
    if (error.empty()) {
      error_code ec;
      port = listeners.front().acceptor->local_endpoint(ec).port();
      if (ec) error = ErrorText("getsockname", where, ec);
    }
    if (!error.empty()) {
      listeners.clear();
      return std::unexpected(error);
    }
    return port;
  }

  // Accepting again on every listener that paused at the connection cap.
  void ResumeAll() {
    if (!state.acceptPaused.exchange(false)) return;
    for (Listener& l : listeners) {
      if (l.paused && l.acceptor->is_open()) {
        l.paused = false;
        Accept(l);
      }
    }
  }

  void Accept(Listener& listener) {
    // At the cap the listen queue holds new connections; the kernel completes their handshakes
    // (up to its backlog) and they are accepted as soon as some of these close.
    if (state.connections.load() >= state.options.maxConnections) {
      listener.paused = true;
      state.acceptPaused.store(true);
      if (state.connections.load() >= state.options.maxConnections) {
        if (!state.atCap.exchange(true)) {
          state.Log("http: " + std::to_string(state.options.maxConnections) +
                    " connections open, the most allowed; new ones wait until some close");
        }
        return;
      }
      // A connection closed meanwhile, perhaps before it could see the flag.
      ResumeAll();
      return;
    }
    asio::io_context& target = nextIo == 0 ? *ioc : *more[nextIo - 1];
    ConnectionList& list = *lists[nextIo];
    nextIo = (nextIo + 1) % (more.size() + 1);
    // A connection lives on one single-threaded io_context, which serialises its handlers the
    // way a strand would, without a strand's lock.
    listener.acceptor->async_accept(target.get_executor(), [this, &target, &list, &listener](
                                                               error_code ec, tcp::socket socket) {
      Accepted(listener, target, list, ec, std::move(socket));
    });
  }

  void Accepted(Listener& listener, asio::io_context& target, ConnectionList& list, error_code ec,
                tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
      if (!std::exchange(outOfDescriptors, true)) {
        state.Log(
            "http: out of descriptors; new connections are closed at once until some "
            "close");
      }
      // One waiting client is told at once; the next accept sees whether more wait.
      if (spare.Shed(listener.acceptor->native_handle())) return Accept(listener);
    }
    if (ec) {
      // Out of memory, most likely, or no spare left: try again shortly instead of spinning.
      listener.retry->expires_after(std::chrono::milliseconds(50));
      listener.retry->async_wait([this, &listener](error_code e) {
        if (!e && listener.acceptor->is_open()) Accept(listener);
      });
      return;
    }
    outOfDescriptors = false;
    try {
      ServeConnection(target, std::move(socket), state, list);
    } catch (const std::exception&) {
      // The socket closes with the failed connection; keep accepting.
    }
    Accept(listener);
  }

  void RunIo(asio::io_context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: I/O thread: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "http: I/O thread: unknown failure\n");
      }
    }
  }
};

Server::Server(ServerOptions options, Handler handler, InlineHandler early)
    : impl_(std::make_unique<Impl>()) {
  impl_->state.options = std::move(options);
  impl_->state.handler = std::move(handler);
  impl_->state.early = std::move(early);
}

Server::~Server() { Stop(); }

Result<std::uint16_t> Server::Start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.started) return Fail("http server already started");
  if (s.stopAsked) return Fail("http server stopped");
  s.started = true;
  std::signal(SIGPIPE, SIG_IGN);

  const ServerOptions& o = s.state.options;
  s.ioc = std::make_unique<asio::io_context>(1);
  for (unsigned i = 1; i < std::max(1u, o.ioThreads); ++i) {
    s.more.push_back(std::make_unique<asio::io_context>(1));
  }
  for (std::size_t i = 0; i <= s.more.size(); ++i) {
    s.lists.push_back(std::make_unique<ConnectionList>());
  }
  auto port = s.ListenAll();
  if (!port) {
    s.ioc.reset();
    s.stopAsked = s.stopped = true;
    return Fail(std::move(port.error()));
  }

  s.state.resumeAccept = [&s] { asio::post(*s.ioc, [&s] { s.ResumeAll(); }); };
  s.work.push_back(asio::make_work_guard(s.ioc->get_executor()));
  for (auto& c : s.more) s.work.push_back(asio::make_work_guard(c->get_executor()));
  for (auto& l : s.listeners) s.Accept(l);
  s.threads.emplace_back([&s] { s.RunIo(*s.ioc); });
  for (auto& c : s.more) {
    asio::io_context* context = c.get();
    s.threads.emplace_back([&s, context] { s.RunIo(*context); });
  }
  return *port;
}

Status Server::Run() {
  bool started;
  {
    std::lock_guard lock(impl_->mu);
    started = impl_->started;
  }
  if (!started) {
    Result<std::uint16_t> port = Start();
    if (!port) return Fail(port.error());
  }
  std::unique_lock lock(impl_->mu);
  impl_->stoppedCv.wait(lock, [this] { return impl_->stopped; });
  return {};
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    if (s.stopAsked) {
      // Another call is stopping the server; returning before it is done would let the caller
      // destroy the server under it.
      s.stoppedCv.wait(lock, [&s] { return s.stopped; });
      return;
    }
    s.stopAsked = true;
    if (!s.started) {
      s.stopped = true;
      s.stoppedCv.notify_all();
      return;
    }
  }
  // Running handlers finish first: a fiber must not be left suspended when its loop stops.
  // Requests that complete meanwhile are not started.
  s.state.stopping.store(true);
  asio::post(*s.ioc, [&s] {
    error_code ec;
    for (auto& l : s.listeners) l.acceptor->close(ec);
  });
  // Handlers' waits end at their request's deadline, so they return by then; one that has not
  // a while after is reported, and its fiber is left suspended as the loops stop.
  const auto bound =
      std::chrono::steady_clock::now() + s.state.options.requestTimeout + std::chrono::seconds(5);
  if (!s.state.running.WaitIdle(bound)) {
    s.state.Log("stopping with " + std::to_string(s.state.running.Count()) +
                " handlers still running past their deadline");
  }
  s.work.clear();
  s.ioc->stop();
  for (auto& c : s.more) c->stop();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  // What is left in the stopped io_contexts is destroyed with them, which closes every
  // connection.
  s.listeners.clear();
  // The acceptors' context goes first: an accept it has not delivered yet holds a socket bound
  // to one of the other contexts.
  s.ioc.reset();
  s.more.clear();
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
  }
  s.stoppedCv.notify_all();
}

DrainOutcome Server::Drain(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.stopAsked) return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  s.state.draining.store(true);
  asio::post(*s.ioc, [&s] {
    error_code ec;
    for (auto& l : s.listeners) l.acceptor->close(ec);
  });
  // Each list is walked on its own thread, the only one that touches it.
  for (std::size_t i = 0; i < s.lists.size(); ++i) {
    asio::io_context& context = i == 0 ? *s.ioc : *s.more[i - 1];
    asio::post(context, [list = s.lists[i].get()] { list->CloseIdle(); });
  }
  while (s.state.inFlight.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const DrainOutcome outcome{.finished = s.state.drainFinished.load(),
                             .cut = s.state.inFlight.load()};
  if (outcome.cut != 0) {
    // What is still in flight is recorded as given up now, on each connection's own thread:
    // the process ends before those answers, and the access log must still show the requests.
    // Each thread is free for it, as its handlers wait without holding it; a second at most.
    auto left = std::make_shared<std::atomic<std::size_t>>(s.lists.size());
    for (std::size_t i = 0; i < s.lists.size(); ++i) {
      asio::io_context& context = i == 0 ? *s.ioc : *s.more[i - 1];
      asio::post(context, [list = s.lists[i].get(), left] {
        list->GiveUpInFlight();
        left->fetch_sub(1);
      });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (left->load() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return outcome;
}

std::uint64_t Server::RequestsInFlight() const { return impl_->state.inFlight.load(); }

std::uint64_t Server::OpenConnections() const { return impl_->state.connections.load(); }

}  // namespace murvale::http
