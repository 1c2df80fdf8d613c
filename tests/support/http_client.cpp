/*
 * A small blocking HTTP/1.1 client for tests, over IPv4 sockets. Receive appends whatever arrives
 * to pending_, and Read runs ParseAnswer over that buffer after each arrival until an answer is
 * complete, then cuts it off and leaves the rest for the next one. Call joins connecting,
 * formatting, sending and reading, and closes a connection that cannot be used again. ReadToEnd,
 * ReadAvailable and Closed work on the same buffer, so raw and parsed reads can follow each other.
 * Failures come back as results and error text, not exceptions.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace murvale::testing {
namespace {

// ASCII only, so comparing header names does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool ContainsFold(std::string_view text, std::string_view word) {
  // The bound is written as a sum because text.size() - word.size() would wrap for a text shorter
  // than the word.
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// Reads errno, so it must come right after the failed call, before Close or anything else can
// change it.
std::string Describe(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The status line and the fields of a header section (without its blank line).
bool ParseHead(std::string_view head, HttpReply& reply) {
  std::size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is the shortest form accepted, 12 characters: the space is at index 8 and the
  // status at 9 to 11. A reason phrase is optional.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') {
    return false;
  }
  int status = 0;
  auto digits = statusLine.substr(9, 3);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  // The number must fill all three characters; "20x" stops at the x and is refused.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  reply.status = status;
  reply.statusLine = std::string(statusLine);
  // Each pass starts after the previous line break. The last field has no break after it, so its
  // search gives npos, the line runs to the end and the loop stops.
  while (lineEnd != std::string_view::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    std::size_t colon = line.find(':');
    // A line without a colon is skipped and does not spoil the answer.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    // Only leading blanks are removed; trailing ones stay in the value.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    reply.headers.push_back(HttpField{std::string(line.substr(0, colon)), std::string(value)});
  }
  return true;
}

// Where the chunks that start `bytes` end: the pieces of data and the length up to the end of
// the trailer; nullopt while incomplete, `bad` when the framing is broken.
struct Chunks {
  // Offsets count from the start of the body, not of the whole answer.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // offset and size
  std::size_t length = 0;
};
// For "4\r\nabcd\r\n0\r\n\r\n" the size line ends at 1, the piece is (3, 4) and `pos` moves to 9.
// The zero chunk moves it to 12, and the empty line there ends the trailer with length 14.
std::optional<Chunks> FrameChunks(std::string_view bytes, bool& bad) {
  Chunks out;
  std::size_t pos = 0;
  while (true) {
    std::size_t lineEnd = bytes.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::string_view sizeText = bytes.substr(pos, lineEnd - pos);
    // Drops a chunk extension: "1a;x=1" leaves "1a", which is 26 bytes.
    sizeText = sizeText.substr(0, sizeText.find(';'));
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    if (ec != std::errc() || sizeText.empty() || end != sizeText.data() + sizeText.size()) {
      bad = true;
      return std::nullopt;
    }
    pos = lineEnd + 2;
    if (size == 0) break;
    // Waits for the data and its closing line break together; `pos` is at most bytes.size() here,
    // so the subtraction cannot wrap.
    if (bytes.size() - pos < size + 2) return std::nullopt;
    if (bytes.substr(pos + size, 2) != "\r\n") {
      bad = true;
      return std::nullopt;
    }
    out.pieces.emplace_back(pos, size);
    pos += size + 2;
  }
  // The trailer: fields up to an empty line.
  while (true) {
    std::size_t lineEnd = bytes.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    bool empty = lineEnd == pos;
    // Trailer fields are stepped over, not added to the reply's headers.
    pos = lineEnd + 2;
    if (empty) break;
  }
  out.length = pos;
  return out;
}

}  // namespace

bool HttpReply::hasHeader(std::string_view name) const { return Get(name).has_value(); }

std::string HttpReply::header(std::string_view name) const { return Get(name).value_or(""); }

std::optional<std::string> HttpReply::Get(std::string_view name) const {
  // The first match wins; further fields of the same name, such as a second Set-Cookie, are found
  // only in `headers`.
  for (const HttpField& f : headers) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return std::nullopt;
}

// Keeps no state between calls: it parses from the first byte each time, and a state neither
// complete nor invalid tells Read to fetch more. `closed` matters only for a body without a
// declared length.
ParsedAnswer ParseAnswer(std::string_view bytes, bool closed, bool headOnly) {
  ParsedAnswer out;
  std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    // What can never become a status line is no answer, however much more arrives.
    constexpr std::string_view kStart = "HTTP/1.";
    // Compares as much as has arrived: "HTT" may still grow into an answer, "HTX" cannot, and no
    // bytes at all is fine.
    if (bytes.substr(0, kStart.size()) != kStart.substr(0, std::min(bytes.size(), kStart.size()))) {
      out.state = AnswerState::kInvalid;
    }
    return out;
  }
  if (!ParseHead(bytes.substr(0, headEnd), out.reply)) {
    out.state = AnswerState::kInvalid;
    return out;
  }
  const std::size_t bodyStart = headEnd + 4;
  std::string_view rest = bytes.substr(bodyStart);
  const int status = out.reply.status;
  // These answers have no body whatever their headers say. A HEAD answer with Content-Length 500
  // would otherwise wait for bytes that never come. A 1xx answer counts as complete by itself, so
  // the final one is left for the next Read.
  if (headOnly || status < 200 || status == 204 || status == 304) {
    out.state = AnswerState::kComplete;
    out.consumed = bodyStart;
    return out;
  }
  // Checked before Content-Length, so chunked framing wins when both are present.
  if (ContainsFold(out.reply.header("Transfer-Encoding"), "chunked")) {
    bool bad = false;
    auto chunks = FrameChunks(rest, bad);
    if (bad) out.state = AnswerState::kInvalid;
    // Leaves for broken framing too, with the state set just above.
    if (!chunks) return out;
    for (auto [offset, size] : chunks->pieces) out.reply.body.append(rest.substr(offset, size));
    out.state = AnswerState::kComplete;
    out.consumed = bodyStart + chunks->length;
    return out;
  }
  if (auto length = out.reply.Get("Content-Length")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // The whole value must be a number, so "12x" is refused and not read as 12.
    if (ec != std::errc() || length->empty() || end != length->data() + length->size()) {
      out.state = AnswerState::kInvalid;
      return out;
    }
    // Bytes beyond `n` are not an error; they stay unconsumed as the start of the next answer.
    if (rest.size() < n) return out;
    out.reply.body = std::string(rest.substr(0, n));
    out.state = AnswerState::kComplete;
    out.consumed = bodyStart + n;
    return out;
  }
  // Framed by the end of the connection.
  if (!closed) return out;
  out.reply.body = std::string(rest);
  out.state = AnswerState::kComplete;
  out.consumed = bytes.size();
  return out;
}

std::string FormatRequest(std::string_view method, std::string_view target, std::string_view host,
                          std::span<const std::string> headers, std::string_view body) {
  std::string out;
  // Only a size hint: 64 allows for the fixed text, and a short guess costs just another
  // allocation.
  std::size_t size = method.size() + target.size() + host.size() + body.size() + 64;
  for (const auto& h : headers) size += h.size() + 2;
  out.reserve(size);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host);
  out.append("\r\n");
  for (const auto& h : headers) out.append(h).append("\r\n");
  // An empty POST or PUT states a length of 0; a GET without a body sends no length at all.
  if (!body.empty() || method == "POST" || method == "PUT") {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  if (options_.hostHeader.empty()) options_.hostHeader = options_.host;
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : HttpClient([&] {
        HttpClientOptions options;
        options.port = port;
        options.timeout = timeout;
        return options;
      }()) {}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Bytes left from this connection must not be taken for the start of an answer on the next one.
  pending_.clear();
}

bool HttpClient::Connect() {
  // An open connection is kept, which lets repeated Calls share it.
  if (fd_ >= 0) return true;
  error_.clear();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = Describe("socket");
    return false;
  }
  auto ms = options_.timeout.count();
  // 2500 ms becomes 2 s and 500000 µs. To the socket a zero value means no timeout.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Set before connecting, because the TCP window scale is settled in the handshake.
  if (options_.receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer,
                 sizeof options_.receiveBuffer);
  }
  if (options_.noDelay) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (!options_.localAddress.empty()) {
    // The port stays 0: only the source address is fixed and the kernel picks the source port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, options_.localAddress.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      error_ = "bind " + options_.localAddress + ": " + std::strerror(errno);
      Close();
      return false;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  // Takes dotted addresses only; there is no name lookup, so "localhost" fails here.
  if (::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) {
    error_ = "connect: not an IPv4 address: " + options_.host;
    Close();
    return false;
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = Describe("connect");
    Close();
    return false;
  }
  return true;
}

bool HttpClient::Send(std::string_view bytes) {
  if (fd_ < 0) {
    sendError_ = "send: not connected";
    return false;
  }
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return where SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      // Kept apart from error_, which the read that follows in Call may overwrite.
      sendError_ = Describe("send");
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

HttpClient::Wait HttpClient::Receive(std::chrono::milliseconds wait) {
  if (fd_ < 0) return Wait::kClosed;
  // A wait of the whole timeout is the socket's own (SO_RCVTIMEO): one call where answers are
  // read back to back; a shorter one polls first.
  int flags = 0;
  if (wait < options_.timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout would make poll wait forever, and the upper bound keeps the cast to int
    // in range.
    auto ms = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 1 << 30);
    if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return Wait::kQuiet;
    flags = MSG_DONTWAIT;
  }
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, flags);
  if (n > 0) {
    pending_.append(buf, static_cast<std::size_t>(n));
    return Wait::kData;
  }
  // A timeout or an interrupted call leaves the connection usable, so it is not reported as
  // closed.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Wait::kQuiet;
  error_ = n == 0 ? "connection closed before the answer ended" : Describe("recv");
  return Wait::kClosed;
}

std::optional<HttpReply> HttpClient::Read(bool headOnly) {
  bool closed = false;
  while (true) {
    ParsedAnswer parsed = ParseAnswer(pending_, closed, headOnly);
    if (parsed.state == AnswerState::kComplete) {
      pending_.erase(0, parsed.consumed);
      return std::move(parsed.reply);
    }
    if (parsed.state == AnswerState::kInvalid) {
      error_ = "not an HTTP/1.1 answer";
      return std::nullopt;
    }
    // The end of the connection gets one more parse with `closed` set, which completes a body that
    // runs to the end. If that was not enough, the error text set by Receive stands.
    if (closed) return std::nullopt;
    switch (Receive(options_.timeout)) {
      case Wait::kData:
        break;
      case Wait::kQuiet:
        error_ = "no answer within the timeout";
        return std::nullopt;
      case Wait::kClosed:
        closed = true;
        break;
    }
  }
}

HttpReply HttpClient::Call(std::string_view method, std::string_view target, std::string_view body,
                           std::span<const std::string> headers) {
  HttpReply failed;
  if (!Connect()) {
    failed.error = error_;
    return failed;
  }
  // A server may answer and close before it has read the whole request (a refused header or
  // body), so an answer is looked for even when the rest could not go out.
  bool sent = Send(FormatRequest(method, target, options_.hostHeader, headers, body));
  auto reply = Read(method == "HEAD");
  if (!reply) {
    // When sending failed, that is the earlier cause and is reported in place of the read error.
    failed.error = sent ? error_ : sendError_;
    Close();
    return failed;
  }
  // After a partly sent request the server could take the next one for its remainder, so the
  // connection is dropped and the next Call opens a new one.
  if (!sent || ContainsFold(reply->header("Connection"), "close")) Close();
  return std::move(*reply);
}

std::string HttpClient::ReadToEnd(std::chrono::milliseconds total) {
  auto start = std::chrono::steady_clock::now();
  while (true) {
    // With a total of 3000 ms and 1200 gone, 1800 are left. The largest duration means no overall
    // limit: reading then goes on until one wait of the client's timeout brings nothing.
    auto left = total == std::chrono::milliseconds::max()
                    ? options_.timeout
                    : total - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start);
    if (left.count() <= 0 || Receive(std::min(left, options_.timeout)) != Wait::kData) break;
  }
  // Hands over everything buffered, including bytes left from earlier reads, and leaves the buffer
  // empty.
  return std::exchange(pending_, std::string());
}

std::optional<std::string> HttpClient::ReadAvailable(std::size_t most) {
  // Buffered bytes go first, to keep the order of the stream.
  std::size_t got = std::min(most, pending_.size());
  std::string out = pending_.substr(0, got);
  pending_.erase(0, got);
  // Sized to the maximum so recv can write straight into it; cut back to `got` at the end.
  out.resize(most);
  while (got < most && fd_ >= 0) {
    ssize_t n = ::recv(fd_, out.data() + got, most - got, MSG_DONTWAIT);
    if (n == 0) {
      // nullopt means the stream has ended with nothing left. An empty string means nothing is
      // there yet, and an end seen after some bytes is reported by the next call.
      if (got == 0) return std::nullopt;
      break;
    }
    if (n < 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

bool HttpClient::Closed() {
  // Unread bytes count as not closed, even if the peer has already gone.
  if (!pending_.empty()) return false;
  // May wait the full timeout. Data that arrives meanwhile is kept in pending_ and makes the
  // answer false.
  return Receive(options_.timeout) == Wait::kClosed;
}

std::unique_ptr<HttpClient> ConnectTo(std::uint16_t port, int receiveBuffer) {
  HttpClientOptions options;
  options.port = port;
  options.receiveBuffer = receiveBuffer;
  auto client = std::make_unique<HttpClient>(options);
  // The client is returned even when this fails; its Send then returns false and its Read gives
  // nullopt.
  client->Connect();
  return client;
}

}  // namespace murvale::testing
