#pragma once

// What handlers tell the events channel once their transaction has committed; nothing is
// published for a write that failed or rolled back. Each call is a no-op when the channel is
// off, and never waits for a client or the database.

#include <span>

#include "api/app.h"
#include "models/records.h"

namespace murvale::api {

// A message event per row, to the subscribers of the row's association key.
void PublishMessages(App& app, std::span<const models::Message> rows);
// A friend-request event per row, to both of its users (the row's owner and the friend).
void PublishFriendRequests(App& app, std::span<const models::FriendRequest* const> rows);
// A conversation event per entry, to the entry's user.
void PublishConversations(App& app, std::span<const models::UserConversation> entries);
// The sessions with these row ids ended: their events connections close with 1008, here and on
// every other instance. Clients get no frame of it but the close.
void PublishSessionsEnded(App& app, std::span<const util::Uuid> sessions);

}  // namespace murvale::api
