#include "http/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>

#include "http/grammar.h"
#include "http/path.h"

namespace murvale::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Whether the request line at the start of `input` names an HTTP version other than 1.x, which
// is answered with 505 rather than 400.
bool HasForeignVersion(std::string_view input) {
  std::string_view line = input.substr(0, input.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  std::string_view proto = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return proto.size() == 8 && proto.starts_with("HTTP/") && digit(proto[5]) && proto[6] == '.' &&
         digit(proto[7]) && proto[5] != '1';
}

bool IsSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) {
  return IsSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Splits the request target into the request's path fields; false when it is neither a path
// ("/..."), "*", nor an absolute URL, or when the path has a bad %-escape.
bool SplitTarget(std::string_view target, Request& request) {
  request.target = std::string(target);
  std::string_view pathAndQuery = target;
  if (!target.starts_with('/') && target != "*") {
    std::size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0 || !IsSchemeStart(target.front()) ||
        !std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(sep),
                     IsSchemeChar)) {
      return false;
    }
    std::string_view rest = target.substr(sep + 3);
    std::size_t start = rest.find_first_of("/?");
    pathAndQuery = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  }
  std::size_t q = pathAndQuery.find('?');
  request.rawPath = std::string(pathAndQuery.substr(0, q));
  request.rawQuery =
      q == std::string_view::npos ? std::string() : std::string(pathAndQuery.substr(q + 1));
  std::optional<std::string> path = UnescapePath(request.rawPath);
  if (!path) return false;
  request.path = std::move(*path);
  return true;
}

}  // namespace

void ConfigureParser(Parser& parser, std::uint64_t maxBodyBytes, std::uint64_t maxHeaderBytes) {
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::uint64_t>(maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(maxBodyBytes);
}

void LimitHeaderStep(Parser& parser, std::uint64_t maxHeaderBytes, std::uint64_t consumed) {
  std::uint64_t left = consumed < maxHeaderBytes ? maxHeaderBytes - consumed : 0;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::uint64_t>(left, std::numeric_limits<std::uint32_t>::max())));
}

std::size_t MaxBuffered(std::uint64_t maxHeaderBytes) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(maxHeaderBytes, std::numeric_limits<std::uint32_t>::max()) +
      kReadChunk);
}

std::size_t PutGuarded(Parser& parser, asio::const_buffer input, error_code& ec) {
  try {
    return parser.put(input, ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
    return 0;
  }
}

int StatusForReadError(const error_code& ec, std::string_view input) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) return 413;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::short_read) {
    return 0;
  }
  if (ec == bhttp::error::bad_version && HasForeignVersion(input)) return 505;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
  return 0;
}

bool FoldsFramingField(std::string_view header) {
  bool framing = false;  // the last field line names Content-Length or Transfer-Encoding
  while (!header.empty()) {
    std::size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header section
    if (line.front() == ' ' || line.front() == '\t') {
      if (framing) return true;
    } else {
      std::string_view name = line.substr(0, line.find(':'));
      framing = NameEquals(name, "Content-Length") || NameEquals(name, "Transfer-Encoding");
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return false;
}

int FillHeader(const Parser& parser, bool foldedFraming, Request& request) {
  if (foldedFraming) return 400;
  const auto& message = parser.get();
  unsigned version = message.version();  // the parser accepts only 1.0 and 1.1

  auto codings = message.equal_range(bhttp::field::transfer_encoding);
  if (codings.first != codings.second) {
    // Only plain chunked framing is understood; anything else would leave the body's extent
    // (and so the start of the next request) ambiguous.
    bool onlyChunked = parser.chunked() && std::next(codings.first) == codings.second &&
                       NameEquals(TrimBlanks(codings.first->value()), "chunked");
    if (!onlyChunked) return 501;
  }

  // A request for two hosts is answered for neither: a proxy in front may have routed it by
  // the other one.
  auto hosts = message.equal_range(bhttp::field::host);
  if (hosts.first != hosts.second && std::next(hosts.first) != hosts.second) return 400;

  request.method = std::string(message.method_string());
  if (!SplitTarget(message.target(), request)) return 400;
  request.version = version == 10 ? 10 : 11;
  request.headers.clear();
  for (const auto& field : message) {
    request.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  if (parser.chunked()) {
    request.declaredLength = -1;
  } else if (auto length = parser.content_length()) {
    request.declaredLength = static_cast<std::int64_t>(
        std::min<std::uint64_t>(*length, std::numeric_limits<std::int64_t>::max()));
  } else {
    request.declaredLength = 0;
  }
  return 0;
}

ParsedRequest ParseRequest(std::string_view bytes, std::uint64_t maxBodyBytes,
                           std::uint64_t maxHeaderBytes, std::size_t maxHeaderFields) {
  ParsedRequest out;
  HeaderLines lines;
  lines.Scan(bytes);
  if (lines.Fields() > maxHeaderFields) {
    out.errorStatus = 431;
    return out;
  }
  Parser parser;
  ConfigureParser(parser, maxBodyBytes, maxHeaderBytes);
  parser.eager(true);
  parser.get().body().sink = &out.request.body;
  bool headerChecked = false;
  std::size_t used = 0;
  for (;;) {
    error_code ec;
    if (!parser.is_header_done()) LimitHeaderStep(parser, maxHeaderBytes, used);
    std::size_t n =
        PutGuarded(parser, asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec && ec != bhttp::error::need_more) {
      int status = StatusForReadError(ec, bytes);
      out.errorStatus = status != 0 ? status : 400;
      return out;
    }
    if (!headerChecked && parser.is_header_done()) {
      headerChecked = true;
      if (int status = FillHeader(parser, FoldsFramingField(bytes.substr(0, used)), out.request)) {
        out.errorStatus = status;
        return out;
      }
    }
    if (parser.is_done()) {
      out.complete = true;
      out.consumed = used;
      return out;
    }
    // Beast may take part of the input and still ask for more; it must then be given more bytes
    // than before, never the same ones again (its chunk parser asserts that).
    if (n == 0 || ec == bhttp::error::need_more) {
      // A prefix of a request: more bytes are needed, unless a served connection would already
      // hold more unparsed input than it buffers.
      if (bytes.size() - used >= MaxBuffered(maxHeaderBytes)) out.errorStatus = 413;
      return out;
    }
  }
}

}  // namespace murvale::http
