#pragma once

// A small HTTP/1.1 client for the tests, the fault runs and the load clients: blocking sockets
// with timeouts, raw bytes or formatted requests, answers framed by Content-Length, chunked or
// the end of the connection, and keep-alive reuse. It needs nothing of the server nor of gtest,
// so the load clients under bench/ link it as well; the parser and the request writer stand on
// their own for clients that drive their sockets themselves.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murvale::testing {

struct HttpField {
  std::string name;
  std::string value;
};

struct HttpReply {
  int status = 0;          // 0: no answer came (see `error`)
  std::string statusLine;  // without its line break
  std::vector<HttpField> headers;
  std::string body;
  std::string error;  // why no answer came

  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name) const;  // "" when absent
  std::optional<std::string> Get(std::string_view name) const;
};

enum class AnswerState { kIncomplete, kComplete, kInvalid };

struct ParsedAnswer {
  AnswerState state = AnswerState::kIncomplete;
  std::size_t consumed = 0;  // bytes of the answer, once complete
  HttpReply reply;           // status and fields as soon as the header section is in
};

// Parses the answer at the front of `bytes`. `closed`: nothing more will arrive, so an answer
// framed by the end of the connection ends with these bytes. `headOnly`: the answer to a HEAD,
// which has no body whatever its fields say (nor have 1xx, 204 and 304 answers).
ParsedAnswer ParseAnswer(std::string_view bytes, bool closed = false, bool headOnly = false);

// The bytes of a request: its line, Host, `headers` (lines without their line break) in order,
// and Content-Length when there is a body or the method is POST or PUT.
std::string FormatRequest(std::string_view method, std::string_view target, std::string_view host,
                          std::span<const std::string> headers = {}, std::string_view body = {});

struct HttpClientOptions {
  std::string host = "127.0.0.1";  // an IPv4 address
  std::uint16_t port = 0;
  std::string hostHeader;  // the Host of formatted requests; `host` when empty
  // Bounds each wait for bytes and each send, so that a broken server fails a run instead of
  // hanging it.
  std::chrono::milliseconds timeout{30000};
  int receiveBuffer = 0;  // SO_RCVBUF in bytes, 0 for the system's
  bool noDelay = false;   // TCP_NODELAY
  // The IPv4 address to connect from ("127.0.0.2", another loopback address, say); "" for the
  // system's choice.
  std::string localAddress;
};

// One connection at a time, opened on first use and again after it ended. Not thread-safe, but
// for one exception: one thread may Send while another reads (Read, Receive, ReadToEnd,
// ReadAvailable, Closed), as a client that streams a body and watches for the answer does.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  explicit HttpClient(std::uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Opens the connection unless it is open; false (see error()) when it cannot be made.
  bool Connect();
  bool connected() const { return fd_ >= 0; }
  void Close();

  // Sends every byte; false (see sendError()) when the connection failed first.
  bool Send(std::string_view bytes);

  // One answer; nullopt (see error()) when the connection ended, timed out or spoke something
  // else before the answer was complete. Bytes after it stay for the next read.
  std::optional<HttpReply> Read(bool headOnly = false);

  // Sends a formatted request on the open connection (or a new one) and reads its answer. An
  // answer that closes the connection closes it here too, and so does a failure, whose reply
  // has status 0 and says why in `error`.
  HttpReply Call(std::string_view method, std::string_view target, std::string_view body = {},
                 std::span<const std::string> headers = {});

  enum class Wait { kData, kQuiet, kClosed };
  // Waits up to `wait` for bytes and keeps them in buffered(): kQuiet when none came, kClosed
  // when the peer ended the connection (or reset it).
  Wait Receive(std::chrono::milliseconds wait);
  // Everything until the peer closes, a wait times out or `total` has passed; buffered bytes
  // first.
  std::string ReadToEnd(std::chrono::milliseconds total = std::chrono::milliseconds::max());
  // What has arrived, up to `most` bytes, without waiting; nullopt once the peer closed and
  // nothing came.
  std::optional<std::string> ReadAvailable(std::size_t most);
  // True when the peer closed the connection (end of stream or reset) with nothing more sent.
  bool Closed();

  const std::string& buffered() const { return pending_; }
  const std::string& error() const { return error_; }  // of Connect and the reads
  const std::string& sendError() const { return sendError_; }

 private:
  HttpClientOptions options_;
  int fd_ = -1;
  std::string pending_;
  std::string error_;
  std::string sendError_;  // apart from error_, since a send may run beside a read
};

// A client of the loopback `port`, connected unless connected() and error() say otherwise.
// `receiveBuffer`: SO_RCVBUF in bytes (0: the system's), which bounds how far the server can write
// ahead of the client's reads.
std::unique_ptr<HttpClient> ConnectTo(std::uint16_t port, int receiveBuffer = 0);

}  // namespace murvale::testing
