#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace murvale::util {

// Standard alphabet ("+", "/"), "=" padding, no line breaks.
std::string EncodeBase64(std::string_view bytes);

// Standard alphabet; the last group must be padded to four characters with "="; "\r" and "\n"
// are skipped wherever they appear. Anything else that is not a data character, a missing or
// misplaced "=", or data after the padding fails, with the offset of the offending input byte in
// the error. Bits below the last whole byte of a padded group need not be zero.
Result<std::string> DecodeBase64(std::string_view text);

// What a lenient reader keeps of `text`: the bytes of the complete four-character groups before
// the first fault (all of it when `text` decodes). Never fails.
std::string DecodeBase64Prefix(std::string_view text);

}  // namespace murvale::util
