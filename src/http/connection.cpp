#include "http/connection.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "http/answer_head.h"
#include "http/forwarded.h"
#include "http/grammar.h"
#include "http/request_parser.h"
#include "http/responses.h"
#include "http/upgrade.h"
#include "task/fibers.h"
#include "task/wait.h"

namespace murvale::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// After an answer that ends the connection, the peer's remaining input is read and dropped for
// a moment so that closing does not reset the connection before the peer has read the answer.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::size_t kLingerChunk = 4096;
constexpr std::size_t kFileChunk = 256 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How often a body that is being read looks at its rate, at most.
constexpr std::chrono::milliseconds kBodyTick{1000};
// How often a body waiting for room in the bodies' budget looks again.
constexpr std::chrono::milliseconds kBodyRoomPoll{10};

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

// The answer to a request the server has no room for just now: too many handlers running, no
// fiber stack to be had, or too many answer bytes held.
Response Busy() {
  Response r = ErrorResponse(503, ReasonPhrase(503));
  r.Set("Retry-After", "1");
  return r;
}

// An incoming request id is kept when it is short and made of characters that need no escaping
// in a log line or a header.
bool WellFormedRequestId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':';
  });
}

// 128 random bits in hexadecimal. Ids must not repeat, not be unguessable: a generator per thread
// seeded once from the system's source costs no system call per request.
std::string NewRequestId() {
  thread_local std::mt19937_64 random{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                      std::random_device{}()};
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string id(32, '0');
  for (std::size_t half = 0; half < 2; ++half) {
    std::uint64_t bits = random();
    for (std::size_t i = 0; i < 16; ++i, bits >>= 4) id[half * 16 + i] = kHex[bits & 15];
  }
  return id;
}

