#pragma once

// What the events channel tells clients, and the texts it travels as: the JSON frames a client
// gets and sends, and the notifications instances exchange through PostgreSQL.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace murvale::events {

// One committed change a client may want to know of. Texts only, as the frames carry them.
struct Event {
  enum class Kind : char {
    kMessage = 'm',        // a message row under the association key `target`
    kFriendRequest = 'f',  // a friend-request row of the user `target` (sender or receiver)
    kConversation = 'c',   // a conversation entry of the user `target`
    // The session whose row id is `target` ended (a logout, a delete, a password change): its
    // connections close. Travels between instances like the others; never a client's frame.
    kSessionEnded = 's',
    // Events of the sending instance's commits were lost on their way to the others (its
    // publishing connection failed, its queue was full): every subscriber reads its pages again.
    kLost = 'r',
  };
  Kind kind = Kind::kMessage;
  std::string target;     // the association key, or the user's id
  std::string id;         // the row's id
  std::string createdAt;  // messages only: the row's created_at as the message JSON writes it

  bool operator==(const Event&) const = default;
};

// The frame a subscriber gets for `event`, in the server's JSON form:
// {"type": "message", "association_key", "id", "created_at"}, {"type": "friend_request", "id"}
// or {"type": "conversation", "id"}.
std::string EventFrame(const Event& event);
// {"type": "error", "message": message}
std::string ErrorFrame(std::string_view message);
// {"type": "resync"}: events may have been missed; read the pages again.
std::string ResyncFrame();
// {"type": "subscribed", "keys": [...]} or {"type": "unsubscribed", "keys": [...]}: the
// request with these keys holds from now on, so a page read after it misses no event.
std::string AcknowledgementFrame(bool subscribe, const std::vector<std::string>& keys);

// The longest association key a subscription may name, in bytes. The server stores keys as
// clients send them and sets no length, but every key a client makes is a UUID (36 bytes) or a
// short encoding of one; a key longer than this names no conversation anyone reads.
inline constexpr std::size_t kMaxKeyBytes = 256;

// What a client's text frame asks for: {"subscribe": [KEY, ...]} or {"unsubscribe": [...]},
// an object of exactly one of those members, whose keys are non-empty strings of at most
// kMaxKeyBytes bytes.
struct Request {
  bool subscribe = true;
  std::vector<std::string> keys;
};
// The request of a text frame, or the error message to answer it with.
std::variant<Request, std::string> ParseRequest(std::string_view frame);

// PostgreSQL refuses a notification payload of 8000 bytes or more.
inline constexpr std::size_t kMaxPayload = 7999;

// Packs events into notification payloads of at most `maxPayload` bytes each, in their order,
// tagged with the sending instance's id; an event that fits no payload on its own is left out
// and counted in `oversized`.
struct Payload {
  std::string text;
  std::size_t events = 0;  // how many it carries
};
std::vector<Payload> PackNotifications(std::string_view instance, const std::vector<Event>& events,
                                       std::size_t& oversized,
                                       std::size_t maxPayload = kMaxPayload);
// How every payload of `instance` begins, so that an instance can pass over its own
// notifications without reading them.
std::string NotificationHead(std::string_view instance);
// A notification's sender and events; nothing when the payload is not one of ours.
struct Notification {
  std::string instance;
  std::vector<Event> events;
};
std::optional<Notification> ReadNotification(std::string_view payload);

}  // namespace murvale::events
