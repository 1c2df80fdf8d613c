// Whole requests through the server's parser with small limits: the input is the start of a
// connection's bytes, possibly several pipelined requests. Errors must be one of the statuses
// the server answers with; an accepted request must be consistent (a token method, a path that
// is its decoded raw path, a body of the declared length within the limit), reading only the
// bytes it took must give the same request, and one byte fewer must not complete it.

#include <string>
#include <string_view>

#include "check.h"
#include "http/path.h"
#include "http/request_parser.h"

namespace murvale::fuzz {
namespace {

constexpr std::uint64_t kMaxBody = 512;
constexpr std::uint64_t kMaxHeader = 1024;
constexpr int kMaxPipelined = 8;

bool SameRequest(const http::Request& a, const http::Request& b) {
  if (a.method != b.method || a.target != b.target || a.path != b.path || a.rawPath != b.rawPath ||
      a.rawQuery != b.rawQuery || a.version != b.version || a.body != b.body ||
      a.declaredLength != b.declaredLength || a.headers.size() != b.headers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.headers.size(); ++i) {
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) {
      return false;
    }
  }
  return true;
}

void CheckAccepted(std::string_view bytes, const http::ParsedRequest& p) {
  const http::Request& r = p.request;
  FUZZ_CHECK(p.consumed > 0 && p.consumed <= bytes.size(), bytes);
  FUZZ_CHECK(IsToken(r.method), r.method);
  FUZZ_CHECK(r.version == 10 || r.version == 11, bytes);
  FUZZ_CHECK(!r.target.empty(), bytes);
  auto decoded = http::UnescapePath(r.rawPath);
  FUZZ_CHECK(decoded && *decoded == r.path, r.rawPath);
  FUZZ_CHECK(r.body.size() <= kMaxBody, bytes);
  if (r.declaredLength >= 0) {
    FUZZ_CHECK(r.body.size() == static_cast<std::uint64_t>(r.declaredLength), bytes);
  } else {
    FUZZ_CHECK(r.declaredLength == -1, bytes);
  }
  for (const http::Header& h : r.headers) {
    FUZZ_CHECK(IsToken(h.name), h.name);
    FUZZ_CHECK(h.value.find_first_of("\r\n") == std::string::npos, h.value);
  }

  std::string_view taken = bytes.substr(0, p.consumed);
  http::ParsedRequest again = http::ParseRequest(taken, kMaxBody, kMaxHeader);
  FUZZ_CHECK(again.complete && again.errorStatus == 0 && again.consumed == p.consumed, taken);
  FUZZ_CHECK(SameRequest(again.request, r), taken);

  http::ParsedRequest shorter =
      http::ParseRequest(taken.substr(0, taken.size() - 1), kMaxBody, kMaxHeader);
  FUZZ_CHECK(!shorter.complete, taken);
}

}  // namespace
}  // namespace murvale::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  std::string_view bytes = fuzz::AsText(data, size);
  for (int i = 0; i < fuzz::kMaxPipelined && !bytes.empty(); ++i) {
    http::ParsedRequest p = http::ParseRequest(bytes, fuzz::kMaxBody, fuzz::kMaxHeader);
    switch (p.errorStatus) {
      case 0:
      case 400:
      case 413:
      case 431:
      case 501:
      case 505:
        break;
      default:
        FUZZ_CHECK(false, std::to_string(p.errorStatus));
    }
    if (p.errorStatus != 0 || !p.complete) {
      FUZZ_CHECK(!p.complete, bytes);
      return 0;
    }
    fuzz::CheckAccepted(bytes, p);
    bytes.remove_prefix(p.consumed);
  }
  return 0;
}