std::string PeerAddress(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// One client connection. Every member is touched only from the connection's strand, except
// `shared_` and `strand_`, which never change.
class Connection final : public std::enable_shared_from_this<Connection>, public Drainable {
 public:
  Connection(asio::io_context& io, tcp::socket socket, Shared& shared, ConnectionList& list)
      : shared_(shared),
        list_(list),
        io_(io),
        strand_(socket.get_executor()),
        socket_(std::move(socket)),
        timer_(strand_) {
    shared_.ConnectionOpened();
  }
  // Runs on the connection's thread: every handler holding it runs there, and the accepting
  // thread gives its reference away (ServeConnection).
  ~Connection() override {
    if (!addressKey_.empty()) shared_.ReleaseAddress(addressKey_);
    if (listed_) list_.Remove(this);
    if (recording_) shared_.inFlight.fetch_sub(1);
    shared_.ConnectionClosed();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const tcp::socket::executor_type& Strand() const { return strand_; }

  void Start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    peer_ = PeerAddress(socket_);
    list_.Add(this);
    listed_ = true;
    if (!AdmitPeer()) return Close();
    Arm(shared_.options.headerTimeout);
    WaitForRequest(false);
  }

  void CloseIfIdle() override {
    if (waiting_) Close();
  }

  void GiveUp() override {
    // The router has set the route by now, on this thread, if one matched.
    if (handled_ != nullptr) route_ = handled_->route;
    EndRecord(false);
  }

 private:
  enum class BodyState {
    kNone,     // the request has no body
    kPending,  // not read whole (yet)
    kDone,
    kFailed,  // refused or cut: the connection cannot go on
  };

  // The answer being written: the head and the body or each of its parts in turn.
  struct Exchange {
    Response response;
    std::string head;
    std::string_view text;     // in memory, after the head: the body or the current text part
    std::size_t sent = 0;      // bytes of head and text written
    std::size_t nextPart = 0;  // of response.parts, once head and text are out
    std::vector<int> partFds;  // per part: the open file of a file part, -1 otherwise
    std::vector<int> opened;   // every descriptor opened, closed with the exchange
    int fd = -1;               // of the file part being sent
    std::uint64_t fileOffset = 0;
    std::uint64_t fileRemaining = 0;
    bool close = false;
    Shared* shared = nullptr;    // to give back `reserved`
    std::uint64_t reserved = 0;  // answer bytes counted for this exchange

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
      for (int f : opened) ::close(f);
      if (shared != nullptr) shared->answerBytes.fetch_sub(reserved);
    }
  };

  // Counts the connection for its client's address; false when that address has as many open
  // as it may (maxConnectionsPerAddress).
  bool AdmitPeer() {
    if (shared_.options.maxConnectionsPerAddress == 0) return true;
    auto ip = IpAddress::Parse(peer_);
    if (!ip || shared_.options.trustedProxies.Contains(*ip)) return true;
    // An IPv6 client counts by its /64, which one host is usually given whole.
    std::string key(reinterpret_cast<const char*>(ip->bytes.data()), ip->v4 ? 4 : 8);
    key.insert(key.begin(), ip->v4 ? '4' : '6');
    if (!shared_.AdmitAddress(key)) {
      // Once: a proxy in front that is not trusted makes every client one address.
      if (!shared_.addressAtCap.exchange(true)) {
        shared_.Log("http: " + peer_ + " holds " +
                    std::to_string(shared_.options.maxConnectionsPerAddress) +
                    " connections, the most one client address may; more from it are closed "
                    "(a proxy in front must be among the trusted ones)");
      }
      return false;
    }
    addressKey_ = std::move(key);
    return true;
  }

  void Arm(Clock::duration timeout) {
    timer_.expires_after(timeout);
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      // A re-armed timer may still deliver the completion of its previous deadline.
      if (!self || self->timer_.expiry() > Clock::now()) return;
      self->Close();
    });
  }

  void Disarm() { timer_.expires_at(Clock::time_point::max()); }

  // Waits for the first byte of a request without holding buffers. `idle`: the connection is
  // between requests, so the header deadline starts only now.
  void WaitForRequest(bool idle) {
    if (shared_.draining.load()) {
      // Accepted as the drain began: served only when its request is here already.
      error_code ec;
      if (socket_.available(ec) == 0 || ec) return Close();
      return ReadHeader();
    }
    waiting_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), idle](error_code ec) {
      self->waiting_ = false;
      if (ec) return self->Close();
      if (idle) self->Arm(self->shared_.options.headerTimeout);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    parser_ = std::make_unique<Parser>();
    ConfigureParser(*parser_, shared_.options.maxBodyBytes, shared_.options.maxHeaderBytes);
    headerConsumed_ = 0;
    headerLines_ = HeaderLines();
    headerScanned_ = 0;
    bodyState_ = BodyState::kNone;
    body_.reset();
    bodyConsumed_ = 0;
    method_.clear();
    route_ = {};
    requestId_.clear();
    client_.clear();
    if (shared_.options.onAnswered) firstByte_ = Clock::now();
    Read();
  }

  // Parses what is buffered and reads more until the header is in. Beast's read operations are
  // not used because they neither catch the parser's throw nor bound the buffer (see PutGuarded
  // and MaxBuffered).
  void Read() {
    error_code ec;
    while (buffer_.size() > 0 && !parser_->is_header_done()) {
      auto data = buffer_.data();
      std::string_view input(static_cast<const char*>(data.data()), data.size());
      headerLines_.Scan(input.substr(headerScanned_));
      headerScanned_ = input.size();
      if (headerLines_.Fields() > shared_.options.maxHeaderFields) return SendError(431);
      LimitHeaderStep(*parser_, shared_.options.maxHeaderBytes, headerConsumed_);
      std::size_t used = PutGuarded(*parser_, data, ec);
      // The parser takes a header section whole once its end is buffered, so these are all of
      // its lines.
      if (parser_->is_header_done()) foldedFraming_ = FoldsFramingField(input.substr(0, used));
      buffer_.consume(used);
      headerConsumed_ += used;
      headerScanned_ -= used;
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return FailRead(ec);
      if (used == 0) break;
    }
    if (parser_->is_header_done()) return OnHeader();
    std::size_t room = MaxBuffered(shared_.options.maxHeaderBytes) - buffer_.size();
    if (room == 0) return FailRead(bhttp::error::buffer_overflow);
    socket_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              // The peer left or the socket failed: nobody to answer.
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->Read();
                            });
  }

  void OnHeader() {
    request_ = std::make_unique<Request>();
    request_->peer = peer_;
    if (int status = FillHeader(*parser_, foldedFraming_, *request_)) return SendError(status);
    method_ = request_->method;
    // The record outlives the request, so the client's address is taken now; without trusted
    // proxies it is the peer, which the record names anyway.
    if (shared_.options.onAnswered && !shared_.options.trustedProxies.empty()) {
      client_ = ClientAddress(*request_, shared_.options.trustedProxies);
    }
    if (shared_.options.requestIds) {
      auto incoming = request_->HeaderValue("X-Request-Id");
      requestId_ =
          incoming && WellFormedRequestId(*incoming) ? std::string(*incoming) : NewRequestId();
      request_->requestId = requestId_;
    }
    BeginRecord();
    if (!parser_->is_done()) {
      bodyState_ = BodyState::kPending;
      bodyCap_ =
          parser_->chunked() ? shared_.options.maxBodyBytes : parser_->content_length().value_or(0);
      auto expect = request_->HeaderValue("Expect");
      awaitingContinue_ =
          request_->version == 11 && expect && NameEquals(TrimBlanks(*expect), "100-continue");
      request_->bodySource = std::make_shared<Body>(shared_from_this());
    }
    Dispatch();
  }

  void FailRead(const error_code& ec) {
    auto data = buffer_.data();
    std::string_view input(static_cast<const char*>(data.data()), data.size());
    if (int status = StatusForReadError(ec, input)) return SendError(status);
    Close();
  }

  void Dispatch() {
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
    if (shared_.early) {
      std::optional<Response> answer;
      try {
        answer = shared_.early(*request_);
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
    unsigned running = shared_.running.Enter();
    if (const auto& hook = DispatchHook()) hook();
    if (shared_.stopping.load()) {
      shared_.running.Leave();
      return Close();
    }
    // Each running handler holds a fiber stack, two entries of the process's memory map; past
    // the bound the kernel would refuse them anyway, and the map and descriptors left are what
    // the rest of the process needs.
    if (running >= shared_.options.maxInFlight) {
      shared_.running.Leave();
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
      } ended{self->shared_.running};
      // Every wait on the handler's behalf (a statement, a free connection, a hash, blocking
      // work) ends by then at the latest.
      task::RequestDeadlineScope deadline(task::Clock::now() +
                                          self->shared_.options.requestTimeout);
      self->handlerTask_ = task::Current();
      self->handled_ = request.get();
      if (self->bodyState_ == BodyState::kNone) self->WatchPeer();
      Response response = CallHandler(self->shared_.handler, *request);
      self->handled_ = nullptr;
      self->handlerTask_ = nullptr;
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
      shared_.running.Leave();
      Write(Busy(), false);
    }
  }

  // While the handler runs with the whole request read, a client that closes the connection
  // (or resets it) will never read the answer: its handler's waits are ended then (see
  // task::Context::Interrupt), which gives up, and where it can cancels, the database work they
  // waited for. Bytes that come instead (the next request, sent early) say nothing, and end the
  // watch.
  void WatchPeer() {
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
  void StopWatchingPeer() {
    if (!watchingPeer_) return;
    error_code ec;
    socket_.cancel(ec);  // nothing else waits on the socket while a handler runs
  }

  // Gives the socket to the protocol the handler switched to (Response::upgrade). A request
  // whose body is still to come cannot switch, the body's bytes would reach the new protocol;
  // nor can one that ends during a drain, which is about to close every connection.
  void HandOver(Response&& response) {
    if (closed_) return EndRecord(false);
    if (bodyState_ != BodyState::kNone) return Write(ErrorResponse(400, ReasonPhrase(400)), true);
    if (shared_.draining.load()) return Write(Busy(), true);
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

  // What a body read comes to, besides a status to refuse the body with.
  static constexpr int kBodyDone = 0;
  static constexpr int kBodyNeedsRoom = -1;  // it may not grow further without more room
  static constexpr int kBodyGone = -2;       // the connection closed
  static constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

  // A body being read, for the Handler or to drop it after the answer, and how fast it comes.
  struct BodyWait {
    task::Signal done;
    int outcome = kBodyGone;
  };
  struct BodyProgress {
    Clock::time_point start;
    Clock::time_point lastByte;
    std::uint64_t received = 0;  // bytes read from the socket for it
    // (time, received) a tick apart, from the start of the rate window on.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
    bool draining = false;
    // While the Handler waits for the body: the wait, and how large the body may grow meanwhile.
    BodyWait* waiter = nullptr;
    std::uint64_t room = 0;
  };

  // The Handler's side of the body; it runs on the Handler's fiber and lives with the request,
  // holding the room its body takes in the bodies' budget.
  class Body final : public BodySource {
   public:
    explicit Body(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    ~Body() override { connection_->shared_.GiveBodyRoom(room_); }
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    std::optional<Response> ReadInto(std::string& body) override {
      if (!read_) refusal_ = connection_->ReadBodyOnFiber(body, room_);
      read_ = true;
      return refusal_;
    }

   private:
    std::shared_ptr<Connection> connection_;
    std::uint64_t room_ = 0;
    bool read_ = false;
    std::optional<Response> refusal_;
  };

  // On the Handler's fiber: reads the whole body into `body`, taking room for it as it grows.
  std::optional<Response> ReadBodyOnFiber(std::string& body, std::uint64_t& room) {
    int outcome = kBodyNeedsRoom;
    while (outcome == kBodyNeedsRoom) {
      if (closed_) {
        outcome = kBodyGone;
      } else if (!GrowBody(body, room)) {
        bodyState_ = BodyState::kFailed;
        outcome = 503;
      } else {
        outcome = BodyRound(body, room);
      }
    }
    if (outcome == kBodyDone) return std::nullopt;
    int status = outcome > 0 ? outcome : 400;  // the connection is gone: nobody reads it
    Response refusal = ErrorResponse(status, ReasonPhrase(status));
    if (status == 503) refusal.Set("Retry-After", "1");
    return refusal;
  }

  // Takes room in the bodies' budget for what the next reads may add to `body`, waiting up to
  // bodyRoomWait while there is none; false when none came. The room grows by doubling, so a
  // large body costs few copies, and never beyond the declared length.
  bool GrowBody(std::string& body, std::uint64_t& room) {
    if (room >= bodyCap_) return true;
    std::uint64_t want = std::min<std::uint64_t>(
        bodyCap_, std::max<std::uint64_t>(room * 2, body.size() + buffer_.size() + kReadChunk));
    task::Deadline deadline = task::Clock::now() + shared_.options.bodyRoomWait;
    while (!shared_.TakeBodyRoom(want - room)) {
      task::Deadline now = task::Clock::now();
      if (now >= deadline || shared_.stopping.load()) return false;
      task::Signal pause;
      pause.WaitUntil(std::min(deadline, now + kBodyRoomPoll));
    }
    room = want;
    // A new string of exactly that capacity: reserve on the old one may round it up further.
    std::string grown;
    grown.reserve(static_cast<std::size_t>(want));
    grown.append(body);
    body.swap(grown);
    return true;
  }

  // On the Handler's fiber: reads into `body` until it is whole, `room` is used up or the read
  // fails, and returns which.
  int BodyRound(std::string& body, std::uint64_t room) {
    BodyWait wait;
    BodyProgress& b = StartBody();
    b.waiter = &wait;
    b.room = room >= bodyCap_ ? kUnbounded : room;
    parser_->get().body().sink = &body;
    if (awaitingContinue_) {
      awaitingContinue_ = false;
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (ec) return self->Close();
                          self->ArmBodyTick();
                          self->ReadBodyBytes();
                        });
    } else {
      ArmBodyTick();
      ReadBodyBytes();
    }
    wait.done.Wait();
    return wait.outcome;
  }

  BodyProgress& StartBody() {
    if (!body_) {
      body_ = std::make_unique<BodyProgress>();
      body_->start = body_->lastByte = Clock::now();
      body_->samples.emplace_back(body_->start, 0);
    }
    return *body_;
  }

  // After an answer given without reading the body: reads and drops it, then goes on with the
  // next request.
  void Drain() {
    StartBody().draining = true;
    parser_->get().body().sink = nullptr;
    ArmBodyTick();
    ReadBodyBytes();
  }

  // Parses what is buffered into the body and reads more, until the body is whole, the room of
  // the waiting Handler is used up, or the read fails.
  void ReadBodyBytes() {
    BodyProgress& b = *body_;
    const std::string* sink = parser_->get().body().sink;
    error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      // Once the last chunk's size line is in, Beast's chunk parser asserts (in builds that keep
      // assertions) that it is handed at least the five bytes of the shortest end, "0\r\n\r\n".
      // It never consumes part of that end, so fewer unparsed bytes cannot finish the body.
      if (parser_->chunked() && buffer_.size() < 5) break;
      std::size_t used = PutGuarded(*parser_, buffer_.data(), ec);
      buffer_.consume(used);
      bodyConsumed_ += used;
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return FailBody(ec);
      if (used == 0) break;
    }
    if (parser_->is_done()) return EndBody(kBodyDone);
    std::size_t want =
        std::min(MaxBuffered(shared_.options.maxHeaderBytes) - buffer_.size(), kReadChunk);
    if (want == 0) return FailBody(bhttp::error::buffer_overflow);
    if (sink != nullptr && b.room != kUnbounded) {
      // All that is buffered may turn into body bytes.
      std::uint64_t taken = sink->size() + buffer_.size();
      if (taken >= b.room) return EndBody(kBodyNeedsRoom);
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, b.room - taken));
    }
    socket_.async_read_some(buffer_.prepare(want), [self = shared_from_this(), epoch = bodyEpoch_](
                                                       error_code ec, std::size_t n) {
      if (epoch != self->bodyEpoch_) return;  // the body was given up meanwhile
      // The peer left or the socket failed.
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->body_->received += n;
      self->body_->lastByte = Clock::now();
      self->ReadBodyBytes();
    });
  }

  void FailBody(const error_code& ec) {
    auto data = buffer_.data();
    int status = StatusForReadError(
        ec, std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (status == 0) return Close();
    EndBody(status);
  }

  // Ends a spell of body reading with `outcome`.
  void EndBody(int outcome) {
    ++bodyEpoch_;
    Disarm();
    parser_->get().body().sink = nullptr;
    if (outcome == kBodyDone) {
      bodyState_ = BodyState::kDone;
      if (handlerTask_ != nullptr) WatchPeer();
    } else if (outcome != kBodyNeedsRoom) {
      bodyState_ = BodyState::kFailed;
    }
    BodyProgress& b = *body_;
    if (b.draining) {
      // The answer is out already: a body that cannot be read ends the connection.
      if (outcome == kBodyDone) return NextRequest();
      return outcome == kBodyGone ? Close() : Linger();
    }
    BodyWait* wait = std::exchange(b.waiter, nullptr);
    wait->outcome = outcome;
    wait->done.Notify();
  }

  // Body reading looks at the clock now and then, rather than at each read: a deadline re-armed
  // by every byte would let a peer trickle a body forever.
  void ArmBodyTick() {
    Clock::duration period = std::max<Clock::duration>(
        std::chrono::milliseconds(10),
        std::min<Clock::duration>(kBodyTick, shared_.options.bodyRateWindow / 4));
    timer_.expires_after(period);
    timer_.async_wait([weak = weak_from_this(), epoch = bodyEpoch_](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->closed_ || self->bodyEpoch_ != epoch) return;
      self->BodyTick();
    });
  }

  void BodyTick() {
    BodyProgress& b = *body_;
    const ServerOptions& o = shared_.options;
    Clock::time_point now = Clock::now();
    // A stop waits for the Handler, which waits for its body.
    if (shared_.stopping.load() || now - b.lastByte >= o.idleTimeout) return Close();
    if (o.minBodyRate > 0 && now - b.start >= o.bodyRateGrace) {
      while (b.samples.size() > 1 && b.samples[1].first <= now - o.bodyRateWindow) {
        b.samples.pop_front();
      }
      auto [since, before] = b.samples.front();
      double expected =
          static_cast<double>(o.minBodyRate) * std::chrono::duration<double>(now - since).count();
      if (static_cast<double>(b.received - before) < expected) {
        if (o.onSlowBody) o.onSlowBody();
        error_code ignored;
        socket_.cancel(ignored);  // the pending read
        return EndBody(408);
      }
    }
    b.samples.emplace_back(now, b.received);
    ArmBodyTick();
  }

  // Whether what is left of the request's body keeps the connection from going on after the
  // answer: a body that failed, or one that the client may hold back until "100 Continue".
  bool BodyEndsConnection() const {
    return bodyState_ == BodyState::kFailed ||
           (bodyState_ == BodyState::kPending && awaitingContinue_);
  }

  void SendError(int status) {
    if (shared_.options.requestIds && requestId_.empty()) requestId_ = NewRequestId();
    BeginRecord();
    Disarm();
    parser_.reset();
    request_.reset();
    keepAlive_ = false;
    headRequest_ = false;
    Write(ErrorResponse(status, ReasonPhrase(status)), true);
  }

  void Write(Response response, bool close) {
    if (response.status < 100 || response.status > 999) {
      response = ErrorResponse(500, "Internal Server Error");
    }
    answerStatus_ = response.status;
    // The peer left while the handler ran: nobody to write to.
    if (closed_) return EndRecord(false);
    if (!requestId_.empty()) response.Set("X-Request-Id", requestId_);
    bool sendBody = StatusAllowsBody(response.status) && !response.headersOnly && !headRequest_;
    std::uint64_t length = response.BodyLength();
    if (!sendBody) {
      // Not sent, so not held while the head goes out.
      response.body = std::string();
      response.parts = std::vector<BodyPart>();
    }
    std::uint64_t held = response.HeldBytes();
    if (!shared_.ReserveAnswer(held)) return Write(Busy(), close);
    auto exchange = std::make_unique<Exchange>();
    exchange->shared = &shared_;
    exchange->reserved = held;
    exchange->response = std::move(response);
    Response& r = exchange->response;
    AnswerHead head = WriteAnswerHead(
        r,
        {.sendBody = sendBody,
         .bodyLength = length,
         .close = close || !keepAlive_ || BodyEndsConnection() || shared_.draining.load(),
         .version = version_},
        CurrentHttpDate());
    exchange->head = std::move(head.text);
    exchange->close = head.close;

    // Every file is opened before anything is sent, so that one that is gone is not found
    // half-way through the answer.
    if (!OpenFiles(*exchange)) return Close();
    if (r.parts.empty()) exchange->text = r.body;
    exchange_ = std::move(exchange);
    Arm(shared_.options.idleTimeout);
    SendBuffered();
  }

  // Writes the head and a body held in memory. Each write that gets some of it out restarts the
  // idle deadline: a peer reading slowly but steadily gets the whole answer however long it
  // takes, one that stops reading is cut off after the idle time.
  void SendBuffered() {
    Exchange& ex = *exchange_;
    std::size_t headSent = std::min(ex.sent, ex.head.size());
    std::array<asio::const_buffer, 2> rest{asio::buffer(ex.head) + headSent,
                                           asio::buffer(ex.text) + (ex.sent - headSent)};
    if (asio::buffer_size(rest) == 0) return NextPart();
    // Write armed the deadline for the first write; an answer sent whole in one (the usual case)
    // costs no more timer work than that.
    if (ex.sent > 0) Arm(shared_.options.idleTimeout);
    socket_.async_write_some(rest, [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->exchange_->sent += n;
      self->bytesOut_ += n;
      self->SendBuffered();
    });
  }

  // Opens the file of each file part that has bytes to send, once a path (a multipart answer
  // names one file in every part); false when one cannot be opened or is shorter than its part.
  static bool OpenFiles(Exchange& exchange) {
    const std::vector<BodyPart>& parts = exchange.response.parts;
    exchange.partFds.assign(parts.size(), -1);
    const std::string* lastPath = nullptr;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto* file = std::get_if<FileBody>(&parts[i]);
      if (file == nullptr || file->length == 0) continue;
      if (lastPath == nullptr || *lastPath != file->path) {
        int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        exchange.opened.push_back(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        size = static_cast<std::uint64_t>(st.st_size);
        lastPath = &file->path;
      }
      if (file->offset > size || file->length > size - file->offset) return false;
      exchange.partFds[i] = exchange.opened.back();
    }
    return true;
  }

  // Goes on with the next part once the head and the text before it are out.
  void NextPart() {
    Exchange& ex = *exchange_;
    const std::vector<BodyPart>& parts = ex.response.parts;
    if (ex.nextPart == parts.size()) return Finish();
    std::size_t i = ex.nextPart++;
    Arm(shared_.options.idleTimeout);
    if (const auto* text = std::get_if<std::string>(&parts[i])) {
      ex.head.clear();
      ex.text = *text;
      ex.sent = 0;
      return SendBuffered();
    }
    const FileBody& file = std::get<FileBody>(parts[i]);
    ex.fd = ex.partFds[i];
    ex.fileOffset = file.offset;
    ex.fileRemaining = ex.fd >= 0 ? file.length : 0;
    SendFile();
  }

  void SendFile() {
    Exchange& ex = *exchange_;
    error_code ec;
    socket_.native_non_blocking(true, ec);
    if (ec) return Close();
    while (ex.fileRemaining > 0) {
      auto offset = static_cast<off_t>(ex.fileOffset);
      auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(ex.fileRemaining, kFileChunk));
      ssize_t n = ::sendfile(socket_.native_handle(), ex.fd, &offset, chunk);
      if (n < 0 && errno == EINTR) continue;
      bool wouldBlock = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (n <= 0 && !wouldBlock) return Close();  // the peer left, or the file shrank
      if (n > 0) {
        bytesOut_ += static_cast<std::uint64_t>(n);
        ex.fileOffset += static_cast<std::uint64_t>(n);
        ex.fileRemaining -= static_cast<std::uint64_t>(n);
        if (ex.fileRemaining == 0) break;
        Arm(shared_.options.idleTimeout);
      }
      // Also after a successful chunk, so one large file does not starve the other connections
      // served by this thread.
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
        if (ec) return self->Close();
        self->SendFile();
      });
      return;
    }
    NextPart();
  }

  void Finish() {
    bool close = exchange_->close;
    exchange_.reset();
    EndRecord(true);
    // A drain that began while the answer was written ends the connection after it.
    if (close || shared_.draining.load()) return Linger();
    if (bodyState_ == BodyState::kPending) return Drain();
    NextRequest();
  }

  void NextRequest() {
    if (buffer_.size() > 0) {  // a pipelined request is already here
      Arm(shared_.options.headerTimeout);
      return ReadHeader();
    }
    buffer_.shrink_to_fit();
    Arm(shared_.options.idleTimeout);
    WaitForRequest(true);
  }

  void Linger() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    buffer_.clear();
    buffer_.shrink_to_fit();
    parser_.reset();
    body_.reset();
    discard_ = std::make_unique<char[]>(kLingerChunk);
    Arm(kLingerTime);
    Discard();
  }

  void Discard() {
    socket_.async_read_some(asio::buffer(discard_.get(), kLingerChunk),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->discarded_ += n;
                              if (ec || self->discarded_ >= kLingerBytes) return self->Close();
                              self->Discard();
                            });
  }

  // Pending operations complete with an error and release the connection; their buffers stay
  // alive until then.
  void Close() {
    if (closed_) return;
    closed_ = true;
    // A running handler's request ends when the handler answers (see Write).
    if (!handlerRunning_) EndRecord(false);
    error_code ec;
    socket_.close(ec);
    timer_.cancel();
    if (body_ && body_->waiter) EndBody(kBodyGone);
  }

  // A request is counted in flight from its header to the end of its answer; see Answered.
  void BeginRecord() {
    if (recording_) return;
    recording_ = true;
    bytesOut_ = 0;
    answerStatus_ = 0;
    shared_.inFlight.fetch_add(1);
  }

  void EndRecord(bool complete) {
    if (!recording_) return;
    recording_ = false;
    shared_.inFlight.fetch_sub(1);
    if (shared_.draining.load()) shared_.drainFinished.fetch_add(1);
    if (const auto& report = shared_.options.onAnswered) {
      Answered answered{.method = method_,
                        .route = route_,
                        .status = answerStatus_,
                        .complete = complete,
                        .bytesIn = headerConsumed_ + bodyConsumed_,
                        .bytesOut = bytesOut_,
                        .duration = Clock::now() - firstByte_,
                        .peer = client_.empty() ? peer_ : client_,
                        .requestId = requestId_};
      try {
        report(answered);
      } catch (...) {
        // A metric or log line lost; the connection goes on.
      }
    }
  }

  Shared& shared_;
  ConnectionList& list_;
  asio::io_context& io_;
  const tcp::socket::executor_type strand_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::uint64_t headerConsumed_ = 0;  // bytes of the current header the parser has taken
  HeaderLines headerLines_;
  std::size_t headerScanned_ = 0;  // bytes at the start of buffer_ that headerLines_ has seen
  std::unique_ptr<Parser> parser_;
  BodyState bodyState_ = BodyState::kNone;
  bool awaitingContinue_ = false;  // the client asked for "100 Continue" and has not had it
  std::uint64_t bodyCap_ = 0;      // the most the body can take: its declared length or the limit
  std::unique_ptr<BodyProgress> body_;
  std::uint64_t bodyEpoch_ = 0;  // counts the spells of body reading, to spot stale completions
  std::unique_ptr<Request> request_;
  std::string peer_;  // see Request::peer
  std::string addressKey_;  // counted for its address (AdmitPeer) under this key
  std::unique_ptr<Exchange> exchange_;
  std::unique_ptr<char[]> discard_;
  std::size_t discarded_ = 0;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool foldedFraming_ = false;  // see FoldsFramingField
  bool headRequest_ = false;
  bool closed_ = false;
  bool listed_ = false;          // in list_
  bool waiting_ = false;         // for the first byte of a request
  bool handlerRunning_ = false;  // on its fiber, which answers through Write
  task::Context* handlerTask_ = nullptr;  // the running handler's task, for WatchPeer
  bool watchingPeer_ = false;
  // The request being recorded for ServerOptions::onAnswered, from BeginRecord to EndRecord.
  bool recording_ = false;
  Clock::time_point firstByte_;
  std::uint64_t bodyConsumed_ = 0;  // bytes of the body the parser took
  std::uint64_t bytesOut_ = 0;
  int answerStatus_ = 0;
  std::string method_;
  std::string_view route_;  // Request::route, a pattern owned by the router
  std::string requestId_;
  std::string client_;  // the request's client address (see ClientAddress), for its record
  const Request* handled_ = nullptr;  // the request whose handler runs, owned by its fiber
};

}  // namespace

void ServeConnection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
                     Shared& shared, ConnectionList& list) {
  auto connection = std::make_shared<Connection>(io, std::move(socket), shared, list);
  const auto strand = connection->Strand();
  // Moved into the handler, so that no reference stays on this thread: the last one to go ends
  // the connection, which takes it out of its thread's list, and only that thread may touch it.
  asio::post(strand, [connection = std::move(connection)] { connection->Start(); });
}

void SetDispatchHookForTesting(std::function<void()> hook) { DispatchHook() = std::move(hook); }

}  // namespace murvale::http
