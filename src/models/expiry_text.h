#pragma once

#include <optional>
#include <string_view>

#include "util/time.h"

namespace murvale::models {

// A message row's expiry as the client sent it, read as a time: YYYY-MM-DDTH:MM:SS or
// YYYY-MM-DDTHH:MM:SS, an optional "." or "," fraction, then "Z" only; read as UTC. Any other
// text is nothing: the row keeps its text and has no expiry.
std::optional<util::Time> ParseExpiryText(std::string_view text);

}  // namespace murvale::models
