#pragma once

#include "api/app.h"
#include "http/message.h"

namespace murvale::api {

// Logs "METHOD TARGET, Content Length: N" before the handler runs (N is -1 for a body whose
// length was not declared).
http::Handler loggingMiddleware(http::Handler next);

// The session gate: 401 "Forbidden" without a valid session, 429 beyond the session's rate
// limit; otherwise hands the loaded session to the handler through the request.
http::Middleware authenticationMiddleware(App& app);

}  // namespace murvale::api
