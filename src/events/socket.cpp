#include "events/socket.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "http/grammar.h"
#include "http/responses.h"
#include "http/upgrade.h"
#include "util/base64.h"

namespace murvale::events {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Handshake = bhttp::request<bhttp::empty_body>;

// The largest frame a client may send: a subscription of EVENTS_MAX_KEYS long keys fits easily.
// Beyond it the session ends with close code 1009.
constexpr std::size_t kMaxFrame = 1 << 20;
// What one read takes in at most. The pending read of an idle connection holds a buffer of
// about this size (64 KiB here cost 1 KiB more per idle connection than 512 bytes), and a
// message grows by at most this much a step; client messages are small.
constexpr std::size_t kReadChunk = 1024;
// The kernel's send buffer of an events socket (it doubles the figure). Frames are small, and
// what the socket holds is not counted in EVENTS_QUEUE: a client that stops reading fills this
// little, then the queue, and is let go.
constexpr int kSendBuffer = 16 << 10;

// The socket under the WebSocket stream. The WebSocket layer writes its 101 answer itself and
// adds a Server field naming it when none is there (a decorator can change the field, not
// remove it); no answer of this server carries one. Until the switch is done, what is written
// goes out without that field; after it, writes pass straight through.
class HandshakeFilter {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit HandshakeFilter(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }
  // The switch is done: no more answer head to filter.
  void Opened() { opened_ = true; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (opened_) return socket_.async_write_some(buffers, std::move(handler));
          // The head and its empty body, written whole: each byte the caller gave counts as
          // written once the filtered text is out.
          const std::size_t given = asio::buffer_size(buffers);
          auto text = std::make_shared<std::string>(given, '\0');
          asio::buffer_copy(asio::buffer(*text), buffers);
          WithoutServerField(*text);
          asio::async_write(
              socket_, asio::buffer(*text),
              [text, given, handler = std::move(handler)](error_code ec, std::size_t) mutable {
                std::move(handler)(ec, ec ? 0 : given);
              });
        },
        token, buffers);
  }

 private:
  static void WithoutServerField(std::string& head) {
    const std::size_t end = head.find("\r\n\r\n");
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at < end;
         at = head.find("\r\n", at + 2)) {
      const std::size_t line = at + 2;
      if (head.size() - line > 7 && http::NameEquals(head.substr(line, 6), "Server") &&
          head[line + 6] == ':') {
        head.erase(at, head.find("\r\n", line) - at);
        return;
      }
    }
  }

  tcp::socket socket_;
  bool opened_ = false;
};

// How the WebSocket layer ends the connection after the closing handshake: as on the socket.
template <class Handler>
void async_teardown(beast::role_type role, HandshakeFilter& filter, Handler&& handler) {
  websocket::async_teardown(role, filter.next_layer(), std::forward<Handler>(handler));
}

// One events connection. Every member is touched only on its I/O thread, but for the inbox;
// other threads reach it through Offer and Close, which hand work over to that thread. While
// idle it holds a pending read with an empty buffer and its timers: no fiber, no stack.
class Session final : public Subscriber, public std::enable_shared_from_this<Session> {
 public:
  Session(Hub& hub, Hub::Slot slot, tcp::socket socket, Identity who,
          std::chrono::steady_clock::time_point expiresAt)
      : hub_(hub),
        slot_(std::move(slot)),
        ws_(std::move(socket)),
        loop_(ws_.get_executor()),
        timer_(loop_),
        expiry_(loop_),
        messageTimer_(loop_),
        who_(std::move(who)),
        expiresAt_(expiresAt),
        tokens_(hub.Options().frameBurst),
        refilled_(std::chrono::steady_clock::now()) {}

