/*
 * Turns stored rows into events and hands them to the events channel as one batch per call. An
 * event starts with its kind and the key it is addressed to, followed by a row id where there is
 * one to tell. Nothing here checks that the rows were stored, so callers must have committed
 * first.
 */
#include "api/publish.h"

#include <vector>

#include "database/records/timestamp_text.h"

namespace murvale::api {

using events::Event;

void PublishMessages(App& app, std::span<const models::Message> rows) {
  if (app.events == nullptr) return;
  std::vector<Event> out;
  out.reserve(rows.size());
  for (const models::Message& row : rows) {
    // The time as the page of that key will show it.
    out.push_back({Event::Kind::kMessage, row.AssociationKey, row.ID.ToString(),
                   database::AsStored(row.CreatedAt).Rfc3339()});
  }
  app.events->Publish(out);
}

void PublishFriendRequests(App& app, std::span<const models::FriendRequest* const> rows) {
  if (app.events == nullptr) return;
  std::vector<Event> out;
  for (const models::FriendRequest* row : rows) {
    std::string id = row->ID.ToString();
    std::string owner = row->UserID.ToString();
    out.push_back({Event::Kind::kFriendRequest, owner, id, {}});
    // The friend is named by the client's text; one that is no user id reaches nobody.
    auto friendId = util::Uuid::Parse(row->FriendID);
    // A request whose friend is its own owner gives one event, since the first push already
    // addresses that user. So n rows give between n and 2n events.
    if (friendId && *friendId != row->UserID) {
      out.push_back({Event::Kind::kFriendRequest, friendId->ToString(), id, {}});
    }
  }
  app.events->Publish(out);
}

void PublishConversations(App& app, std::span<const models::UserConversation> entries) {
  if (app.events == nullptr) return;
  std::vector<Event> out;
  out.reserve(entries.size());
  for (const models::UserConversation& entry : entries) {
    out.push_back({Event::Kind::kConversation, entry.UserID.ToString(), entry.ID.ToString(), {}});
  }
  app.events->Publish(out);
}

void PublishSessionsEnded(App& app, std::span<const util::Uuid> sessions) {
  // The other functions pass an empty batch on to Publish; this one returns before that when no
  // session ended.
  if (app.events == nullptr || sessions.empty()) return;
  std::vector<Event> out;
  out.reserve(sessions.size());
  for (const util::Uuid& id : sessions) {
    out.push_back({Event::Kind::kSessionEnded, id.ToString(), {}, {}});
  }
  app.events->Publish(out);
}

}  // namespace murvale::api
