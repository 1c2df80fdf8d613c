#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace murvale::util {

// The alphabet of stored file names: safe in any file system and in a URL path.
inline constexpr std::string_view kLetterRunes =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// `n` letters of kLetterRunes, each uniform over the 52 and drawn from the system's
// cryptographic random source (one draw per call in practice). Fails only when that source does.
Result<std::string> RandomString(std::size_t n);

// Maps random bytes to letters with rejection so that no letter is favoured: a byte below 208
// (4 x 52) yields kLetterRunes[byte % 52], a larger one is dropped. Appends at most `wanted`
// letters to `out` and returns how many bytes it used.
std::size_t AppendLetters(std::string_view randomBytes, std::size_t wanted, std::string& out);

}  // namespace murvale::util
