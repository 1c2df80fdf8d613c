/*
 * Runs one WebSocket connection on the caller's own thread, with no thread behind it. Connect and
 * the sends block, while reads are asynchronous and make progress only when a wait runs the
 * io_context. Once Connect succeeds, one read stays pending and renews itself after each frame,
 * filling a queue that Next takes from and Sync and WaitClosed leave in order. A read error ends
 * that chain for good and marks the connection closed.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace murvale::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kSyncFrame = "sync";
constexpr std::string_view kSyncAnswer = R"("message": "not JSON")";
}  // namespace

struct WsClient::Impl {
  // Declared before the stream, which is built on it and must be destroyed first.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::string> frames;
  bool reading = false;
  bool closed = false;

  void ReadNext() {
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      if (ec) {
        closed = true;
        return;
      }
      frames.push_back(beast::buffers_to_string(buffer.data()));
      // Without this the next frame would be appended to the bytes of this one.
      buffer.consume(buffer.size());
      ReadNext();
    });
  }

  // Runs the loop until `done` or the deadline.
  template <class Done>
  bool RunUntil(std::chrono::milliseconds wait, Done done) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      // Once closed no read is pending, so waiting longer could bring nothing.
      if (now >= deadline || closed) return done();
      // A loop that ran out of work stays stopped, and run_one_for would then return at once.
      io.restart();
      io.run_one_for(deadline - now);
    }
    return true;
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
  beast::error_code ec;
  // Closing the socket cancels the pending read; the poll below runs its handler while the Impl it
  // points to still exists.
  beast::get_lowest_layer(impl_->ws).close(ec);
  impl_->io.restart();
  impl_->io.poll();
}

int WsClient::Connect(std::uint16_t port, const std::string& cookie) {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  std::string value = cookie.starts_with("Cookie: ") ? cookie.substr(8) : cookie;
  impl_->ws.set_option(websocket::stream_base::decorator([value](websocket::request_type& r) {
    if (!value.empty()) r.set(beast::http::field::cookie, value);
  }));
  websocket::response_type answer;
  impl_->ws.handshake(answer, "localhost", "/api/v1/auth/events", ec);
  int status = static_cast<int>(answer.result_int());
  // A 101 whose handshake still failed becomes 0, so 101 always means that reading has begun.
  if (ec) return status == 101 ? 0 : status;
  impl_->ReadNext();
  return status;
}

void WsClient::SendText(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
}

void WsClient::SendBinary(const std::string& bytes) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes), ec);
}

std::optional<std::string> WsClient::Next(std::chrono::milliseconds wait) {
  // Frames queued before a close are still handed out, as the queue is checked first.
  if (!impl_->RunUntil(wait, [this] { return !impl_->frames.empty(); })) return std::nullopt;
  std::string frame = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return frame;
}

bool WsClient::Sync() {
  SendText(std::string(kSyncFrame));
  std::deque<std::string> before;
  for (;;) {
    // Each frame gets a fresh default wait, so Sync as a whole can take longer than one.
    auto frame = Next();
    if (!frame) {
      impl_->frames.insert(impl_->frames.begin(), before.begin(), before.end());
      return false;
    }
    if (frame->find(kSyncAnswer) != std::string::npos) {
      // Earlier frames go back in front: after a, b and the answer, Next returns a, then b.
      impl_->frames.insert(impl_->frames.begin(), before.begin(), before.end());
      return true;
    }
    before.push_back(std::move(*frame));
  }
}

int WsClient::WaitClosed(std::chrono::milliseconds wait) {
  impl_->RunUntil(wait, [this] { return impl_->closed; });
  if (!impl_->closed) return -1;
  return impl_->ws.reason().code;
}

std::string WsClient::CloseReason() const {
  const auto& reason = impl_->ws.reason().reason;
  return std::string(reason.data(), reason.size());
}

}  // namespace murvale::testing
