/*
 * Builds the answers that handlers share: a labelled body, a bare status and the 503 refusals.
 * UploadRefused and BusyHashing start from ServiceUnavailable and add how many seconds to wait.
 */
#include "api/responses.h"

#include "http/sniff.h"

namespace murvale::api {

http::Response JsonBody(int status, std::string body) {
  http::Response r;
  r.status = status;
  // Sniffing has to come first, because the next line moves the body away.
  r.Set("Content-Type", std::string(http::SniffContentType(body)));
  r.body = std::move(body);
  return r;
}

http::Response EmptyResponse(int status) {
  http::Response r;
  r.status = status;
  return r;
}

http::Response ServiceUnavailable() { return ErrorResponse(503, "Service Unavailable"); }

http::Response UploadRefused(const Error& error) {
  if (!error.Is(Error::Kind::kNoSpace)) return ErrorResponse(500, "Error");
  http::Response r = ServiceUnavailable();
  r.Set("Retry-After", "60");
  return r;
}

http::Response BusyHashing() {
  http::Response r = ServiceUnavailable();
  r.Set("Retry-After", "1");
  return r;
}

}  // namespace murvale::api
