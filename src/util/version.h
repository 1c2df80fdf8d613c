#pragma once

#include <string_view>

namespace murvale::util {

// The version the programs were built from: the project's, then "+" and the checkout's commit
// (`git describe --always --dirty`) when built from one. Taken at each build, not at configure
// time.
std::string_view BuildVersion();

}  // namespace murvale::util
