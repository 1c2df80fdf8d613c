#include "http/connection.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <string>

#include "http/connection_impl.h"
#include "http/grammar.h"
#include "http/request_record.h"

namespace murvale::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// After an answer that ends the connection, the peer's remaining input is read and dropped for
// a moment so that closing does not reset the connection before the peer has read the answer.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::size_t kLingerChunk = 4096;
// What a connection waiting for its next request reads into: most requests' headers whole.
constexpr std::size_t kFirstRead = 1024;

}  // namespace

Connection::Connection(asio::io_context& io, tcp::socket socket, ServerState& state,
                       ConnectionList& list)
    : state_(state),
      list_(list),
      io_(io),
      strand_(socket.get_executor()),
      socket_(std::move(socket)),
      timer_(strand_) {
  state_.ConnectionOpened();
}

Connection::~Connection() {
  if (!addressKey_.empty()) state_.ReleaseAddress(addressKey_);
  if (listed_) list_.Remove(this);
  if (recording_) state_.inFlight.fetch_sub(1);
  state_.ConnectionClosed();
}

void Connection::Start() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  peer_ = PeerAddress(socket_);
  list_.Add(this);
  listed_ = true;
  if (!AdmitPeer()) return Close();
  Arm(state_.options.headerTimeout);
  WaitForRequest(false);
}

void Connection::CloseIfIdle() {
  if (waiting_) Close();
}

void Connection::GiveUp() {
  // The router has set the route by now, on this thread, if one matched.
  if (handled_ != nullptr) route_ = handled_->route;
  EndRecord(false);
}

// Counts the connection for its client's address; false when that address has as many open
// as it may (maxConnectionsPerAddress).
bool Connection::AdmitPeer() {
  if (state_.options.maxConnectionsPerAddress == 0) return true;
  auto ip = IpAddress::Parse(peer_);
  if (!ip || state_.options.trustedProxies.Contains(*ip)) return true;
  std::string key = AddressKey(*ip);
  if (!state_.AdmitAddress(key)) {
    // Once: a proxy in front that is not trusted makes every client one address.
    if (!state_.addressAtCap.exchange(true)) {
      state_.Log("http: " + peer_ + " holds " +
                 std::to_string(state_.options.maxConnectionsPerAddress) +
                 " connections, the most one client address may; more from it are closed "
                 "(a proxy in front must be among the trusted ones)");
    }
    return false;
  }
  addressKey_ = std::move(key);
  return true;
}

// The deadline is kept here and the timer only looks at it: moving a timer that is the loop's
// earliest costs a system call, and every request would move it several times (its header,
// its answer, the wait for the next one). The timer is moved only to bring it closer; when it
// comes early it sets itself again, at most a stride ahead, so that a later Arm of the usual
// timeouts lands past it.
void Connection::Arm(Clock::duration timeout) {
  const Clock::time_point now = Clock::now();
  deadline_ = now + timeout;
  if (armedAt_ <= deadline_) return;
  WaitUntil(std::min(deadline_, now + DeadlineStride()));
}

Connection::Clock::duration Connection::DeadlineStride() const {
  const ServerOptions& o = state_.options;
  return std::max<Clock::duration>(std::chrono::seconds(1),
                                   std::min<Clock::duration>(o.headerTimeout, o.idleTimeout));
}

void Connection::WaitUntil(Clock::time_point at) {
  armedAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this(), epoch = ++timerEpoch_](error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    // A timer moved closer may still deliver the completion of its previous expiry.
    if (!self || self->timerEpoch_ != epoch) return;
    self->armedAt_ = Clock::time_point::max();
    if (self->closed_ || self->deadline_ == Clock::time_point::max()) return;
    const Clock::time_point now = Clock::now();
    if (now >= self->deadline_) return self->Close();
    self->WaitUntil(std::min(self->deadline_, now + self->DeadlineStride()));
  });
}

// Waits for the first bytes of a request. `idle`: the connection is between requests, so the
// header deadline starts only now. The wait is a read into a small buffer rather than a wait for
// readiness: Asio registers the socket for reading once, and a read that finds nothing waits on
// that registration, where a wait for readiness registers the socket anew (a system call) each
// time. The small buffer is what an idle connection holds for it.
void Connection::WaitForRequest(bool idle) {
  if (state_.draining.load()) {
    // Accepted as the drain began: served only when its request is here already.
    error_code ec;
    if (socket_.available(ec) == 0 || ec) return Close();
    return ReadHeader();
  }
  waiting_ = true;
  const std::size_t first = std::min(kFirstRead, MaxBuffered(state_.options.maxHeaderBytes));
  socket_.async_read_some(buffer_.prepare(first),
                          [self = shared_from_this(), idle](error_code ec, std::size_t n) {
                            self->waiting_ = false;
                            // The peer left or the socket failed: nobody to answer.
                            if (ec) return self->Close();
                            self->buffer_.commit(n);
                            if (idle) self->Arm(self->state_.options.headerTimeout);
                            self->ReadHeader();
                          });
}

