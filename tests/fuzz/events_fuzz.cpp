// The events channel's texts: a client's frame, and the notifications between instances. The
// input is read as a frame and as a notification payload; its lines also make events, which
// packed into payloads of a small limit must each fit it and read back as the same events, in
// order, less those too large for any payload.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.h"
#include "events/event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvale;
  using events::Event;
  std::string_view input = fuzz::AsText(data, size);

  auto request = events::ParseRequest(input);
  if (const auto* r = std::get_if<events::Request>(&request)) {
    for (const std::string& key : r->keys) {
      FUZZ_CHECK(!key.empty() && key.size() <= events::kMaxKeyBytes, input);
    }
    // The acknowledgement of a request is one the server's own parser reads back as the same
    // keys, once its type is put in the request's place.
    std::string ack = events::AcknowledgementFrame(r->subscribe, r->keys);
    const std::string type = r->subscribe ? "\"subscribed\"" : "\"unsubscribed\"";
    std::string asRequest = ack;
    asRequest.replace(asRequest.find("\"type\": " + type + ",\n  \"keys\""),
                      std::string("\"type\": " + type + ",\n  \"keys\"").size(),
                      r->subscribe ? "\"subscribe\"" : "\"unsubscribe\"");
    auto back = events::ParseRequest(asRequest);
    const auto* again = std::get_if<events::Request>(&back);
    FUZZ_CHECK(again != nullptr && again->keys == r->keys, ack);
  } else {
    FUZZ_CHECK(!std::get<std::string>(request).empty(), input);
  }

  // A payload that reads back packs again into payloads that read back to the same events.
  if (auto n = events::ReadNotification(input)) {
    std::size_t oversized = 0;
    std::vector<Event> again;
    for (const auto& p : events::PackNotifications(n->instance, n->events, oversized, 1 << 20)) {
      auto back = events::ReadNotification(p.text);
      FUZZ_CHECK(back && back->instance == n->instance, p.text);
      again.insert(again.end(), back->events.begin(), back->events.end());
    }
    FUZZ_CHECK(oversized == 0 && again == n->events, input);
  }

  // Lines of "target\tid" make events of each kind in turn, those that never reach a client
  // (a session's end, a loss) included.
  std::vector<Event> made;
  std::size_t i = 0;
  for (std::string_view line : fuzz::Split(input, '\n')) {
    auto parts = fuzz::Split(line, '\t', 2);
    Event e;
    constexpr Event::Kind kKinds[] = {Event::Kind::kMessage, Event::Kind::kFriendRequest,
                                      Event::Kind::kConversation, Event::Kind::kSessionEnded,
                                      Event::Kind::kLost};
    e.kind = kKinds[i % std::size(kKinds)];
    e.target = std::string(parts[0]);
    e.id = parts.size() > 1 ? std::string(parts[1]) : std::string();
    if (e.kind == Event::Kind::kMessage) e.createdAt = "2030-01-02T03:04:05Z";
    made.push_back(std::move(e));
    ++i;
  }
  constexpr std::size_t kLimit = 200;
  std::size_t oversized = 0;
  std::vector<Event> back;
  std::size_t carried = 0;
  for (const auto& p : events::PackNotifications("instance", made, oversized, kLimit)) {
    FUZZ_CHECK(p.text.size() <= kLimit, p.text);
    auto n = events::ReadNotification(p.text);
    FUZZ_CHECK(n && n->events.size() == p.events, p.text);
    carried += p.events;
    back.insert(back.end(), n->events.begin(), n->events.end());
  }
  FUZZ_CHECK(carried + oversized == made.size(), input);
  // What came back is what was made, in order, with gaps only for the oversized ones.
  std::size_t at = 0;
  for (const Event& e : back) {
    while (at < made.size() && !(made[at] == e)) ++at;
    FUZZ_CHECK(at < made.size(), e.target);
    ++at;
  }
  return 0;
}
