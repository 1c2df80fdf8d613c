#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "http/connection_impl.h"
#include "http/responses.h"
#include "http/upgrade.h"
#include "task/fibers.h"
#include "task/loop.h"

namespace murvale::http {

namespace {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

Response CallHandler(const Handler& handler, Request& request) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: handler for %s %s threw: %s\n", request.method.c_str(),
                 request.rawPath.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "http: handler for %s %s threw a non-exception\n", request.method.c_str(),
                 request.rawPath.c_str());
  }
  return ErrorResponse(500, "Internal Server Error");
}

std::function<void()>& DispatchHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void Connection::Dispatch() {
  Disarm();
  // An HTTP/1.0 peer may not know Transfer-Encoding and have framed the body otherwise, so
  // nothing after it can be trusted to start a request.
  keepAlive_ = parser_->keep_alive() &&
               !(request_->version == 10 && request_->HeaderValue("Transfer-Encoding"));
  version_ = request_->version;
  headRequest_ = request_->method == "HEAD";
  // The parser reads the body later, if there is one.
  if (bodyState_ == BodyState::kNone) parser_.reset();
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  if (state_.early) {
    std::optional<Response> answer;
    try {
      answer = state_.early(*request_);
    } catch (...) {
      answer.reset();  // the Handler gets it and answers for itself
    }
    if (answer) {
      route_ = request_->route;
      request_.reset();
      Write(std::move(*answer), false);
      return;
    }
  }
  // Counted before the check: Stop marks `stopping` before it reads `running`, so either this
  // request sees the stop, or Stop sees the request and keeps the loop running until it ends.
  unsigned running = state_.running.Enter();
  if (const auto& hook = DispatchHook()) hook();
  if (state_.stopping.load()) {
    state_.running.Leave();
    return Close();
  }
  // Each running handler holds a fiber stack, two entries of the process's memory map; past
  // the bound the kernel would refuse them anyway, and the map and descriptors left are what
  // the rest of the process needs.
  if (running >= state_.options.maxInFlight) {
    state_.running.Leave();
    request_.reset();
    return Write(Busy(), false);
  }
  // The handler runs on a fiber of this connection's thread: when it waits for the database
  // or a password hash, the thread serves other connections meanwhile.
  auto work = [self = shared_from_this(), request = std::move(request_)]() mutable {
    // Counted down however the fiber ends, or Stop would wait for it forever.
    struct Ended {
      HandlerCount& running;
      ~Ended() { running.Leave(); }
    } ended{self->state_.running};
    // Every wait on the handler's behalf (a statement, a free connection, a hash, blocking
    // work) ends by then at the latest.
    task::RequestDeadlineScope deadline(task::Clock::now() + self->state_.options.requestTimeout);
    self->handlerTask_ = task::Current();
    self->handled_ = request.get();
    if (self->bodyState_ == BodyState::kNone) self->WatchPeerLater();
    Response response = CallHandler(self->state_.handler, *request);
    self->handled_ = nullptr;
    self->handlerTask_ = nullptr;
    self->peerWatchDue_ = false;
    self->StopWatchingPeer();
    // The route's pattern belongs to the router, so it outlives the request.
    self->route_ = request->route;
    self->handlerRunning_ = false;
    request.reset();
    if (response.upgrade) return self->HandOver(std::move(response));
    self->Write(std::move(response), false);
  };
  handlerRunning_ = true;
  if (!task::StartFiber(io_, std::move(work))) {
    handlerRunning_ = false;
    state_.running.Leave();
    Write(Busy(), false);
  }
}

// The connections of one loop whose running handlers are to have their peers watched; the
// watch begins at the next sweep. Beginning it costs a system call (Asio registers the socket
// with the kernel anew for every wait for readiness; a receive that peeks would try the socket
// first and find it empty), and most handlers have answered before the next sweep comes: only
// those still waiting then, for a statement or a hash, pay for it. A client that leaves is
// noticed at most one period after it left, however early. The timer is set only while
// handlers come, so an idle loop has no wake-ups from it.
class Connection::PeerSweep final : public task::LoopObject {
 public:
  explicit PeerSweep(task::Loop& loop) : timer_(loop.MakeTimer()) {}

