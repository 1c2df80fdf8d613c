#pragma once

// A WebSocket client of the events channel for the tests: one connection, frames read in the
// background of each wait, so a wait that times out leaves the stream usable.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace murvale::testing {

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens ws://127.0.0.1:port/api/v1/auth/events with `cookie` (a "Cookie: ..." line, or "").
  // Returns the status of the handshake's answer: 101 on success, 0 when none came.
  int Connect(std::uint16_t port, const std::string& cookie);

  void SendText(const std::string& text);
  void SendBinary(const std::string& bytes);
  // The next text frame, waiting up to `wait`; nothing when none came or the connection closed.
  std::optional<std::string> Next(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Sends a frame that the server answers with an error and waits for that answer: once it is
  // back, every frame sent before it has been acted on. Frames that came before the answer are
  // kept for Next. False when the answer did not come.
  bool Sync();
  // Waits up to `wait` for the server to close; the close code it sent (0 for none, -1 when
  // still open).
  int WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // The reason text of the server's close frame, once WaitClosed saw it.
  std::string CloseReason() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murvale::testing
