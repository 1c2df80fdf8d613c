#pragma once

// The three answer forms of every handler.

#include <string>
#include <string_view>

#include "http/message.h"
#include "http/responses.h"
#include "models/json_form.h"
#include "util/error.h"

namespace murvale::api {

using http::ErrorResponse;

// The document written in one piece, labelled by sniffing its first bytes as browsers would
// (which makes every JSON answer "text/plain; charset=utf-8").
http::Response JsonBody(int status, std::string body);

template <class T>
http::Response JsonResponse(int status, const T& document) {
  return JsonBody(status, models::ToJson(document));
}

// Only a status: a 204 carries neither body nor length, a 200 carries "Content-Length: 0".
http::Response EmptyResponse(int status);

// 503 "Service Unavailable": the database failed to answer (a statement or the pool), where the
// route's own failure answer would tell the client something false about its data.
http::Response ServiceUnavailable();

// The answer to an upload whose file could not be written: ServiceUnavailable with
// "Retry-After" when the storage is full (Error::Kind::kNoSpace), which passes once an operator
// makes room and says nothing false about the client's data; otherwise 500 "Error".
http::Response UploadRefused(const Error& error);

// ServiceUnavailable with "Retry-After: 1": every hashing thread is busy and the queue for them
// is full (MAX_QUEUED_HASHES), so a login or sign-up is refused at once instead of waiting
// behind all of them.
http::Response BusyHashing();

}  // namespace murvale::api