  void Start(const Handshake& request) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = hub_.Options().closeWait;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(kMaxFrame);
    ws_.auto_fragment(false);
    error_code ignored;
    beast::get_lowest_layer(ws_).set_option(asio::socket_base::send_buffer_size(kSendBuffer),
                                            ignored);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) unanswered_ = 0;
    });
    ws_.async_accept(request, [self = shared_from_this()](error_code ec) {
      if (ec) return self->End();
      self->ws_.next_layer().Opened();
      self->Opened();
    });
  }

  // Counted against EVENTS_QUEUE here, at the offer: a connection whose queue is full is closed
  // and handed nothing more, and however many events come, at most one hand-over waits on its
  // loop.
  void Offer(std::shared_ptr<const std::string> frame) override {
    {
      std::lock_guard lock(inboxMu_);
      if (overflowed_) {
        hub_.CountDropped(Drop::kSlowConsumer);
        return;
      }
      if (pending_ >= hub_.Options().queue) {
        // A client that does not keep up is let go rather than queued for without bound; it
        // reconnects and reads its pages again.
        overflowed_ = true;
        hub_.CountDropped(Drop::kSlowConsumer);
      } else {
        ++pending_;
        inbox_.push_back(std::move(frame));
        if (handedOver_) return;
        handedOver_ = true;
      }
    }
    hub_.CountHandoff();
    asio::post(loop_, [self = shared_from_this()] { self->TakeInbox(); });
  }

  void Close(std::uint16_t code, std::string_view reason) override {
    asio::post(loop_, [self = shared_from_this(), code, reason = std::string(reason)] {
      self->BeginClose(code, reason);
    });
  }

  ~Session() override {
    Leave();
    ReleasePartial();
  }

 private:
  void Opened() {
    open_ = true;
    joined_ = true;
    hub_.Join(shared_from_this(), who_);
    Read();
    ArmPing();
    // A channel never outlives its session.
    expiry_.expires_at(expiresAt_);
    expiry_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!ec && self) self->BeginClose(kPolicyViolation, "session expired");
    });
  }

  // A message is read a part at a time, so that one begun and never finished is noticed: it
  // has messageWait from its first part to its end.
  void Read() {
    ws_.async_read_some(in_, kReadChunk, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->End();
      self->unanswered_ = 0;
      if (!self->ws_.is_message_done()) {
        if (!self->partial_) self->ArmMessageDeadline();
        if (!self->HoldPartial()) {
          return self->BeginClose(kTooBig, "too many unfinished messages on the server");
        }
        return self->Read();
      }
      if (self->partial_) {
        self->partial_ = false;
        self->messageTimer_.cancel();
      }
      self->ReleasePartial();
      self->Received();
      self->Read();
    });
  }

  // Counts what the unfinished message holds so far against the instance's budget.
  bool HoldPartial() {
    const std::size_t now = in_.size();
    if (now <= partialHeld_) return true;
    if (!hub_.TakePartial(now - partialHeld_)) return false;
    partialHeld_ = now;
    return true;
  }
  void ReleasePartial() { hub_.GivePartial(std::exchange(partialHeld_, 0)); }

  void ArmMessageDeadline() {
    partial_ = true;
    messageTimer_.expires_after(hub_.Options().messageWait);
    messageTimer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!ec && self && self->partial_) {
        self->hub_.CountRefused(Refusal::kMessageTime);
        self->BeginClose(kPolicyViolation, "message not completed in time");
      }
    });
  }

  // Takes a token of the frame rate; false (and an error frame) when there is none.
  bool TakeToken() {
    const HubOptions& o = hub_.Options();
    auto now = std::chrono::steady_clock::now();
    std::chrono::duration<double> since = now - refilled_;
    refilled_ = now;
    tokens_ = std::min(o.frameBurst, tokens_ + since.count() * o.framesPerSecond);
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return true;
    }
    hub_.CountRefused(Refusal::kFrameRate);
    return false;
  }

  void Received() {
    auto data = in_.data();
    const bool allowed = TakeToken();
    auto parsed =
        !allowed ? std::variant<Request, std::string>(
                       std::string("too many frames: at most " +
                                   Figure(hub_.Options().framesPerSecond) + " a second"))
        : ws_.got_text()
            ? ParseRequest(std::string_view(static_cast<const char*>(data.data()), data.size()))
            : std::variant<Request, std::string>(std::string("binary frames are not accepted"));
    // An idle connection keeps no read buffer.
    in_.clear();
    in_.shrink_to_fit();
    if (auto* message = std::get_if<std::string>(&parsed)) {
      if (message->starts_with("keys must be at most")) hub_.CountRefused(Refusal::kKeyTooLong);
      return Push(Error(*message));
    }
    Request& request = std::get<Request>(parsed);
    // Each key once, in the order sent: what the acknowledgement names.
    std::vector<std::string> keys;
    std::unordered_set<std::string_view> seen;
    for (const std::string& key : request.keys) {
      if (seen.insert(key).second) keys.push_back(key);
    }
    if (request.subscribe) {
      Subscribe(keys);
    } else {
      Unsubscribe(keys);
    }
  }

  static std::string Figure(double n) { return std::to_string(static_cast<std::uint64_t>(n)); }

  void Subscribe(const std::vector<std::string>& keys) {
    std::vector<std::string> added;
    std::size_t bytes = 0;
    for (const std::string& key : keys) {
      if (!keys_.contains(key)) {
        added.push_back(key);
        bytes += key.size() + kKeyOverhead;
      }
    }
    const HubOptions& o = hub_.Options();
    if (added.size() > o.maxKeys - std::min(o.maxKeys, keys_.size())) {
      hub_.CountRefused(Refusal::kKeys);
      return Push(Error("at most " + std::to_string(o.maxKeys) + " keys per connection"));
    }
    if (bytes > o.maxKeyBytes - std::min(o.maxKeyBytes, keyBytes_)) {
      hub_.CountRefused(Refusal::kKeyBytes);
      return Push(
          Error("at most " + std::to_string(o.maxKeyBytes) + " bytes of keys per connection"));
    }
    if (closing_ || !joined_) return;
    if (!added.empty()) {
      auto stored = hub_.Subscribe(shared_from_this(), added, bytes);
      if (!stored) {
        if (stored.error() != Refusal::kTotalKeyBytes) return;
        return Push(Error("the server holds no more keys now; try again later"));
      }
      keys_.insert(stored->begin(), stored->end());
      keyBytes_ += bytes;
    }
    Push(std::make_shared<const std::string>(AcknowledgementFrame(true, keys)));
  }

  void Unsubscribe(const std::vector<std::string>& keys) {
    std::vector<std::string_view> removed;
    std::size_t bytes = 0;
    for (const std::string& key : keys) {
      auto it = keys_.find(key);
      if (it == keys_.end()) continue;
      removed.push_back(*it);
      bytes += it->size() + kKeyOverhead;
      keys_.erase(it);
    }
    if (!removed.empty()) {
      hub_.Unsubscribe(this, removed, bytes);
      keyBytes_ -= bytes;
    }
    if (closing_) return;
    Push(std::make_shared<const std::string>(AcknowledgementFrame(false, keys)));
  }

  static std::shared_ptr<const std::string> Error(std::string_view message) {
    return std::make_shared<const std::string>(ErrorFrame(message));
  }

  // A frame of the connection's own (an answer to the client), on its thread; counted in the
  // queue as offers are.
  void Push(std::shared_ptr<const std::string> frame) {
    if (!open_ || closing_) return;
    bool room = false;
    {
      std::lock_guard lock(inboxMu_);
      room = !overflowed_ && pending_ < hub_.Options().queue;
      if (room) {
        ++pending_;
      } else {
        overflowed_ = true;
      }
    }
    if (!room) {
      hub_.CountDropped(Drop::kSlowConsumer);
      return BeginClose(kTryAgainLater, "too slow");
    }
    out_.push_back(std::move(frame));
    if (!writing_) Write();
  }

  // What other threads offered, now on this one.
  void TakeInbox() {
    std::vector<std::shared_ptr<const std::string>> taken;
    bool overflowed = false;
    {
      std::lock_guard lock(inboxMu_);
      taken.swap(inbox_);
      handedOver_ = false;
      overflowed = overflowed_;
    }
    if (!open_ || closing_) return Discard(taken.size());
    for (auto& frame : taken) out_.push_back(std::move(frame));
    if (!writing_ && !out_.empty()) Write();
    if (overflowed) BeginClose(kTryAgainLater, "too slow");
  }

  // `n` counted frames that will never be written.
  void Discard(std::size_t n) {
    if (n == 0) return;
    std::lock_guard lock(inboxMu_);
    pending_ -= n;
  }

  void Write() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*out_.front()),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      self->writing_ = false;
                      self->out_.pop_front();
                      self->Discard(1);
                      if (ec) return self->End();
                      self->hub_.CountSent();
                      if (!self->out_.empty() && !self->closing_) self->Write();
                    });
  }

  // Pings every interval; a peer that answered none of the last few (no pong, no frame) is
  // gone, and its socket is closed without a closing handshake.
  void ArmPing() {
    timer_.expires_after(hub_.Options().pingInterval);
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closing_) return;
      if (self->unanswered_ >= self->hub_.Options().missedPings) return self->End();
      ++self->unanswered_;
      if (!self->pinging_) {
        self->pinging_ = true;
        self->ws_.async_ping({}, [self](error_code) { self->pinging_ = false; });
      }
      self->ArmPing();
    });
  }

  void BeginClose(std::uint16_t code, std::string_view reason) {
    if (closing_ || ended_) return;
    if (!open_) return End();
    closing_ = true;
    Leave();
    expiry_.cancel();
    messageTimer_.cancel();
    // Only the frame being written goes on; the rest will never be sent.
    const auto unsent = out_.begin() + (writing_ ? 1 : 0);
    const auto discarded = static_cast<std::size_t>(out_.end() - unsent);
    if (code == kTryAgainLater) hub_.CountDropped(Drop::kSlowConsumer, discarded);
    out_.erase(unsent, out_.end());
    Discard(discarded);
    websocket::close_reason why(code);
    why.reason = std::string(reason);
    ws_.async_close(why, [self = shared_from_this()](error_code) { self->End(); });
    // A peer that reads nothing (the frame being written never goes out, nor the close) is
    // cut off.
    timer_.expires_after(2 * hub_.Options().closeWait);
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!ec && self) self->End();
    });
  }

  void Leave() {
    if (!joined_) return;
    joined_ = false;
    std::vector<std::string_view> keys(keys_.begin(), keys_.end());
    // The views point into the hub's index, and are gone with the subscriptions.
    keys_.clear();
    hub_.Leave(this, who_, keys, std::exchange(keyBytes_, 0));
  }

  // Every pending operation completes with an error and lets go of the session.
  void End() {
    if (ended_) return;
    ended_ = true;
    Leave();
    ReleasePartial();
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    timer_.cancel();
    expiry_.cancel();
    messageTimer_.cancel();
  }

  Hub& hub_;
  Hub::Slot slot_;
  websocket::stream<HandshakeFilter> ws_;
  // The connection's event loop, which other threads post to; never changes, unlike ws_.
  const asio::any_io_executor loop_;
  asio::steady_timer timer_;         // pings, then the close's deadline
  asio::steady_timer expiry_;        // the session's expiry
  asio::steady_timer messageTimer_;  // the deadline of a message that arrives in parts
  const Identity who_;
  const std::chrono::steady_clock::time_point expiresAt_;  // the session's expiry
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> out_;
  // The subscribed keys: views of the hub's own copies.
  std::unordered_set<std::string_view> keys_;
  std::size_t keyBytes_ = 0;     // their bytes, as the budgets count them
  std::size_t partialHeld_ = 0;  // of the instance's budget of unfinished messages
  double tokens_;                // of the frame rate
  std::chrono::steady_clock::time_point refilled_;

  // Frames handed over from other threads, and the count of every frame not yet written
  // (these, out_ and the one being written), which EVENTS_QUEUE bounds.
  std::mutex inboxMu_;
  std::vector<std::shared_ptr<const std::string>> inbox_;
  std::size_t pending_ = 0;
  bool handedOver_ = false;  // a TakeInbox is posted and has not run yet
  bool overflowed_ = false;  // the queue was full: closing, nothing more is taken

  unsigned unanswered_ = 0;  // pings sent since the peer was last heard from
  bool open_ = false;        // the handshake is done
  bool joined_ = false;      // in the hub's lists
  bool writing_ = false;
  bool pinging_ = false;
  bool partial_ = false;  // a message has begun and not ended
  bool closing_ = false;
  bool ended_ = false;
};

