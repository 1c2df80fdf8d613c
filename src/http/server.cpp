#include "http/server.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/grammar.h"

namespace murvale::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// "127.0.0.1:9464", "[::1]:9464", or ":8080" for all addresses.
std::string HostPort(const std::string& address, std::uint16_t port) {
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return host + ":" + std::to_string(port);
}

std::string ErrorText(std::string_view op, const std::string& address, std::uint16_t port,
                      const error_code& ec) {
  std::string message = ec.message();
  if (!message.empty()) message[0] = LowerAscii(message[0]);
  return "listen tcp " + HostPort(address, port) + ": " + std::string(op) + ": " + message;
}

}  // namespace

struct Server::Impl {
  Shared shared;
  std::mutex mu;
  std::condition_variable stoppedCv;
  bool started = false;
  bool stopAsked = false;  // a Stop has begun
  bool stopped = false;    // and has finished: no thread, connection or handler is left

  // Destroyed in this order by Stop(): everything bound to an io_context goes before it.
  // One io_context per I/O thread: each runs without locks of its own, and connections are
  // spread over them as they are accepted.
  std::unique_ptr<asio::io_context> ioc;  // the acceptor's, also iocs[0]
  std::vector<std::unique_ptr<asio::io_context>> more;  // the other threads'
  // The connections of each io_context, in the order ioc, more...
  std::vector<std::unique_ptr<ConnectionList>> lists;
  std::size_t nextIo = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  void Accept() {
    // At the cap the listen queue holds new connections; the kernel completes their handshakes
    // (up to its backlog) and they are accepted as soon as some of these close.
    if (shared.connections.load() >= shared.options.maxConnections) {
      shared.acceptPaused.store(true);
      if (shared.connections.load() >= shared.options.maxConnections) {
        if (!shared.atCap.exchange(true)) {
          shared.Log("http: " + std::to_string(shared.options.maxConnections) +
                     " connections open, the most allowed; new ones wait until some close");
        }
        return;
      }
      shared.acceptPaused.store(false);
    }
    asio::io_context& target = nextIo == 0 ? *ioc : *more[nextIo - 1];
    ConnectionList& list = *lists[nextIo];
    nextIo = (nextIo + 1) % (more.size() + 1);
    // A connection lives on one single-threaded io_context, which serialises its handlers the
    // way a strand would, without a strand's lock.
    acceptor->async_accept(target.get_executor(), [this, &target, &list](error_code ec,
                                                                         tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or memory, most likely: try again shortly instead of spinning.
        acceptRetry->expires_after(std::chrono::milliseconds(50));
        acceptRetry->async_wait([this](error_code e) {
          if (!e && acceptor->is_open()) Accept();
        });
        return;
      }
      try {
        ServeConnection(target, std::move(socket), shared, list);
      } catch (const std::exception&) {
        // The socket closes with the failed connection; keep accepting.
      }
      Accept();
    });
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
  impl_->shared.options = std::move(options);
  impl_->shared.handler = std::move(handler);
  impl_->shared.early = std::move(early);
}

Server::~Server() { Stop(); }

Result<std::uint16_t> Server::Start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.started) return Fail("http server already started");
  if (s.stopAsked) return Fail("http server stopped");
  s.started = true;
  std::signal(SIGPIPE, SIG_IGN);

  const ServerOptions& o = s.shared.options;
  s.ioc = std::make_unique<asio::io_context>(1);
  for (unsigned i = 1; i < std::max(1u, o.ioThreads); ++i) {
    s.more.push_back(std::make_unique<asio::io_context>(1));
  }
  for (std::size_t i = 0; i <= s.more.size(); ++i) {
    s.lists.push_back(std::make_unique<ConnectionList>());
  }
  s.acceptor = std::make_unique<tcp::acceptor>(*s.ioc);
  error_code ec;
  std::string error;
  asio::ip::address address = asio::ip::address_v4::any();
  if (!o.address.empty()) {
    address = asio::ip::make_address(o.address, ec);
    if (ec) error = ErrorText("resolve", o.address, o.port, ec);
  }
  tcp::endpoint endpoint(address, o.port);
  if (error.empty()) {
    s.acceptor->open(endpoint.protocol(), ec);
    if (ec) error = ErrorText("socket", o.address, o.port, ec);
  }
  if (error.empty()) {
    s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) error = ErrorText("setsockopt", o.address, o.port, ec);
  }
  if (error.empty()) {
    s.acceptor->bind(endpoint, ec);
    if (ec) error = ErrorText("bind", o.address, o.port, ec);
  }
  if (error.empty()) {
    s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) error = ErrorText("listen", o.address, o.port, ec);
  }
  std::uint16_t port = 0;
  if (error.empty()) {
    port = s.acceptor->local_endpoint(ec).port();
    if (ec) error = ErrorText("getsockname", o.address, o.port, ec);
  }
  if (!error.empty()) {
    s.acceptor.reset();
    s.ioc.reset();
    s.stopAsked = s.stopped = true;
    return Fail(std::move(error));
  }

  s.acceptRetry = std::make_unique<asio::steady_timer>(*s.ioc);
  s.shared.resumeAccept = [&s] {
    asio::post(*s.ioc, [&s] {
      if (s.shared.acceptPaused.exchange(false) && s.acceptor->is_open()) s.Accept();
    });
  };
  s.work.push_back(asio::make_work_guard(s.ioc->get_executor()));
  for (auto& c : s.more) s.work.push_back(asio::make_work_guard(c->get_executor()));
  s.Accept();
  s.threads.emplace_back([&s] { s.RunIo(*s.ioc); });
  for (auto& c : s.more) {
    asio::io_context* context = c.get();
    s.threads.emplace_back([&s, context] { s.RunIo(*context); });
  }
  return port;
}

Status Server::Run() {
  Result<std::uint16_t> port = Start();
  if (!port) return Fail(port.error());
  std::unique_lock lock(impl_->mu);
  impl_->stoppedCv.wait(lock, [this] { return impl_->stopped; });
  return {};
}

DrainOutcome Server::Drain(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.stopAsked) return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  s.shared.draining.store(true);
  asio::post(*s.ioc, [&s] {
    error_code ec;
    s.acceptor->close(ec);
  });
  // Each list is walked on its own thread, the only one that touches it.
  for (std::size_t i = 0; i < s.lists.size(); ++i) {
    asio::io_context& context = i == 0 ? *s.ioc : *s.more[i - 1];
    asio::post(context, [list = s.lists[i].get()] { list->CloseIdle(); });
  }
  while (s.shared.inFlight.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {.finished = s.shared.drainFinished.load(), .cut = s.shared.inFlight.load()};
}

std::uint64_t Server::RequestsInFlight() const { return impl_->shared.inFlight.load(); }

std::uint64_t Server::OpenConnections() const { return impl_->shared.connections.load(); }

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
  s.shared.stopping.store(true);
  asio::post(*s.ioc, [&s] {
    error_code ec;
    s.acceptor->close(ec);
  });
  while (s.shared.running.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.work.clear();
  s.ioc->stop();
  for (auto& c : s.more) c->stop();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  // What is left in the stopped io_contexts is destroyed with them, which closes every
  // connection.
  s.acceptRetry.reset();
  s.acceptor.reset();
  // The acceptor's context goes first: an accept it has not delivered yet holds a socket bound
  // to one of the other contexts.
  s.ioc.reset();
  s.more.clear();
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
  }
  s.stoppedCv.notify_all();
}

}  // namespace murvale::http
