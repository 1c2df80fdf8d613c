#pragma once

// The request parser and its limits: Beast's parser set up as the server uses it, the checks it
// lacks (the number of header fields, a folded framing field, a value too long for it to store)
// and the status each failed read is answered with. A connection feeds it the bytes it reads;
// ParseRequest runs it over bytes in memory.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

namespace murvale::http {

// A request body that goes where the server says as it arrives: appended to `sink`, or dropped
// while there is none. Unlike Beast's string body it never reserves the declared length, which
// would let a client make the server take memory for bytes it never sends.
struct SinkBody {
  struct value_type {
    std::string* sink = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (boost::asio::const_buffer b : boost::beast::buffers_range_ref(buffers)) {
        if (body_.sink != nullptr) body_.sink->append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = boost::beast::http::request_parser<SinkBody>;

// Bytes read from the socket at a time, and the slack a connection buffers beyond the header.
constexpr std::size_t kReadChunk = 64 * 1024;

void ConfigureParser(Parser& parser, std::uint64_t maxBodyBytes, std::uint64_t maxHeaderBytes);

// Beast applies its header limit only to the part of the header that one parsing step has not
// consumed yet, so before each step the parser gets what is left of the budget: that bounds the
// header section as a whole.
void LimitHeaderStep(Parser& parser, std::uint64_t maxHeaderBytes, std::uint64_t consumed);

// Input a connection holds unparsed. Past the header only a chunk line or the trailer can pile
// up there, which the parser itself never bounds.
std::size_t MaxBuffered(std::uint64_t maxHeaderBytes);

// Counts the lines of a header section as its bytes come in, up to the blank line that ends it.
// The parser takes the section only once it is whole and then makes a node of each field, which
// for a field like "a:b" costs many times its bytes: the number of fields is checked first.
class HeaderLines {
 public:
  // Takes the next bytes of the input, which may go on past the end of the section.
  void Scan(std::string_view bytes) {
    for (char c : bytes) {
      if (ended_) return;
      if (c == '\n') {
        if (length_ == 0 && lines_ > 0) {
          ended_ = true;
        } else {
          ++lines_;
        }
        length_ = 0;
      } else if (c != '\r') {
        ++length_;
      }
    }
  }
  // Complete lines after the request line (a folded continuation counts as one more).
  std::size_t Fields() const { return lines_ > 0 ? lines_ - 1 : 0; }

 private:
  std::size_t lines_ = 0;
  std::size_t length_ = 0;  // of the line being read, without CR
  bool ended_ = false;
};

// One parsing step over `input`. Beast stores a field value with a 16-bit length and throws on a
// longer one (request header or trailer): that is reported as an oversized header.
std::size_t PutGuarded(Parser& parser, boost::asio::const_buffer input,
                       boost::system::error_code& ec);

// The status to answer a failed read with; 0 when there is nobody to answer (the peer closed or
// the socket failed or timed out). `input` is the unparsed input, from the request's start.
int StatusForReadError(const boost::system::error_code& ec, std::string_view input);

// Whether a Content-Length or Transfer-Encoding line of the raw header section `header` goes on
// in a continuation line (obs-fold). The parser joins such lines into one value, which a proxy in
// front of us may not do, and the two would then disagree on where the body ends.
bool FoldsFramingField(std::string_view header);

// Checks a parsed header section and copies it into `request`. `foldedFraming`: what
// FoldsFramingField says of the raw section. Returns 0 or the error status.
int FillHeader(const Parser& parser, bool foldedFraming, Request& request);

// What the server's parser makes of `bytes` taken as the start of a connection's input, with
// the same limits and checks as a served connection but no socket; for fuzzing and tests.
struct ParsedRequest {
  // 0 when the bytes hold a complete acceptable request (in `request`) or only a prefix of one;
  // otherwise the status the server would answer with before closing the connection.
  int errorStatus = 0;
  bool complete = false;     // a whole request was read
  std::size_t consumed = 0;  // bytes of `bytes` the request took (when complete)
  Request request;
};
ParsedRequest ParseRequest(std::string_view bytes, std::uint64_t maxBodyBytes,
                           std::uint64_t maxHeaderBytes, std::size_t maxHeaderFields = 4096);

}  // namespace murvale::http
