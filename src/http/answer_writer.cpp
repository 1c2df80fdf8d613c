#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <variant>

#include "http/answer_head.h"
#include "http/connection_impl.h"
#include "http/request_record.h"
#include "http/responses.h"
#include "task/fibers.h"

namespace murvale::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kFileChunk = 256 * 1024;

}  // namespace

Response Busy() {
  Response r = ErrorResponse(503, ReasonPhrase(503));
  r.Set("Retry-After", "1");
  return r;
}

Connection::Exchange::~Exchange() {
  for (int f : opened) ::close(f);
  if (state != nullptr) state->answerBytes.fetch_sub(reserved);
}

void Connection::SendError(int status) {
  if (state_.options.requestIds && requestId_.empty()) requestId_ = NewRequestId();
  BeginRecord();
  Disarm();
  parser_.reset();
  request_.reset();
  keepAlive_ = false;
  headRequest_ = false;
  Write(ErrorResponse(status, ReasonPhrase(status)), true);
}

void Connection::Write(Response response, bool close) {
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
  if (!state_.ReserveAnswer(held)) return Write(Busy(), close);
  auto exchange = std::make_unique<Exchange>();
  exchange->state = &state_;
  exchange->reserved = held;
  exchange->response = std::move(response);
  Response& r = exchange->response;
  AnswerHead head = WriteAnswerHead(
      r,
      {.sendBody = sendBody,
       .bodyLength = length,
       .close = close || !keepAlive_ || BodyEndsConnection() || state_.draining.load(),
       .version = version_},
      CurrentHttpDate());
  exchange->head = std::move(head.text);
  exchange->close = head.close;

  // Every file is opened before anything is sent, so that one that is gone is not found
  // half-way through the answer.
  if (!OpenFiles(*exchange)) return Close();
  if (r.parts.empty()) exchange->text = r.body;
  exchange_ = std::move(exchange);
  Arm(state_.options.idleTimeout);
  SendBuffered();
}

// Writes the head and a body held in memory. Each write that gets some of it out restarts the
// idle deadline: a peer reading slowly but steadily gets the whole answer however long it
// takes, one that stops reading is cut off after the idle time.
void Connection::SendBuffered() {
  Exchange& ex = *exchange_;
  std::size_t headSent = std::min(ex.sent, ex.head.size());
  std::array<asio::const_buffer, 2> rest{asio::buffer(ex.head) + headSent,
                                         asio::buffer(ex.text) + (ex.sent - headSent)};
  if (asio::buffer_size(rest) == 0) return ex.streamRemaining > 0 ? ReadStream() : NextPart();
  // Write armed the deadline for the first write; an answer sent whole in one (the usual case)
  // costs no more timer work than that.
  if (ex.sent > 0) Arm(state_.options.idleTimeout);
  socket_.async_write_some(rest, [self = shared_from_this()](error_code ec, std::size_t n) {
    if (ec) return self->Close();
    self->exchange_->sent += n;
    self->bytesOut_ += n;
    self->SendBuffered();
  });
}

// Opens the file of each file part that has bytes to send, once a path (a multipart answer
// names one file in every part); false when one cannot be opened or is shorter than its part.
bool Connection::OpenFiles(Exchange& exchange) {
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
void Connection::NextPart() {
  Exchange& ex = *exchange_;
  const std::vector<BodyPart>& parts = ex.response.parts;
  if (ex.nextPart == parts.size()) return Finish();
  std::size_t i = ex.nextPart++;
  Arm(state_.options.idleTimeout);
  if (const auto* text = std::get_if<std::string>(&parts[i])) {
    ex.head.clear();
    ex.text = *text;
    ex.sent = 0;
    return SendBuffered();
  }
  if (const auto* stream = std::get_if<StreamBody>(&parts[i])) {
    ex.stream = stream->source;
    ex.streamOffset = stream->offset;
    ex.streamRemaining = stream->length;
    return ex.streamRemaining > 0 ? ReadStream() : NextPart();
  }
  const FileBody& file = std::get<FileBody>(parts[i]);
  ex.fd = ex.partFds[i];
  ex.fileOffset = file.offset;
  ex.fileRemaining = ex.fd >= 0 ? file.length : 0;
  SendFile();
}

void Connection::SendFile() {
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
      Arm(state_.options.idleTimeout);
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

// Reads the next piece of the streamed part on a fiber of this thread, since its source may
// wait (for the database) where a callback of the loop may not. The fiber counts as a running
// handler, so that a stop waits for it rather than ending the loop under it. Each piece gets
// the request timeout of its own: a slow reader of a large file is bounded by the idle time
// between pieces, not by one deadline for the whole answer.
void Connection::ReadStream() {
  const std::uint64_t most = std::min(exchange_->streamRemaining, kStreamPiece);
  state_.running.Enter();
  auto work = [self = shared_from_this(), most] {
    struct Ended {
      HandlerCount& running;
      ~Ended() { running.Leave(); }
    } ended{self->state_.running};
    Result<std::string> piece = Fail("not read");
    {
      task::RequestDeadlineScope deadline(task::Clock::now() + self->state_.options.requestTimeout);
      Exchange& ex = *self->exchange_;
      piece = ex.stream->Read(ex.streamOffset, most);
    }
    self->SendPiece(std::move(piece), most);
  };
  if (!task::StartFiber(io_, std::move(work))) {
    state_.running.Leave();
    Close();
  }
}

void Connection::SendPiece(Result<std::string> piece, std::uint64_t most) {
  // The peer left, or stopped reading past the idle time, while the piece was read.
  if (closed_) return;
  // An answer whose length is out already cannot be finished otherwise.
  if (!piece || piece->empty() || piece->size() > most) return Close();
  Exchange& ex = *exchange_;
  ex.streamOffset += piece->size();
  ex.streamRemaining -= piece->size();
  ex.piece = std::move(*piece);
  ex.head.clear();
  ex.text = ex.piece;
  ex.sent = 0;
  Arm(state_.options.idleTimeout);
  SendBuffered();
}

void Connection::Finish() {
  bool close = exchange_->close;
  exchange_.reset();
  EndRecord(true);
  // A drain that began while the answer was written ends the connection after it.
  if (close || state_.draining.load()) return Linger();
  if (bodyState_ == BodyState::kPending) return Drain();
  NextRequest();
}

}  // namespace murvale::http