  static PeerSweep& Of(boost::asio::io_context& io) {
    static const char key = 0;  // its address names the object among the loop's
    const auto id = reinterpret_cast<std::uintptr_t>(&key);
    task::Loop& loop = task::LoopOf(io);
    if (auto* found = loop.Find(id)) return static_cast<PeerSweep&>(*found);
    return static_cast<PeerSweep&>(*loop.Keep(id, std::make_unique<PeerSweep>(loop)));
  }

  void Add(std::weak_ptr<Connection> connection) {
    listed_.push_back(std::move(connection));
    if (armed_) return;
    armed_ = true;
    timer_->At(task::Clock::now() + kPeriod, [this] { Sweep(); });
  }

 private:
  static constexpr std::chrono::milliseconds kPeriod{50};

  void Sweep() {
    armed_ = false;
    sweeping_.swap(listed_);
    for (const std::weak_ptr<Connection>& weak : sweeping_) {
      auto c = weak.lock();
      if (!c) continue;
      c->sweepListed_ = false;
      if (c->peerWatchDue_) {
        c->peerWatchDue_ = false;
        c->WatchPeer();
      }
    }
    sweeping_.clear();
  }

  std::unique_ptr<task::Timer> timer_;
  std::vector<std::weak_ptr<Connection>> listed_;
  std::vector<std::weak_ptr<Connection>> sweeping_;  // kept for its capacity
  bool armed_ = false;
};

// Has the running handler's peer watched from the next sweep on, if the handler runs so long.
void Connection::WatchPeerLater() {
  peerWatchDue_ = true;
  if (sweepListed_) return;
  sweepListed_ = true;
  if (peerSweep_ == nullptr) peerSweep_ = &PeerSweep::Of(io_);
  peerSweep_->Add(weak_from_this());
}

// While the handler runs with the whole request read, a client that closes the connection
// (or resets it) will never read the answer: its handler's waits are ended then (see
// task::Context::Interrupt), which gives up, and where it can cancels, the database work they
// waited for. Bytes that come instead (the next request, sent early) say nothing, and end the
// watch.
void Connection::WatchPeer() {
  if (watchingPeer_ || closed_) return;
  watchingPeer_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->watchingPeer_ = false;
    if (ec || self->handlerTask_ == nullptr) return;
    char byte;
    const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      self->handlerTask_->Interrupt();
    } else if (n < 0) {
      self->WatchPeer();
    }
  });
}

void Connection::StopWatchingPeer() {
  if (!watchingPeer_) return;
  error_code ec;
  socket_.cancel(ec);  // nothing else waits on the socket while a handler runs
}

// Gives the socket to the protocol the handler switched to (Response::upgrade). A request
// whose body is still to come cannot switch, the body's bytes would reach the new protocol;
// nor can one that ends during a drain, which is about to close every connection.
void Connection::HandOver(Response&& response) {
  if (closed_) return EndRecord(false);
  if (bodyState_ != BodyState::kNone) return Write(ErrorResponse(400, ReasonPhrase(400)), true);
  if (state_.draining.load()) return Write(Busy(), true);
  answerStatus_ = response.status;
  EndRecord(true);
  Disarm();
  if (listed_) list_.Remove(this);
  listed_ = false;
  // Whatever still completes on this connection (its timer) finds it closed.
  closed_ = true;
  Upgraded upgraded{io_, std::move(socket_)};
  try {
    response.upgrade(upgraded);
  } catch (...) {
    // The socket closes with `upgraded`, unless the new protocol took it already.
  }
}

void SetDispatchHookForTesting(std::function<void()> hook) { DispatchHook() = std::move(hook); }

}  // namespace murvale::http
