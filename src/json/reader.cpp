#include "json/reader.h"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include "json/utf8.h"

namespace murvale::json {
namespace {

boost::json::parse_options options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  // Bad bytes are kept by the parser and replaced by U+FFFD when a string is read.
  opt.allow_invalid_utf8 = true;
  return opt;
}

}  // namespace

Result<boost::json::value> ParseFirstValue(std::string_view body) {
  boost::json::stream_parser parser({}, options());
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return Fail(ec.message());
  return parser.release();
}

Result<boost::json::value> ParseWholeBody(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec, {}, options());
  if (ec) return Fail(ec.message());
  return v;
}

std::string StringText(const boost::json::string& s) {
  std::string_view view(s.data(), s.size());
  if (IsValidUtf8(view)) return std::string(view);
  return SanitizeUtf8(view);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace murvale::json