void Connection::ReadHeader() {
  parser_ = std::make_unique<Parser>();
  ConfigureParser(*parser_, state_.options.maxBodyBytes, state_.options.maxHeaderBytes);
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
  if (state_.options.onAnswered) firstByte_ = Clock::now();
  Read();
}

// Parses what is buffered and reads more until the header is in. Beast's read operations are
// not used because they neither catch the parser's throw nor bound the buffer (see PutGuarded
// and MaxBuffered).
void Connection::Read() {
  error_code ec;
  while (buffer_.size() > 0 && !parser_->is_header_done()) {
    auto data = buffer_.data();
    std::string_view input(static_cast<const char*>(data.data()), data.size());
    headerLines_.Scan(input.substr(headerScanned_));
    headerScanned_ = input.size();
    if (headerLines_.Fields() > state_.options.maxHeaderFields) return SendError(431);
    LimitHeaderStep(*parser_, state_.options.maxHeaderBytes, headerConsumed_);
    std::size_t used = PutGuarded(*parser_, data, ec);
    // The parser takes a header section whole once its end is buffered, so these are all of
    // its lines.
    if (parser_->is_header_done()) foldedFraming_ = FoldsFramingField(input.substr(0, used));
    buffer_.consume(used);
    headerConsumed_ += used;
    headerScanned_ -= used;
    if (ec == bhttp::error::need_more) {
      ec = {};
      // The parser looks no further than the limit left, and once an earlier look has passed
      // that far it asks for more however much is buffered: the header cannot end within the
      // limit then.
      if (headerConsumed_ >= state_.options.maxHeaderBytes ||
          buffer_.size() >= state_.options.maxHeaderBytes - headerConsumed_) {
        return FailRead(bhttp::error::header_limit);
      }
      break;
    }
    if (ec) return FailRead(ec);
    if (used == 0) break;
  }
  if (parser_->is_header_done()) return OnHeader();
  std::size_t room = MaxBuffered(state_.options.maxHeaderBytes) - buffer_.size();
  if (room == 0) return FailRead(bhttp::error::buffer_overflow);
  socket_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            // The peer left or the socket failed: nobody to answer.
                            if (ec) return self->Close();
                            self->buffer_.commit(n);
                            self->Read();
                          });
}

void Connection::OnHeader() {
  request_ = std::make_unique<Request>();
  request_->peer = peer_;
  if (int status = FillHeader(*parser_, foldedFraming_, *request_)) return SendError(status);
  method_ = request_->method;
  // The record outlives the request, so the client's address is taken now; without trusted
  // proxies it is the peer, which the record names anyway.
  if (state_.options.onAnswered && !state_.options.trustedProxies.empty()) {
    client_ = ClientAddress(*request_, state_.options.trustedProxies);
  }
  if (state_.options.requestIds) {
    auto incoming = request_->HeaderValue("X-Request-Id");
    requestId_ =
        incoming && WellFormedRequestId(*incoming) ? std::string(*incoming) : NewRequestId();
    request_->requestId = requestId_;
  }
  BeginRecord();
  if (!parser_->is_done()) {
    bodyState_ = BodyState::kPending;
    bodyCap_ =
        parser_->chunked() ? state_.options.maxBodyBytes : parser_->content_length().value_or(0);
    auto expect = request_->HeaderValue("Expect");
    awaitingContinue_ =
        request_->version == 11 && expect && NameEquals(TrimBlanks(*expect), "100-continue");
    request_->bodySource = std::make_shared<Body>(shared_from_this());
  }
  Dispatch();
}

void Connection::FailRead(const error_code& ec) {
  auto data = buffer_.data();
  std::string_view input(static_cast<const char*>(data.data()), data.size());
  if (int status = StatusForReadError(ec, input)) return SendError(status);
  Close();
}

void Connection::NextRequest() {
  if (buffer_.size() > 0) {  // a pipelined request is already here
    Arm(state_.options.headerTimeout);
    return ReadHeader();
  }
  buffer_.shrink_to_fit();
  Arm(state_.options.idleTimeout);
  WaitForRequest(true);
}

void Connection::Linger() {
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

void Connection::Discard() {
  socket_.async_read_some(asio::buffer(discard_.get(), kLingerChunk),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->discarded_ += n;
                            if (ec || self->discarded_ >= kLingerBytes) return self->Close();
                            self->Discard();
                          });
}

// Pending operations complete with an error and release the connection; their buffers stay
// alive until then.
void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  // A running handler's request ends when the handler answers (see Write).
  if (!handlerRunning_) EndRecord(false);
  error_code ec;
  socket_.close(ec);
  timer_.cancel();
  if (body_ && body_->waiter) EndBody(kBodyGone);
}

void ServeConnection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
                     ServerState& state, ConnectionList& list) {
  auto connection = std::make_shared<Connection>(io, std::move(socket), state, list);
  const auto strand = connection->Strand();
  // Moved into the handler, so that no reference stays on this thread: the last one to go ends
  // the connection, which takes it out of its thread's list, and only that thread may touch it.
  asio::post(strand, [connection = std::move(connection)] { connection->Start(); });
}

}  // namespace murvale::http
