#pragma once

#include "api/app.h"
#include "http/router.h"

namespace murvale::api {

// Registers the whole route table on a new router, in matching order; logs
// "Initializing API routes..." first. `app` must outlive the router.
void InitAPIEndpoints(http::Router& router, App& app);

}  // namespace murvale::api
