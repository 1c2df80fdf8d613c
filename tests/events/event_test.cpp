/*
 * Checks the text formats of the event code: the JSON frames sent to clients, the subscription
 * requests read from them, and the compact notifications exchanged between instances. Frames are
 * compared byte for byte, so spacing and field order are part of what is fixed. Notifications are
 * packed into payloads of limited size and read back, which must return the same events in the
 * same order.
 */
#include "events/event.h"

#include <gtest/gtest.h>

#include <string>

namespace murvale::events {
namespace {

using Kind = Event::Kind;

TEST(EventFrames, AreTheServersJsonFormWithItsEscapes) {
  EXPECT_EQ(EventFrame({Kind::kMessage, "k<\"", "id-1", "2030-01-02T03:04:05Z"}),
            "{\n  \"type\": \"message\",\n  \"association_key\": \"k\\u003c\\\"\",\n"
            "  \"id\": \"id-1\",\n  \"created_at\": \"2030-01-02T03:04:05Z\"\n}");
  // For the kinds other than messages the key names a user and is left out of the frame, as is the
  // empty time.
  EXPECT_EQ(EventFrame({Kind::kFriendRequest, "user", "id-2", ""}),
            "{\n  \"type\": \"friend_request\",\n  \"id\": \"id-2\"\n}");
  EXPECT_EQ(EventFrame({Kind::kConversation, "user", "id-3", ""}),
            "{\n  \"type\": \"conversation\",\n  \"id\": \"id-3\"\n}");
  EXPECT_EQ(ErrorFrame("not JSON"), "{\n  \"type\": \"error\",\n  \"message\": \"not JSON\"\n}");
  EXPECT_EQ(ResyncFrame(), "{\n  \"type\": \"resync\"\n}");
  EXPECT_EQ(AcknowledgementFrame(true, {"a", "b"}),
            "{\n  \"type\": \"subscribed\",\n  \"keys\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(AcknowledgementFrame(false, {}), "{\n  \"type\": \"unsubscribed\",\n  \"keys\": []\n}");
}

TEST(EventRequests, TakeOneListOfKeysAndNameWhatIsWrongOtherwise) {
  auto ok = std::get<Request>(ParseRequest(R"({"subscribe": ["a", "b\u00e9"]})"));
  EXPECT_TRUE(ok.subscribe);
  EXPECT_EQ(ok.keys, (std::vector<std::string>{"a", "b\xc3\xa9"}));
  // 256 bytes is still accepted; the refused list below has 257.
  EXPECT_EQ(std::get<Request>(ParseRequest(R"({"subscribe": [")" + std::string(256, 'k') + "\"]}"))
                .keys.at(0)
                .size(),
            256u);
  auto off = std::get<Request>(ParseRequest(R"({"unsubscribe": []})"));
  EXPECT_FALSE(off.subscribe);
  EXPECT_TRUE(off.keys.empty());

  // The second text is only the start of the expected message. Names are case-sensitive, so
  // "Subscribe" is as unknown as no field at all.
  const std::pair<std::string, std::string_view> refused[] = {
      {"", "not JSON"},
      {R"({"subscribe": ["a"]} x)", "not JSON"},
      {"7", "not a JSON object"},
      {"{}", "expected"},
      {R"({"subscribe": null})", "expected"},
      {R"({"Subscribe": []})", "expected"},
      {R"({"subscribe": [["a"]]})", "keys must"},
      {R"({"subscribe": [null]})", "keys must"},
      {R"({"subscribe": [")" + std::string(257, 'k') + "\"]}", "keys must be at most 256 bytes"},
      // Measured as stored: 86 bytes that are no UTF-8 become 258 bytes of U+FFFD.
      {R"({"subscribe": [")" + std::string(86, '\xff') + "\"]}", "keys must be at most 256 bytes"},
  };
  for (auto [frame, message] : refused) {
    SCOPED_TRACE(frame);
    auto parsed = ParseRequest(frame);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_TRUE(std::get<std::string>(parsed).starts_with(message))
        << std::get<std::string>(parsed);
  }
}

TEST(Notifications, PackEveryEventWithinTheLimitInOrderAndReadBack) {
  std::vector<Event> events;
  for (int i = 0; i < 500; ++i) {
    events.push_back(i % 3 == 0 ? Event{Kind::kMessage, "key \"" + std::to_string(i) + "\"\n",
                                        "id" + std::to_string(i), "2030-01-02T03:04:05.5+02:00"}
                                : Event{i % 3 == 1 ? Kind::kFriendRequest : Kind::kConversation,
                                        "user" + std::to_string(i), "id" + std::to_string(i), ""});
  }
  // One that fits no payload alone is left out, the others still go.
  events.insert(events.begin() + 7, Event{Kind::kMessage, std::string(kMaxPayload, 'k'), "x", ""});
  // The kinds that travel between instances only.
  events.push_back({Kind::kSessionEnded, "session-row-id", "", ""});
  events.push_back({Kind::kLost, "", "", ""});
  std::size_t oversized = 0;
  auto payloads = PackNotifications("inst-1", events, oversized);
  EXPECT_EQ(oversized, 1u);
  // Later events were appended at the end, so index 7 is still the oversized one.
  events.erase(events.begin() + 7);
  ASSERT_GT(payloads.size(), 1u);
  std::vector<Event> back;
  std::size_t counted = 0;
  for (const Payload& p : payloads) {
    EXPECT_LE(p.text.size(), kMaxPayload);
    // Each payload but the last is full enough that the next event would not have fitted.
    auto n = ReadNotification(p.text);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->instance, "inst-1");
    EXPECT_EQ(n->events.size(), p.events);
    counted += p.events;
    back.insert(back.end(), n->events.begin(), n->events.end());
  }
  EXPECT_EQ(counted, events.size());
  EXPECT_EQ(back, events);
  // Shows that packing fills a payload before starting the next, with less than 200 bytes to
  // spare.
  EXPECT_GT(payloads.front().text.size(), kMaxPayload - 200);
  for (const Payload& p : payloads) EXPECT_TRUE(p.text.starts_with(NotificationHead("inst-1")));
  // The head includes the end of the instance name, so "inst-" does not match "inst-1".
  EXPECT_FALSE(payloads.front().text.starts_with(NotificationHead("inst-")));
}

TEST(Notifications, ThatAreNotOursAreNothing) {
  // The entry's length depends on its kind: "m" with three items and "f" with four are both
  // refused, as are an unknown kind and an id that is a number.
  for (std::string_view payload :
       {"", "hello", "{}", R"({"i":"x"})", R"({"i":1,"e":[]})", R"({"i":"x","e":[["m","k","id"]]})",
        R"({"i":"x","e":[["f","u","id","extra"]]})", R"({"i":"x","e":[["q","u","id"]]})",
        R"({"i":"x","e":[["f","u",3]]})"}) {
    SCOPED_TRACE(payload);
    EXPECT_FALSE(ReadNotification(payload));
  }
  // An empty event list is well formed, unlike the payloads above.
  auto empty = ReadNotification(R"({"i":"x","e":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->events.empty());
}

}  // namespace
}  // namespace murvale::events
