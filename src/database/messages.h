#pragma once

// Message rows and their payloads. The conventions every store shares are in store.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/store.h"

namespace murvale::database {

Status CreateMessageData(Conn& conn, models::MessageData& data, Mode mode = Mode::kUpsert);
Status CreateMessage(Conn& conn, models::Message& message, Mode mode = Mode::kUpsert);
Status CreateMessages(Conn& conn, std::vector<models::Message>& messages,
                      Mode mode = Mode::kUpsert);
// One page of a key's message rows, newest first, each with its payload and the payload's
// attachment, in one round trip.
Result<std::vector<models::Message>> GetMessagesByAssociationKey(Conn& conn, std::string_view key,
                                                                 std::int64_t page);
// The same page as the JSON list of those records, written straight from the result: the text
// models::ToJson writes for them once `show` has set, on each payload's attachment that exists,
// what the client is shown of its stored file. With `unexpiredAt` (MESSAGE_EXPIRY=enforced) the
// rows whose expiry lies before it are left out, as if the sweep had deleted them already.
Result<std::string> GetMessagePageJson(Conn& conn, std::string_view key, std::int64_t page,
                                       void (*show)(models::Attachment&),
                                       const std::optional<util::Time>& unexpiredAt = std::nullopt);

// Inserts the payloads with one multi-row statement (their attachments with another), in list
// order. An empty list is refused.
Status CreateMessageDatas(Conn& conn, std::vector<models::MessageData>& data,
                          Mode mode = Mode::kUpsert);

}  // namespace murvale::database
