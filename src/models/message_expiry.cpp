/*
 * Converts between the enumeration and its texts by position in MessageExpiryValues, so both must
 * keep the same order.
 */
#include "models/message_expiry.h"

#include <cstddef>

namespace murvale::models {

std::string_view String(MessageExpiry value) {
  if (value == MessageExpiry::kUnset) return {};
  // kUnset takes 0, so a value sits one above its index: kOneHour is 3 and reads entry 2.
  return MessageExpiryValues[static_cast<std::size_t>(value) - 1];
}

std::optional<MessageExpiry> ParseMessageExpiry(std::string_view text) {
  for (std::size_t i = 0; i < MessageExpiryValues.size(); ++i) {
    if (MessageExpiryValues[i] == text) return static_cast<MessageExpiry>(i + 1);
  }
  return std::nullopt;
}

Result<MessageExpiry> ScanMessageExpiry(std::string_view text) {
  auto value = ParseMessageExpiry(text);
  if (!value) return Fail("Invalid MessageExpiry value");
  return *value;
}

}  // namespace murvale::models
