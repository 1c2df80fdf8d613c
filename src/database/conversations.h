#pragma once

// Conversation headers, their members, and each user's index of conversations. The conventions
// every store shares are in store.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/store.h"

namespace murvale::database {

Result<models::ConversationDetail> GetConversationDetailByID(Conn& conn, std::string_view id);
// Every header whose id is among `ids` (once each), with attachment and members. One text that
// is not a UUID fails the read; an empty list reads nothing.
Result<std::vector<models::ConversationDetail>> GetConversationDetailsByIds(
    Conn& conn, const std::vector<std::string>& ids);
Status CreateConversationDetail(Conn& conn, models::ConversationDetail& detail,
                                Mode mode = Mode::kUpsert);
Status UpdateConversationDetail(Conn& conn, models::ConversationDetail& detail,
                                Mode mode = Mode::kUpsert);
Status CreateConversationDetailUser(Conn& conn, models::ConversationDetailUser& member,
                                    Mode mode = Mode::kUpsert);
Result<std::vector<models::UserConversation>> GetUserConversationsByUserId(Conn& conn,
                                                                           std::string_view id,
                                                                           std::int64_t page);
Status CreateUserConversation(Conn& conn, models::UserConversation& entry,
                              Mode mode = Mode::kUpsert);
Status CreateUserConversations(Conn& conn, std::vector<models::UserConversation>& entries,
                               Mode mode = Mode::kInsertIfAbsent);
// Inserts new entries whole; for an entry whose id exists only `admin` changes.
Status UpdateOrCreateUserConversations(Conn& conn, std::vector<models::UserConversation>& entries,
                                       Mode mode = Mode::kInsertIfAbsent);

}  // namespace murvale::database
