/*
 * Drives a Hub through recording subscribers and checks its answers, its index of keys and its
 * counters. Each test builds its own hub, so no counts carry over. Where keys are involved, a
 * subscriber joins first, then subscribes with a byte total worked out by the caller, and the same
 * total is handed back when it leaves or unsubscribes. The connection caps are tested apart from
 * this, through admission slots alone.
 */
#include "events/hub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvale::events {
namespace {

// A subscriber that records what the hub hands it.
struct Recorder final : Subscriber {
  std::vector<std::string> frames;
  std::vector<std::pair<std::uint16_t, std::string>> closes;
  void Offer(std::shared_ptr<const std::string> frame) override { frames.push_back(*frame); }
  // The reason is copied because a view may not outlive the call.
  void Close(std::uint16_t code, std::string_view reason) override {
    closes.emplace_back(code, std::string(reason));
  }
};

// Same user, but different session and address, so effects bound to a session can be told from
// effects on the user.
const Identity kAlice{"user-a", "session-1", "192.0.2.1"};
const Identity kAliceElsewhere{"user-a", "session-2", "192.0.2.2"};

TEST(HubTest, ASubscriptionThatComesAfterTheLeaveIsRefusedAndLeavesNothingBehind) {
  Hub hub;
  auto s = std::make_shared<Recorder>();
  hub.Join(s, kAlice);
  // Nothing was subscribed yet, so no keys and zero bytes are given back.
  hub.Leave(s.get(), kAlice, {}, 0);
  // What a subscribe frame read just before the connection ended would do.
  const std::vector<std::string> keys{"k1", "k2"};
  auto stored = hub.Subscribe(s, keys, 2 * (2 + kKeyOverhead));
  ASSERT_FALSE(stored);
  EXPECT_EQ(hub.IndexedKeys(), 0u);
  EXPECT_EQ(hub.Snapshot().keyBytes, 0u);
  // The recorder is still alive here, so a leftover index entry would show up as a frame.
  hub.Publish({{Event::Kind::kMessage, "k1", "id", "t"}});
  EXPECT_TRUE(s->frames.empty());
}

TEST(HubTest, AKeyIsStoredOnceForAllItsSubscribersAndGoesWithTheLast) {
  Hub hub;
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  hub.Join(a, kAlice);
  hub.Join(b, kAliceElsewhere);
  const std::vector<std::string> keys{std::string(kMaxKeyBytes, 'k')};
  const std::size_t bytes = kMaxKeyBytes + kKeyOverhead;
  auto first = hub.Subscribe(a, keys, bytes);
  auto second = hub.Subscribe(b, keys, bytes);
  ASSERT_TRUE(first && second);
  // Both hold a view of the one copy in the index.
  EXPECT_EQ((*first)[0].data(), (*second)[0].data());
  EXPECT_EQ(hub.IndexedKeys(), 1u);
  // The text is stored once, but its bytes are charged to each subscriber.
  EXPECT_EQ(hub.Snapshot().keyBytes, 2 * bytes);

  hub.Publish({{Event::Kind::kMessage, keys[0], "id", "t"}});
  EXPECT_EQ(a->frames.size(), 1u);
  EXPECT_EQ(b->frames.size(), 1u);
  hub.Leave(a.get(), kAlice, *first, bytes);
  EXPECT_EQ(hub.IndexedKeys(), 1u);
  // The views in `second` point into the index's copy, which goes with this call, so they must not
  // be read afterwards.
  hub.Unsubscribe(b.get(), *second, bytes);
  EXPECT_EQ(hub.IndexedKeys(), 0u);
  EXPECT_EQ(hub.Snapshot().keyBytes, 0u);
}

TEST(HubTest, TheInstancesKeyBudgetRefusesASubscriptionWholeAndFreesWithALeave) {
  // Room for three one-character keys: two are held, so two more would make four.
  Hub hub(HubOptions{.maxTotalKeyBytes = 3 * (1 + kKeyOverhead)});
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  hub.Join(a, kAlice);
  hub.Join(b, kAliceElsewhere);
  const std::size_t one = 1 + kKeyOverhead;
  auto held = hub.Subscribe(a, std::vector<std::string>{"a", "b"}, 2 * one);
  ASSERT_TRUE(held);
  auto refused = hub.Subscribe(b, std::vector<std::string>{"c", "d"}, 2 * one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Refusal::kTotalKeyBytes);
  // "c" alone would have fitted; a count of 2 shows that no part was kept.
  EXPECT_EQ(hub.IndexedKeys(), 2u);
  EXPECT_EQ(hub.Snapshot().refused[static_cast<std::size_t>(Refusal::kTotalKeyBytes)], 1u);
  hub.Leave(a.get(), kAlice, *held, 2 * one);
  EXPECT_TRUE(hub.Subscribe(b, std::vector<std::string>{"c", "d"}, 2 * one));
}

TEST(HubTest, ASessionsEndClosesItsConnectionsAloneAndIsNoFrame) {
  Hub hub;
  auto ended = std::make_shared<Recorder>();
  auto same = std::make_shared<Recorder>();
  auto other = std::make_shared<Recorder>();
  hub.Join(ended, kAlice);
  hub.Join(same, kAlice);
  hub.Join(other, kAliceElsewhere);
  hub.Deliver({{Event::Kind::kSessionEnded, kAlice.session, {}, {}}});
  for (Recorder* r : {ended.get(), same.get()}) {
    ASSERT_EQ(r->closes.size(), 1u);
    EXPECT_EQ(r->closes[0].first, 1008);
    EXPECT_EQ(r->closes[0].second, "session ended");
    EXPECT_TRUE(r->frames.empty());
  }
  EXPECT_TRUE(other->closes.empty());
  // Counts connections closed, not events: one event, two closes.
  EXPECT_EQ(hub.Snapshot().sessionsEnded, 2u);
}

TEST(HubTest, ConnectionsAreCappedPerSessionAndPerAddress) {
  // The caps are staggered so that each refusal has one cause: the third kAlice meets 2 of 2 for
  // its session, but only 2 of 3 for its address and 2 of 4 overall.
  Hub hub(HubOptions{.maxConnections = 4, .maxPerSession = 2, .maxPerAddress = 3});
  std::vector<std::unique_ptr<Hub::Slot>> held;
  auto admit = [&](const Identity& who) -> std::optional<Refusal> {
    auto slot = hub.Admit(who);
    if (!slot) return slot.error();
    // A place stays taken while its slot lives, so admitted slots are kept here.
    held.push_back(std::make_unique<Hub::Slot>(std::move(*slot)));
    return std::nullopt;
  };
  const Identity sameAddress{"user-b", "session-3", kAlice.address};
  const Identity elsewhere{"user-c", "session-4", "198.51.100.1"};
  EXPECT_EQ(admit(kAlice), std::nullopt);
  EXPECT_EQ(admit(kAlice), std::nullopt);
  EXPECT_EQ(admit(kAlice), Refusal::kPerSession);
  EXPECT_EQ(admit(sameAddress), std::nullopt);
  EXPECT_EQ(admit(sameAddress), Refusal::kPerAddress);
  EXPECT_EQ(admit(elsewhere), std::nullopt);
  EXPECT_EQ(admit(elsewhere), Refusal::kConnections);
  EXPECT_EQ(hub.Snapshot().open, 4u);
  // A place that frees is free for its session and address again.
  held.erase(held.begin());
  EXPECT_EQ(admit(kAlice), std::nullopt);
}

}  // namespace
}  // namespace murvale::events
