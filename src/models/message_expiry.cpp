#include "models/message_expiry.h"

namespace murvale::models {

bool IsMessageExpiryValue(std::string_view text) {
  for (auto v : MessageExpiryValues) {
    if (v == text) return true;
  }
  return false;
}

Result<MessageExpiry> MessageExpiry::Scan(std::string_view text) {
  if (!IsMessageExpiryValue(text)) return Fail("Invalid MessageExpiry value");
  return MessageExpiry{std::string(text)};
}

}  // namespace murvale::models
