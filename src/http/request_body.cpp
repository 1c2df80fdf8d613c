#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <string_view>

#include "http/connection_impl.h"
#include "http/responses.h"

namespace murvale::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How often a body that is being read looks at its rate, at most.
constexpr std::chrono::milliseconds kBodyTick{1000};
// How often a body waiting for room in the bodies' budget looks again.
constexpr std::chrono::milliseconds kBodyRoomPoll{10};

}  // namespace

Connection::Body::~Body() { connection_->state_.GiveBodyRoom(room_); }

std::optional<Response> Connection::Body::ReadInto(std::string& body) {
  if (!read_) refusal_ = connection_->ReadBodyOnFiber(body, room_);
  read_ = true;
  return refusal_;
}

// On the Handler's fiber: reads the whole body into `body`, taking room for it as it grows.
std::optional<Response> Connection::ReadBodyOnFiber(std::string& body, std::uint64_t& room) {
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
bool Connection::GrowBody(std::string& body, std::uint64_t& room) {
  if (room >= bodyCap_) return true;
  std::uint64_t want = std::min<std::uint64_t>(
      bodyCap_, std::max<std::uint64_t>(room * 2, body.size() + buffer_.size() + kReadChunk));
  task::Deadline deadline = task::Clock::now() + state_.options.bodyRoomWait;
  while (!state_.TakeBodyRoom(want - room)) {
    task::Deadline now = task::Clock::now();
    if (now >= deadline || state_.stopping.load()) return false;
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
int Connection::BodyRound(std::string& body, std::uint64_t room) {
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

Connection::BodyProgress& Connection::StartBody() {
  if (!body_) {
    body_ = std::make_unique<BodyProgress>();
    body_->start = body_->lastByte = Clock::now();
    body_->samples.emplace_back(body_->start, 0);
  }
  return *body_;
}

// After an answer given without reading the body: reads and drops it, then goes on with the
// next request.
void Connection::Drain() {
  StartBody().draining = true;
  parser_->get().body().sink = nullptr;
  ArmBodyTick();
  ReadBodyBytes();
}

// Parses what is buffered into the body and reads more, until the body is whole, the room of
// the waiting Handler is used up, or the read fails.
void Connection::ReadBodyBytes() {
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
      std::min(MaxBuffered(state_.options.maxHeaderBytes) - buffer_.size(), kReadChunk);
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

void Connection::FailBody(const error_code& ec) {
  auto data = buffer_.data();
  int status =
      StatusForReadError(ec, std::string_view(static_cast<const char*>(data.data()), data.size()));
  if (status == 0) return Close();
  EndBody(status);
}

// Ends a spell of body reading with `outcome`.
void Connection::EndBody(int outcome) {
  ++bodyEpoch_;
  Disarm();
  parser_->get().body().sink = nullptr;
  if (outcome == kBodyDone) {
    bodyState_ = BodyState::kDone;
    if (handlerTask_ != nullptr) WatchPeerLater();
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
void Connection::ArmBodyTick() {
  Clock::duration period = std::max<Clock::duration>(
      std::chrono::milliseconds(10),
      std::min<Clock::duration>(kBodyTick, state_.options.bodyRateWindow / 4));
  // The ticks take the timer over from the deadline's wait (see Arm), which Arm sets again.
  armedAt_ = Clock::time_point::max();
  ++timerEpoch_;
  timer_.expires_after(period);
  timer_.async_wait([weak = weak_from_this(), epoch = bodyEpoch_](error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->closed_ || self->bodyEpoch_ != epoch) return;
    self->BodyTick();
  });
}

void Connection::BodyTick() {
  BodyProgress& b = *body_;
  const ServerOptions& o = state_.options;
  Clock::time_point now = Clock::now();
  // A stop waits for the Handler, which waits for its body.
  if (state_.stopping.load() || now - b.lastByte >= o.idleTimeout) return Close();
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
bool Connection::BodyEndsConnection() const {
  return bodyState_ == BodyState::kFailed ||
         (bodyState_ == BodyState::kPending && awaitingContinue_);
}

}  // namespace murvale::http
