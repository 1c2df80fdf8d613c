#include "events/socket.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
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

constexpr std::uint16_t kTryAgainLater = 1013;

// One events connection. Every member is touched only on its I/O thread; other threads reach
// it through Offer and Close, which post there. While idle it holds a pending read with an
// empty buffer and a timer: no fiber, no stack.
class Session final : public Subscriber, public std::enable_shared_from_this<Session> {
 public:
  Session(Hub& hub, Hub::Slot slot, tcp::socket socket, std::string user)
      : hub_(hub),
        slot_(std::move(slot)),
        ws_(std::move(socket)),
        loop_(ws_.get_executor()),
        timer_(loop_),
        user_(std::move(user)) {}

  void Start(const Handshake& request) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = hub_.options().closeWait;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.erase(bhttp::field::server); }));
    ws_.read_message_max(kMaxFrame);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) unanswered_ = 0;
    });
    ws_.async_accept(request, [self = shared_from_this()](error_code ec) {
      if (ec) return self->End();
      self->Opened();
    });
  }

  void Offer(std::shared_ptr<const std::string> frame) override {
    asio::post(loop_, [self = shared_from_this(), frame = std::move(frame)] { self->Push(frame); });
  }

  void Close(std::uint16_t code) override {
    asio::post(loop_, [self = shared_from_this(), code] { self->BeginClose(code); });
  }

  ~Session() override { Leave(); }

 private:
  void Opened() {
    open_ = true;
    joined_ = true;
    hub_.Join(shared_from_this(), user_);
    Read();
    ArmPing();
  }

  void Read() {
    ws_.async_read(in_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->End();
      self->unanswered_ = 0;
      self->Received();
      self->Read();
    });
  }

  void Received() {
    auto data = in_.data();
    auto parsed =
        ws_.got_text()
            ? ParseRequest(std::string_view(static_cast<const char*>(data.data()), data.size()))
            : std::variant<Request, std::string>(std::string("binary frames are not accepted"));
    // An idle connection keeps no read buffer.
    in_.clear();
    in_.shrink_to_fit();
    if (auto* message = std::get_if<std::string>(&parsed)) return Push(Error(*message));
    Request& request = std::get<Request>(parsed);
    if (request.subscribe) {
      Subscribe(request.keys);
    } else {
      Unsubscribe(request.keys);
    }
  }

  void Subscribe(const std::vector<std::string>& keys) {
    std::vector<std::string> added;
    std::unordered_set<std::string_view> seen;
    for (const std::string& key : keys) {
      if (!keys_.contains(key) && seen.insert(key).second) added.push_back(key);
    }
    const std::size_t most = hub_.options().maxKeys;
    if (added.size() > most || keys_.size() > most - added.size()) {
      return Push(Error("at most " + std::to_string(most) + " keys per connection"));
    }
    if (closing_ || added.empty()) return;
    for (const std::string& key : added) keys_.insert(key);
    hub_.Subscribe(shared_from_this(), added);
  }

  void Unsubscribe(const std::vector<std::string>& keys) {
    std::vector<std::string> removed;
    for (const std::string& key : keys) {
      if (keys_.erase(key) != 0) removed.push_back(key);
    }
    if (!removed.empty()) hub_.Unsubscribe(this, removed);
  }

  static std::shared_ptr<const std::string> Error(std::string_view message) {
    return std::make_shared<const std::string>(ErrorFrame(message));
  }

  void Push(std::shared_ptr<const std::string> frame) {
    if (!open_ || closing_) return;
    if (out_.size() >= hub_.options().queue) {
      // A client that does not keep up is let go rather than queued for without bound; it
      // reconnects and reads its pages again.
      hub_.CountDropped(Drop::kSlowConsumer, out_.size() - (writing_ ? 1 : 0) + 1);
      return BeginClose(kTryAgainLater);
    }
    out_.push_back(std::move(frame));
    if (!writing_) Write();
  }

  void Write() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*out_.front()),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return self->End();
                      self->out_.pop_front();
                      self->hub_.CountSent();
                      if (!self->out_.empty() && !self->closing_) self->Write();
                    });
  }

  // Pings every interval; a peer that answered none of the last few (no pong, no frame) is
  // gone, and its socket is closed without a closing handshake.
  void ArmPing() {
    timer_.expires_after(hub_.options().pingInterval);
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closing_) return;
      if (self->unanswered_ >= self->hub_.options().missedPings) return self->End();
      ++self->unanswered_;
      if (!self->pinging_) {
        self->pinging_ = true;
        self->ws_.async_ping({}, [self](error_code) { self->pinging_ = false; });
      }
      self->ArmPing();
    });
  }

  void BeginClose(std::uint16_t code) {
    if (closing_ || ended_) return;
    if (!open_) return End();
    closing_ = true;
    Leave();
    // Only the frame being written goes on; the rest will never be sent.
    out_.erase(writing_ ? out_.begin() + 1 : out_.begin(), out_.end());
    ws_.async_close(websocket::close_reason(code),
                    [self = shared_from_this()](error_code) { self->End(); });
    // A peer that reads nothing (the frame being written never goes out, nor the close) is
    // cut off.
    timer_.expires_after(2 * hub_.options().closeWait);
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!ec && self) self->End();
    });
  }

  void Leave() {
    if (!joined_) return;
    joined_ = false;
    hub_.Leave(this, user_, {keys_.begin(), keys_.end()});
  }

  // Every pending operation completes with an error and lets go of the session.
  void End() {
    if (ended_) return;
    ended_ = true;
    Leave();
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    timer_.cancel();
  }

  Hub& hub_;
  Hub::Slot slot_;
  websocket::stream<tcp::socket> ws_;
  // The connection's event loop, which other threads post to; never changes, unlike ws_.
  const asio::any_io_executor loop_;
  asio::steady_timer timer_;
  std::string user_;
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> out_;
  std::unordered_set<std::string> keys_;
  unsigned unanswered_ = 0;  // pings sent since the peer was last heard from
  bool open_ = false;        // the handshake is done
  bool joined_ = false;      // in the hub's lists
  bool writing_ = false;
  bool pinging_ = false;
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

http::Response Accept(Hub& hub, const http::Request& request, std::string user) {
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
  auto slot = hub.Admit();
  if (!slot) {
    http::Response r = http::ErrorResponse(503, http::ReasonPhrase(503));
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
               handshake = std::move(handshake),
               user = std::move(user)](http::Upgraded& upgraded) mutable {
    auto session = std::make_shared<Session>(hub, std::move(*slot), std::move(upgraded.socket),
                                             std::move(user));
    // Started from the event loop, not from the handler's fiber, which ends now.
    asio::post(upgraded.io,
               [session, handshake = std::move(handshake)] { session->Start(handshake); });
  };
  return r;
}

}  // namespace murvale::events
