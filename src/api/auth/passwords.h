#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace murvale::api::auth {

// bcrypt in its 60-character "$2a$" form at the given cost, with a 16-byte salt from the
// system's secure source. Only the first 72 bytes of the password count. At most as many hashes
// run at once as there are cores, so a flood of logins queues instead of starving the server.
Result<std::string> HashPassword(std::string_view password, int cost);

// True when the password matches the hash text (any cost); false for a malformed hash.
bool CheckPasswordHash(std::string_view password, std::string_view hash);

}  // namespace murvale::api::auth
