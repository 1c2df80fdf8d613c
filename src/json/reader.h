#pragma once

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace murvale::json {

// Nesting deeper than this is a decoding error rather than a risk to the stack.
inline constexpr std::size_t kMaxDepth = 10000;

// What decoding one request body may allocate: the parser's tree and the records filled from
// it together take at most kBytesPerBodyByte bytes for each byte of the body, plus kFloor. A
// body beyond that (a long array of tiny values, each of which becomes a large record) is a
// decoding error, found before the memory is taken. Real bodies need a few bytes per byte: a
// list of message rows with the shortest values needs about 6, one with real encrypted values
// about 2.
class DecodeBudget {
 public:
  static constexpr std::size_t kBytesPerBodyByte = 8;
  static constexpr std::size_t kFloor = std::size_t{1} << 20;

  explicit DecodeBudget(std::size_t bodySize)
      : left_(bodySize > (SIZE_MAX - kFloor) / kBytesPerBodyByte
                  ? SIZE_MAX
                  : bodySize * kBytesPerBodyByte + kFloor),
        resource_(*this),
        arena_(4096, boost::json::storage_ptr(&resource_)) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Takes `n` bytes; false, taking nothing, when they are not left.
  bool Take(std::size_t n) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }
  void Give(std::size_t n) { left_ += n; }

  // Memory for parsed values, taken from this budget; beyond it allocation throws
  // std::bad_alloc, which the parse functions turn into an error. Values allocated here must
  // not outlive the budget. They come from blocks that grow as the tree does and are freed all
  // at once with the budget: a tree of millions of tiny values would otherwise leave the heap
  // fragmented, its memory kept by the process long after the request.
  boost::json::storage_ptr Storage() { return boost::json::storage_ptr(&arena_); }
  // Memory for the parser's own stack, which grows and shrinks as it goes; from this budget too.
  boost::json::storage_ptr StackStorage() { return boost::json::storage_ptr(&resource_); }

 private:
  class Resource final : public boost::json::memory_resource {
   public:
    explicit Resource(DecodeBudget& budget) : budget_(budget) {}

   private:
    void* do_allocate(std::size_t n, std::size_t align) override;
    void do_deallocate(void* p, std::size_t n, std::size_t align) override;
    bool do_is_equal(const memory_resource& other) const noexcept override {
      return this == &other;
    }
    DecodeBudget& budget_;
  };

  std::size_t left_;
  Resource resource_;
  boost::json::monotonic_resource arena_;
};

// The error of a body that decodes to more than its budget.
inline constexpr std::string_view kOverBudget = "json: the body decodes to too much memory";

// Parses the first JSON value of `body` and ignores whatever follows it. An empty body or one
// that ends inside the first value is an error. With a budget, the parser's memory is taken
// from it and the value must not outlive it.
Result<boost::json::value> ParseFirstValue(std::string_view body, DecodeBudget* budget = nullptr);
// Parses `body` as exactly one JSON value followed by nothing but white space.
Result<boost::json::value> ParseWholeBody(std::string_view body, DecodeBudget* budget = nullptr);

// A string value's text with invalid UTF-8 replaced by U+FFFD.
std::string StringText(const boost::json::string& s);

// ASCII case-insensitive comparison, for matching object keys to field names.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace murvale::json
