#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/grammar.h"
#include "util/error.h"

namespace murvale::http {

// One header field as it arrived or as it will be sent. Names compare without regard to case.
struct Header {
  std::string name;
  std::string value;
};

struct Response;
struct Upgraded;  // http/upgrade.h

// Where a request's unread body comes from; the server provides it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends the rest of the body to `body`; see Request::ReadBody. Called again after it
  // returned, it returns the same outcome and reads nothing.
  virtual std::optional<Response> ReadInto(std::string& body) = 0;
};

// A request as handlers see it. A handler gets it with its header only: the body is read when
// the handler asks for it (ReadBody), so that a request answered without it (a redirect, a
// refused session) never makes the server hold its body.
struct Request {
  std::string method;     // exactly as in the request line ("GET", "POST", ...)
  std::string target;     // the request target exactly as in the request line (path and query)
  std::string path;       // the percent-decoded path, without the query
  std::string rawPath;    // the path as sent (not decoded), without the query
  std::string rawQuery;   // the text after "?", not decoded ("" when none)
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // The address of the connection's peer ("192.0.2.7", "2001:db8::1"; an IPv4 peer reaching an
  // IPv6 socket is given in IPv4 form), set by the server; empty when unknown. Behind a proxy it
  // is the proxy's.
  std::string peer;
  // The id that names this request in logs, when the server gives requests ids (see
  // ServerOptions::requestIds); "" otherwise.
  std::string requestId;
  std::vector<Header> headers;
  std::string body;  // empty until ReadBody has read it
  // Where the body comes from, when it was not read with the header; set by the server.
  std::shared_ptr<BodySource> bodySource;
  // The body length the request declared in advance: its Content-Length, 0 without a body, -1
  // when the length was not stated (a chunked body).
  std::int64_t declaredLength = 0;

  // The pattern of the route that answers the request, as it was registered with its groups'
  // prefix ("/api/v1/auth/messages/{key}", "/files/" for a prefix route), filled by the router;
  // empty when no route matches (a redirect, 404 or 405). Metrics and logs name requests by it,
  // never by their path, whose variables (association keys, names) are capabilities.
  std::string_view route;
  // Values of the path template's variables, filled by the router.
  std::vector<std::pair<std::string, std::string>> params;
  // Per-request state that middleware hands to the handler it wraps (a loaded session, say).
  std::any context;

  // The first header of that name, if any.
  std::optional<std::string_view> HeaderValue(std::string_view name) const;
  // The value of a path variable; "" when the route has none of that name.
  std::string_view Param(std::string_view name) const;
  // Reads the whole body into `body`, suspending the calling task (see task/wait.h) while it
  // arrives; call it on the handler's own fiber, not from work handed to another thread. Returns
  // nothing once the body is in (at once when there is none or it was read before); otherwise
  // the answer to give in its place, after which the server closes the connection: 413 for a
  // body (or a chunk line or trailer) beyond the size limits, 431 for a trailer field beyond
  // 65533 bytes, 400 for a malformed chunked body, 408 for a body that arrives too slowly, 503
  // with Retry-After when the server has no room for more bodies now. When the peer went away
  // the answer is never sent.
  std::optional<Response> ReadBody();
};

// A file region to send as (part of) the body, for the static file service. The server opens
// `path` itself when it writes the response, so a handler holds no descriptor, and streams the
// region from the file, so its bytes are never held in memory.
struct FileBody {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Where a StreamBody's bytes come from.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Up to `most` bytes (at least one) of the source from `offset` on; fewer when that is
  // cheaper (a stored chunk ends first). Called on a fiber of the connection's thread, one call
  // at a time, so it may wait (task/wait.h) for a database, say, without holding the thread. An
  // error, or no bytes, ends the connection with the answer unfinished.
  virtual Result<std::string> Read(std::uint64_t offset, std::uint64_t most) = 0;
};

// A region of bytes that live neither in memory nor in a local file (rows of a database): the
// server asks `source` for it a piece at a time, each when the previous one is out, so an
// answer holds at most one piece (kStreamPiece) in memory whatever its length.
struct StreamBody {
  std::shared_ptr<StreamSource> source;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The most a StreamBody is asked for at once, and so what an answer holds of it.
inline constexpr std::uint64_t kStreamPiece = 256 * 1024;

// A piece of a body: text held in memory, a file region, or a streamed region.
using BodyPart = std::variant<std::string, FileBody, StreamBody>;

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When not empty, the body is these pieces one after the other instead of `body`.
  std::vector<BodyPart> parts;
  // Send headers only: HEAD answers, and 204/304 answers, which carry neither body nor length.
  // For a HEAD answer the Content-Length header a handler set is kept.
  bool headersOnly = false;
  // When set, the server writes nothing: once the handler has returned, it gives the
  // connection's socket to this function (see http/upgrade.h), which speaks the protocol the
  // request asked to switch to. `status` names the exchange in the answered-request record.
  std::function<void(Upgraded&)> upgrade;

  // The bytes of the body: of its parts when there are any, else of `body`.
  std::uint64_t BodyLength() const;
  // The bytes of the body the response holds in memory: its text, and one piece of a streamed
  // region (file regions are not held).
  std::uint64_t HeldBytes() const;

  void Set(std::string name, std::string value);  // replaces any header of that name
  void Add(std::string name, std::string value);  // appends (Set-Cookie)
  std::optional<std::string_view> HeaderValue(std::string_view name) const;
};

using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Handler(Handler)>;

// A Handler that reads the request's body (Request::ReadBody) before it calls `handler`, and
// answers with ReadBody's refusal instead when the body cannot be read.
Handler ReadingBody(Handler handler);

}  // namespace murvale::http
