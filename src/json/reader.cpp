#include "json/reader.h"

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <new>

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

boost::json::storage_ptr storageFor(DecodeBudget* budget) {
  return budget == nullptr ? boost::json::storage_ptr() : budget->Storage();
}

boost::json::storage_ptr stackStorageFor(DecodeBudget* budget) {
  return budget == nullptr ? boost::json::storage_ptr() : budget->StackStorage();
}

}  // namespace

void* DecodeBudget::Resource::do_allocate(std::size_t n, std::size_t align) {
  if (!budget_.Take(n)) throw std::bad_alloc();
  // The aligned forms take a slower path in the allocator; the parser's blocks never need them.
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(n);
  return ::operator new(n, std::align_val_t(align));
}

void DecodeBudget::Resource::do_deallocate(void* p, std::size_t n, std::size_t align) {
  // Unsized: the library's growing blocks give back a size other than the one they asked for.
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(p);
  } else {
    ::operator delete(p, std::align_val_t(align));
  }
  budget_.Give(n);
}

Result<boost::json::value> ParseFirstValue(std::string_view body, DecodeBudget* budget) {
  try {
    boost::json::storage_ptr storage = storageFor(budget);
    boost::json::stream_parser parser(stackStorageFor(budget), options());
    parser.reset(storage);
    boost::system::error_code ec;
    parser.write_some(body.data(), body.size(), ec);
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) return Fail(ec.message());
    return parser.release();
  } catch (const std::bad_alloc&) {
    return Fail(std::string(kOverBudget));
  }
}

Result<boost::json::value> ParseWholeBody(std::string_view body, DecodeBudget* budget) {
  try {
    // The parser's own stack, which holds an array's elements until the array ends, counts too.
    boost::json::storage_ptr storage = storageFor(budget);
    // A small stack buffer for the parser's first needs, as the library's own parse() has.
    unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
    boost::json::parser parser(stackStorageFor(budget), options(), temp);
    parser.reset(storage);
    boost::system::error_code ec;
    parser.write(body.data(), body.size(), ec);
    if (ec) return Fail(ec.message());
    return parser.release();
  } catch (const std::bad_alloc&) {
    return Fail(std::string(kOverBudget));
  }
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
