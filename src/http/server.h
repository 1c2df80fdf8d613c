#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/forwarded.h"
#include "http/message.h"
#include "util/error.h"

namespace murvale::http {

// One request whose answer was written, or given up when the connection failed or the server
// stopped: what metrics and access logs record of it. The views stay valid only during the call.
struct Answered {
  std::string_view method = {};  // as in the request line; "" when the request line was unreadable
  std::string_view route = {};   // Request::route: the route pattern, "" when no route answered
  int status = 0;                // of the answer written or given up
  bool complete = false;         // the whole answer was written
  std::uint64_t bytesIn = 0;     // of the request's header and body, as far as they were read
  std::uint64_t bytesOut = 0;    // of the answer's head and body written
  // From the request's first byte to the end of its answer.
  std::chrono::steady_clock::duration duration{};
  std::string_view peer = {};       // the client: ClientAddress behind trusted proxies
  std::string_view requestId = {};  // Request::requestId; "" unless ServerOptions::requestIds
};

struct ServerOptions {
  std::uint16_t port = 8080;  // 0 picks a free port (see Server::Start)
  unsigned ioThreads = 1;     // threads serving connections and running the Handler
  std::uint64_t maxBodyBytes = 10 << 20;
  std::uint64_t maxHeaderBytes = 1 << 20;  // request line and header fields together
  // The header section must arrive this soon after the connection opened or the first byte of
  // a request came in; otherwise the connection is closed without an answer.
  std::chrono::seconds headerTimeout{60};
  // A connection waiting for its next request, or a peer that stops sending a body or reading
  // an answer, is closed after this long.
  std::chrono::seconds idleTimeout{300};
  // How long a handler may wait on a request's behalf: every wait through the task seam (a
  // statement, a free connection, a hash, blocking work) ends by then with an error of its own,
  // so no request can hang. Stop waits this long, and a little more, for handlers to return.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
  // Connections open at once. At the cap the server stops accepting: new connections wait in
  // the listen queue until some close, so the descriptors left stay free for the database and
  // files.
  std::size_t maxConnections = 10000;
  // Connections one client address (an IPv6 address by its /64) may hold open at once, so that
  // one client cannot take the cap; beyond, a new one is closed at once. Peers in
  // trustedProxies carry many clients and are exempt. 0: no such cap.
  std::size_t maxConnectionsPerAddress = 0;
  // Handlers running or suspended at once (each holds a fiber stack); a request beyond them is
  // answered 503 with Retry-After.
  std::size_t maxInFlight = 10000;
  // Bytes of answers held in memory while they are written, across all connections. An answer
  // of more than 64 KiB that would exceed it is replaced by 503 with Retry-After; smaller ones
  // are counted but always sent. File regions are streamed and do not count.
  std::uint64_t maxAnswerBytesInFlight = std::uint64_t{1} << 30;
  // Where the server reports reaching the connection cap and falling back from it; standard
  // error when empty. Called from any I/O thread.
  std::function<void(std::string_view)> log = {};
  // More fields than this in a request's header section: 431. The parser makes a node of each
  // field, which for tiny fields costs many times the bytes they take on the wire.
  std::size_t maxHeaderFields = 4096;
  // Bytes that the bodies being read may take together, over all connections. A body that finds
  // no room within bodyRoomWait is answered 503 with Retry-After.
  std::uint64_t maxBodiesInFlightBytes = std::uint64_t{1} << 30;
  std::chrono::milliseconds bodyRoomWait{1000};
  // A body arriving slower than minBodyRate bytes a second, averaged over the last
  // bodyRateWindow, is cut with 408 once bodyRateGrace has passed since its reading began.
  // 0 turns the check off.
  std::uint64_t minBodyRate = 1024;
  std::chrono::milliseconds bodyRateGrace{10'000};
  std::chrono::milliseconds bodyRateWindow{30'000};
  // Called on an I/O thread for each body cut for being too slow (a metric's counter, say).
  std::function<void()> onSlowBody = {};
  // Called on the connection's I/O thread once for each request the server read a header for
  // (or answered 4xx for an unreadable one), after its answer was written or given up. It must
  // not block: it runs before the connection goes on.
  std::function<void(const Answered&)> onAnswered = {};
  // Each request gets an id (Request::requestId): its "X-Request-Id" field when that is 1 to 64
  // letters, digits or "-._:", otherwise 32 random hexadecimal digits. Its answer carries it in
  // an "X-Request-Id" field.
  bool requestIds = false;
  // Whose X-Forwarded-For names the client in the answered-request records (onAnswered).
  TrustedProxies trustedProxies = {};
  // Where to listen: empty for every address, IPv6 and IPv4 (IPv4 alone where the system has
  // no IPv6); an IPv4 or IPv6 address ("::1" or "[::1]"); or a host name, whose addresses are
  // all bound, on one port.
  std::string address = {};
  // Sockets already listening, handed over by whoever started the process (systemd's socket
  // activation): accepted on instead of binding `address` and `port`. The server owns them
  // from Start on and closes them as it would its own; their other copies (systemd's) keep the
  // port open, so connections wait in its queue between one process and the next.
  std::vector<int> listenFds = {};
};

// How a drain ended: requests answered meanwhile, and requests still in flight at its deadline.
struct DrainOutcome {
  std::uint64_t finished = 0;
  std::uint64_t cut = 0;
};

// An HTTP/1.1 server (HTTP/1.0 clients are answered too) listening on options.address.
//
// I/O threads accept, read, parse and write without blocking. Each request runs the Handler on
// a fiber of its connection's thread as soon as its header section is in: a Handler waits for
// the database or other threads through task::WaitFd and task::Signal, which suspend the fiber
// and leave the thread to other connections. Plain blocking calls (a file written to disk) hold
// the thread. Keep-alive connections waiting for their next request hold no thread, no fiber and
// no request buffers.
//
// The body is read only when the Handler asks for it (Request::ReadBody); the "100 Continue" a
// client may wait for is sent then. Its memory grows with the bytes that arrive, within
// maxBodiesInFlightBytes for all bodies together, and a body arriving too slowly is cut (see
// minBodyRate). When the Handler answers without reading the body, it is read and dropped after
// the answer, so that the connection can go on; the answer closes the connection instead when
// the client waits for "100 Continue" and so may never send the body.
//
// Requests are answered by the server itself, without calling the handler, when:
//  - the header section exceeds maxHeaderBytes or maxHeaderFields, or one field value (of the
//    header or of a chunked body's trailer) exceeds 65533 bytes, the most the parser can store:
//    431;
//  - the Content-Length exceeds maxBodyBytes (answered before any of the body is read): 413;
//  - the request is malformed, its path has a bad %-escape, or its Content-Length or
//    Transfer-Encoding field goes on in a folded line: 400; a request line naming another
//    major version ("HTTP/2.0"): 505; a transfer coding other than "chunked": 501.
// Those answers close the connection, and so does the answer to an HTTP/1.0 request that came
// with Transfer-Encoding. A handler that throws gets a 500 answer in its place. When
// maxInFlight handlers are running, or no fiber stack can be had, the request is answered 503
// with "Retry-After" instead of running its handler, and so is an answer beyond
// maxAnswerBytesInFlight; the connection stays open.
//
// Answers carry a Date header (unless the handler set one) and are framed by Content-Length:
// none for 1xx, 204 and 304 (any body is dropped); the body's length otherwise, which is
// "Content-Length: 0" for an empty one. When the response is headersOnly, or the request was a
// HEAD, no body is sent and a Content-Length the handler set is kept as it is. The files of
// FileBody parts are opened when the answer is written; if one cannot be, or its region lies
// beyond its end, the connection is closed unanswered.
// Handler headers named Content-Length, Transfer-Encoding or Connection are replaced by the
// server's framing; "Connection: close" from the handler closes the connection after the answer.
//
// Starting a server makes the process ignore SIGPIPE, so a peer that goes away while a file is
// sent cannot end it.
// Answers a request from its header alone on the I/O thread without starting a fiber, or
// returns nothing to let the Handler have it. It must never block (a router answering requests
// that match no route).
using InlineHandler = std::function<std::optional<Response>(const Request&)>;

class Server {
 public:
  Server(ServerOptions options, Handler handler, InlineHandler early = {});
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on options.port, starts the threads and returns the bound port. Errors
  // read like "listen tcp :8080: bind: address already in use" (the address given, if any,
  // before the colon; "lookup" for a host that does not resolve). Call at most once.
  Result<std::uint16_t> Start();
  // Start() unless that was done, then serves until Stop() is called from another thread.
  // Returns an error only when listening fails.
  Status Run();
  // For a graceful shutdown: stops accepting (new connections are refused), closes the
  // connections waiting for their next request, makes every answer from now on end its
  // connection ("Connection: close"; an answer already being written ends it too), and waits
  // up to `timeout` for the requests in flight to be answered; those still in flight then are
  // reported to onAnswered as given up (complete false). Call Stop() afterwards: at once
  // when nothing was cut; when requests were cut their handlers may still run, and Stop would
  // wait for them.
  DrainOutcome Drain(std::chrono::milliseconds timeout);

  // Requests read and not yet answered, and connections open: levels for metrics.
  std::uint64_t RequestsInFlight() const;
  std::uint64_t OpenConnections() const;

  // Stops accepting, waits for running handlers to return, closes every connection and joins
  // all threads. Idempotent: a call while another one stops the server returns when that one
  // has finished. A stopped server cannot be started (again).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// For tests: runs on the I/O thread whenever a request bound for the Handler has just been
// counted as running, before the server looks whether it is stopping, so that a test can begin
// a Stop at that very point. Set it before a server starts and clear it after it stopped.
void SetDispatchHookForTesting(std::function<void()> hook);

}  // namespace murvale::http
