// JSON request bodies: the input is decoded, first-value and whole-body, into every record, every
// list of records and every request shape the handlers read (api/bodies.h). Whatever decodes
// must encode to strict JSON (valid UTF-8, any depth) that decodes again to the same encoding,
// and a body that decodes whole must decode to the same value when only its first value is
// read.

#include <boost/json/parse.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/bodies.h"
#include "check.h"
#include "models/json_form.h"
#include "models/records.h"

namespace murvale::fuzz {
namespace {

// Encodes a decoded value and checks that the text is strict JSON and a fixed point of
// decoding and encoding again.
template <class T>
void CheckEncoding(const T& value) {
  std::string text = models::ToJson(value);
  boost::json::parse_options strict;
  strict.max_depth = static_cast<std::size_t>(-1);
  boost::system::error_code ec;
  boost::json::parse(text, ec, {}, strict);
  FUZZ_CHECK(!ec, text);
  T again{};
  auto status = models::DecodeWholeBody(text, again);
  FUZZ_CHECK(status.has_value(), text);
  FUZZ_CHECK(models::ToJson(again) == text, text);
}

template <class T>
void CheckShape(std::string_view body) {
  T first{};
  T whole{};
  const bool firstOk = models::DecodeFirstValue(body, first).has_value();
  const bool wholeOk = models::DecodeWholeBody(body, whole).has_value();
  if (firstOk) CheckEncoding(first);
  if (wholeOk) {
    FUZZ_CHECK(firstOk, body);
    FUZZ_CHECK(models::ToJson(first) == models::ToJson(whole), body);
  }
}

template <class T>
void CheckShapeAndList(std::string_view body) {
  CheckShape<T>(body);
  CheckShape<std::vector<T>>(body);
}

}  // namespace
}  // namespace murvale::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  std::string_view body = fuzz::AsText(data, size);
  fuzz::CheckShapeAndList<models::User>(body);
  fuzz::CheckShapeAndList<models::Session>(body);
  fuzz::CheckShapeAndList<models::Attachment>(body);
  fuzz::CheckShapeAndList<models::FriendRequest>(body);
  fuzz::CheckShapeAndList<models::ConversationDetail>(body);
  fuzz::CheckShapeAndList<models::ConversationDetailUser>(body);
  fuzz::CheckShapeAndList<models::UserConversation>(body);
  fuzz::CheckShapeAndList<models::MessageData>(body);
  fuzz::CheckShapeAndList<models::Message>(body);
  fuzz::CheckShape<api::auth::credentials>(body);
  fuzz::CheckShape<api::auth::rawChangeMessageExpiry>(body);
  fuzz::CheckShape<api::auth::rawChangePassword>(body);
  fuzz::CheckShape<api::messages::RawCreateConversationData>(body);
  fuzz::CheckShape<api::messages::rawUpdateConversationData>(body);
  fuzz::CheckShapeAndList<api::messages::rawMessageData>(body);
  return 0;
}
