#pragma once

#include <memory>
#include <semaphore>
#include <string>

#include "api/rate_limits.h"
#include "app/settings.h"
#include "attachments/store.h"
#include "database/pg/pool.h"
#include "events/hub.h"
#include "http/forwarded.h"

namespace murvale::api {

// What every handler shares: the database pool and the fixed configuration. Built once at
// start-up and read-only afterwards (the pool synchronises itself).
struct App {
  database::Pool& pool;
  // Where uploads are kept, and what /files/ serves.
  attachments::Store& attachments;
  int bcryptCost = 14;
  // What a login for a name that no user has is checked against (security::AbsentUserHash), so it
  // costs the same hash time as a wrong password.
  std::string absentUserHash;
  // Whose forwarding headers are believed (TRUSTED_PROXIES), and when the session cookie is
  // marked Secure (COOKIE_SECURE).
  http::TrustedProxies trustedProxies;
  app::CookieSecure cookieSecure = app::CookieSecure::kAuto;
  // The request limits; none when null.
  std::unique_ptr<RateLimits> limits;
  // SIGNUP=closed: the sign-up route refuses everyone (users are made by other means then).
  bool signupOpen = true;
  // The events channel's subscribers, told of every commit; none (EVENTS=off) when null.
  events::Hub* events = nullptr;
  // REQUEST_LOG=plain: each API request's line on standard error before its handler runs.
  bool requestLog = true;
  // SIGNUP=invite: only a name an operator invited may sign up, once (its invitation is used
  // up in the sign-up's transaction).
  bool signupByInvitation = false;
};

}  // namespace murvale::api