// Whether any field `name` of the request holds `token` in its list.
bool FieldsHold(const http::Request& request, std::string_view name, std::string_view token) {
  for (const http::Header& h : request.headers) {
    if (http::NameEquals(h.name, name) && http::HasToken(h.value, token)) return true;
  }
  return false;
}

http::Response UpgradeRequired() {
  http::Response r = http::ErrorResponse(426, http::ReasonPhrase(426));
  r.Set("Upgrade", "websocket");
  return r;
}

}  // namespace

http::Response Accept(Hub& hub, const http::Request& request, const Caller& caller) {
  if (request.method != "GET" || request.version != 11 ||
      !FieldsHold(request, "Upgrade", "websocket") ||
      !FieldsHold(request, "Connection", "upgrade")) {
    return UpgradeRequired();
  }
  auto version = request.HeaderValue("Sec-WebSocket-Version");
  if (!version || http::TrimBlanks(*version) != "13") {
    http::Response r = UpgradeRequired();
    r.Set("Sec-WebSocket-Version", "13");
    return r;
  }
  auto host = request.HeaderValue("Host");
  auto key = request.HeaderValue("Sec-WebSocket-Key");
  std::string_view keyText = key ? http::TrimBlanks(*key) : std::string_view();
  auto nonce = util::DecodeBase64(keyText);
  if (!host || !nonce || nonce->size() != 16) {
    return http::ErrorResponse(400, http::ReasonPhrase(400));
  }
  auto slot = hub.Admit(caller.who);
  if (!slot) {
    // One session's or address's own connections: it is the client that asks too much.
    const int status = slot.error() == Refusal::kConnections ? 503 : 429;
    http::Response r = http::ErrorResponse(status, http::ReasonPhrase(status));
    r.Set("Retry-After", "1");
    return r;
  }
  // Only what the handshake needs, in the form the WebSocket layer checks it in; no extension
  // is offered back.
  Handshake handshake;
  handshake.method(bhttp::verb::get);
  handshake.version(11);
  handshake.target(request.target);
  handshake.set(bhttp::field::host, *host);
  handshake.set(bhttp::field::connection, "Upgrade");
  handshake.set(bhttp::field::upgrade, "websocket");
  handshake.set(bhttp::field::sec_websocket_key, keyText);
  handshake.set(bhttp::field::sec_websocket_version, "13");

  http::Response r;
  r.status = 101;
  r.upgrade = [&hub, slot = std::make_shared<Hub::Slot>(std::move(*slot)),
               handshake = std::move(handshake), who = caller.who,
               expiresAt = std::chrono::steady_clock::now() +
                           caller.lifetime](http::Upgraded& upgraded) mutable {
    auto session = std::make_shared<Session>(hub, std::move(*slot), std::move(upgraded.socket),
                                             std::move(who), expiresAt);
    // Started from the event loop, not from the handler's fiber, which ends now.
    asio::post(upgraded.io,
               [session, handshake = std::move(handshake)] { session->Start(handshake); });
  };
  return r;
}

}  // namespace murvale::events
