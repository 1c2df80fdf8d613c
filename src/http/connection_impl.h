#pragma once

// The class behind ServeConnection, declared here for the files that hold its phases: the
// connection itself (connection.cpp: accept, header, next request, linger), the handler's run
// (dispatch.cpp: its fiber, the watch on the peer, the hand-over to another protocol), the request
// body (request_body.cpp: reading, growth, rate, drain), the answer (answer_writer.cpp: buffered,
// files, ranges) and the request's record (request_record.cpp). Only those files include it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/connection.h"
#include "http/message.h"
#include "http/request_parser.h"
#include "task/wait.h"

namespace murvale::http {

// The answer to a request the server has no room for just now: too many handlers running, no
// fiber stack to be had, or too many answer bytes held.
Response Busy();

// One client connection. Every member is touched only from the connection's strand, except
// `state_` and `strand_`, which never change.
class Connection final : public std::enable_shared_from_this<Connection>, public Drainable {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket, ServerState& state,
             ConnectionList& list);
  // Runs on the connection's thread: every handler holding it runs there, and the accepting
  // thread gives its reference away (ServeConnection).
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const boost::asio::ip::tcp::socket::executor_type& Strand() const { return strand_; }

  void Start();
  void CloseIfIdle() override;
  void GiveUp() override;

 private:
  using error_code = boost::system::error_code;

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
    // Of the streamed part being sent: its source, what is still to be read, and the piece
    // being written.
    std::shared_ptr<StreamSource> stream;
    std::uint64_t streamOffset = 0;
    std::uint64_t streamRemaining = 0;
    std::string piece;
    bool close = false;
    ServerState* state = nullptr;  // to give back `reserved`
    std::uint64_t reserved = 0;    // answer bytes counted for this exchange

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange();
  };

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
    ~Body() override;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    std::optional<Response> ReadInto(std::string& body) override;

   private:
    std::shared_ptr<Connection> connection_;
    std::uint64_t room_ = 0;
    bool read_ = false;
    std::optional<Response> refusal_;
  };

  // connection.cpp: from the accepted socket through the header to the next request.
  bool AdmitPeer();
  // Sets the connection's one deadline (header, idle, linger): it closes then unless set anew.
  void Arm(Clock::duration timeout);
  void Disarm() { deadline_ = Clock::time_point::max(); }
  Clock::duration DeadlineStride() const;
  void WaitUntil(Clock::time_point at);
  void WaitForRequest(bool idle);
  void ReadHeader();
  void Read();
  void OnHeader();
  void FailRead(const error_code& ec);
  void NextRequest();
  void Linger();
  void Discard();
  void Close();

  // dispatch.cpp: the handler, run on a fiber of the connection's thread.
  class PeerSweep;
  void Dispatch();
  void WatchPeerLater();
  void WatchPeer();
  void StopWatchingPeer();
  void HandOver(Response&& response);

  // request_body.cpp: the body, read for the Handler or dropped after the answer.
  std::optional<Response> ReadBodyOnFiber(std::string& body, std::uint64_t& room);
  bool GrowBody(std::string& body, std::uint64_t& room);
  int BodyRound(std::string& body, std::uint64_t room);
  BodyProgress& StartBody();
  void Drain();
  void ReadBodyBytes();
  void FailBody(const error_code& ec);
  void EndBody(int outcome);
  void ArmBodyTick();
  void BodyTick();
  bool BodyEndsConnection() const;

  // answer_writer.cpp: the answer, its head, text and files.
  void SendError(int status);
  void Write(Response response, bool close);
  void SendBuffered();
  static bool OpenFiles(Exchange& exchange);
  void NextPart();
  void SendFile();
  void ReadStream();
  void SendPiece(Result<std::string> piece, std::uint64_t most);
  void Finish();

  // request_record.cpp: the request as ServerOptions::onAnswered is told of it.
  void BeginRecord();
  void EndRecord(bool complete);

  ServerState& state_;
  ConnectionList& list_;
  boost::asio::io_context& io_;
  const boost::asio::ip::tcp::socket::executor_type strand_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // see Arm; max when there is none
  Clock::time_point armedAt_ = Clock::time_point::max();   // the timer's wait for it, if any
  std::uint64_t timerEpoch_ = 0;  // counts those waits, to spot stale completions
  boost::beast::flat_buffer buffer_;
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
  std::string peer_;        // see Request::peer
  std::string addressKey_;  // counted for its address (AdmitPeer) under this key
  std::unique_ptr<Exchange> exchange_;
  std::unique_ptr<char[]> discard_;
  std::size_t discarded_ = 0;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool foldedFraming_ = false;  // see FoldsFramingField
  bool headRequest_ = false;
  bool closed_ = false;
  bool listed_ = false;                   // in list_
  bool waiting_ = false;                  // for the first byte of a request
  bool handlerRunning_ = false;           // on its fiber, which answers through Write
  task::Context* handlerTask_ = nullptr;  // the running handler's task, for WatchPeer
  bool watchingPeer_ = false;
  bool peerWatchDue_ = false;       // the handler may have its peer watched, and is not yet
  bool sweepListed_ = false;        // in the loop's PeerSweep
  PeerSweep* peerSweep_ = nullptr;  // the loop's, once looked up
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

}  // namespace murvale::http
