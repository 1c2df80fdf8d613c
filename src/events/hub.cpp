/*
 * Tracks the open connections and hands each event to the subscribers it concerns. Admit counts a
 * connection in against the limits, Join makes it reachable by user and session, Subscribe adds
 * association keys, and Leave and Release undo these. Publish delivers an event here and passes it
 * to the outbox, while Deliver stops at the local subscribers. Admission counts have their own
 * lock, people and the outbox share another, and the keys are split over shards with a lock each;
 * where both are held, the people lock is taken before a shard's.
 */
#include "events/hub.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace murvale::events {

namespace {

constexpr std::string_view kSessionEndedReason = "session ended";

// Removes `s` from the list of `name`, and the list once empty.
void removeFrom(std::unordered_map<
                    std::string, std::unordered_map<Subscriber*, std::weak_ptr<Subscriber>>>& index,
                const std::string& name, Subscriber* s) {
  auto it = index.find(name);
  if (it == index.end()) return;
  it->second.erase(s);
  if (it->second.empty()) index.erase(it);
}

}  // namespace

// The switch has no default, so a compiler can warn when a reason is added without a name; kCount
// gives an empty text. The two functions below follow the same pattern.
std::string_view DropName(Drop reason) {
  switch (reason) {
    case Drop::kSlowConsumer:
      return "slow_consumer";
    case Drop::kPublishQueue:
      return "publish_queue_full";
    case Drop::kPublishFailed:
      return "publish_failed";
    case Drop::kPublishError:
      return "publish_refused";
    case Drop::kOversized:
      return "oversized";
    case Drop::kCount:
      break;
  }
  return "";
}

std::string_view ResyncName(ResyncReason reason) {
  switch (reason) {
    case ResyncReason::kListenerReconnect:
      return "listener_reconnect";
    case ResyncReason::kPublishLost:
      return "publish_lost";
    case ResyncReason::kCount:
      break;
  }
  return "";
}

std::string_view RefusalName(Refusal reason) {
  switch (reason) {
    case Refusal::kKeyTooLong:
      return "key_too_long";
    case Refusal::kKeys:
      return "keys";
    case Refusal::kKeyBytes:
      return "key_bytes";
    case Refusal::kTotalKeyBytes:
      return "total_key_bytes";
    case Refusal::kFrameRate:
      return "frame_rate";
    case Refusal::kConnections:
      return "connections";
    case Refusal::kPerSession:
      return "per_session";
    case Refusal::kPerAddress:
      return "per_address";
    case Refusal::kPartialBytes:
      return "partial_bytes";
    case Refusal::kMessageTime:
      return "message_time";
    case Refusal::kCount:
      break;
  }
  return "";
}

Hub::Hub(HubOptions options) : options_(options) {}

// Subscribe and Unsubscribe compute this same hash and remainder themselves; all three must agree,
// or a message looks for its key in the wrong shard.
Hub::Shard& Hub::ShardOf(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

std::expected<Hub::Slot, Refusal> Hub::Admit(const Identity& who) {
  Refusal refused = Refusal::kConnections;
  {
    // Checking and counting happen under one lock, so two connections cannot both take the last
    // place. The limits are tried in order, total, session, address, and the first one reached is
    // reported.
    std::lock_guard lock(admitMu_);
    auto session = perSession_.find(who.session);
    auto address = perAddress_.find(who.address);
    if (closing_.load() || open_ >= options_.maxConnections) {
      refused = Refusal::kConnections;
    } else if (session != perSession_.end() && session->second >= options_.maxPerSession) {
      refused = Refusal::kPerSession;
    } else if (address != perAddress_.end() && address->second >= options_.maxPerAddress) {
      refused = Refusal::kPerAddress;
    } else {
      ++open_;
      // A copy of `open_` that Snapshot and CloseAll read without taking the admission lock.
      openFigure_.store(open_, std::memory_order_relaxed);
      ++perSession_[who.session];
      ++perAddress_[who.address];
      return Slot(this, who.session, who.address);
    }
  }
  CountRefused(refused);
  return std::unexpected(refused);
}

void Hub::Release(const std::string& session, const std::string& address) {
  std::lock_guard lock(admitMu_);
  --open_;
  openFigure_.store(open_, std::memory_order_relaxed);
  // An entry goes when its count reaches zero, so the maps hold just sessions and addresses with
  // an open connection.
  if (auto it = perSession_.find(session); it != perSession_.end() && --it->second == 0) {
    perSession_.erase(it);
  }
  if (auto it = perAddress_.find(address); it != perAddress_.end() && --it->second == 0) {
    perAddress_.erase(it);
  }
}

// Reserves `n` bytes of the total, or refuses and reserves nothing.
bool Hub::TakePartial(std::size_t n) {
  std::size_t held = partialBytes_.load();
  do {
    // Compares with the room left, which can neither wrap below zero nor overflow as held + n
    // could. With a maximum of 1000 and 900 held the room is 100, so 101 is refused. A failed
    // exchange reloads `held`, and the check runs again.
    if (n > options_.maxPartialBytes - std::min(options_.maxPartialBytes, held)) {
      CountRefused(Refusal::kPartialBytes);
      return false;
    }
  } while (!partialBytes_.compare_exchange_weak(held, held + n));
  return true;
}

// The three indexes change under one lock, so a delivery sees the subscriber in all of them or in
// none. They hold weak pointers and do not keep it alive.
void Hub::Join(const std::shared_ptr<Subscriber>& subscriber, const Identity& who) {
  std::unique_lock lock(peopleMu_);
  all_.emplace(subscriber.get(), subscriber);
  users_[who.user].emplace(subscriber.get(), subscriber);
  sessions_[who.session].emplace(subscriber.get(), subscriber);
}

void Hub::Leave(Subscriber* subscriber, const Identity& who, std::span<const std::string_view> keys,
                std::size_t keyBytes) {
  {
    std::unique_lock lock(peopleMu_);
    // A second call for the same subscriber ends here, so its key bytes are not subtracted twice.
    if (all_.erase(subscriber) == 0) return;
    removeFrom(users_, who.user, subscriber);
    removeFrom(sessions_, who.session, subscriber);
  }
  // No subscription can be added any more (Subscribe looks for the subscriber under the same
  // lock), so the keys can go shard by shard.
  Unsubscribe(subscriber, keys, keyBytes);
}

// Returns views of the stored keys, in the order of `keys`, for the later call of Unsubscribe or
// Leave. `bytes` is reserved first; whoever removes the keys must hand back the same amount.
std::expected<std::vector<std::string_view>, Refusal> Hub::Subscribe(
    const std::shared_ptr<Subscriber>& subscriber, std::span<const std::string> keys,
    std::size_t bytes) {
  std::size_t held = keyBytes_.load();
  do {
    if (bytes > options_.maxTotalKeyBytes - std::min(options_.maxTotalKeyBytes, held)) {
      CountRefused(Refusal::kTotalKeyBytes);
      return std::unexpected(Refusal::kTotalKeyBytes);
    }
  } while (!keyBytes_.compare_exchange_weak(held, held + bytes));

  // Held to the end, so that Leave, which needs this lock exclusively, cannot run between the
  // check and the last key added. Otherwise entries could be left behind for a subscriber already
  // gone.
  std::shared_lock people(peopleMu_);
  if (!all_.contains(subscriber.get())) {
    // The subscriber has left or never joined: the reservation is returned and no key is added.
    keyBytes_.fetch_sub(bytes);
    return std::unexpected(Refusal::kConnections);
  }
  std::vector<std::string_view> stored(keys.size());
  std::vector<std::size_t> shardOf(keys.size());
  std::array<bool, kShards> touched{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    shardOf[i] = std::hash<std::string_view>{}(keys[i]) % kShards;
    touched[shardOf[i]] = true;
  }
  // One shard's lock at a time, each taken once.
  for (std::size_t s = 0; s < kShards; ++s) {
    if (!touched[s]) continue;
    std::unique_lock lock(shards_[s].mu);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (shardOf[i] != s) continue;
      auto [it, added] = shards_[s].keys.try_emplace(keys[i]);
      it->second.emplace(subscriber.get(), subscriber);
      // Views the map's own key, not the caller's string. An unordered_map keeps its nodes in
      // place when it rehashes, and this subscriber's entry keeps the node from being erased.
      stored[i] = it->first;
    }
  }
  return stored;
}

// Groups the keys by shard as Subscribe does, to take each lock once. Keys not found are passed
// over, but `bytes` is subtracted in full, so it has to match what was reserved.
void Hub::Unsubscribe(Subscriber* subscriber, std::span<const std::string_view> keys,
                      std::size_t bytes) {
  std::array<bool, kShards> touched{};
  std::vector<std::size_t> shardOf(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    shardOf[i] = std::hash<std::string_view>{}(keys[i]) % kShards;
    touched[shardOf[i]] = true;
  }
  for (std::size_t s = 0; s < kShards; ++s) {
    if (!touched[s]) continue;
    std::unique_lock lock(shards_[s].mu);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (shardOf[i] != s) continue;
      // The view is the node's own key: it is read before the node may go.
      auto it = shards_[s].keys.find(std::string(keys[i]));
      if (it == shards_[s].keys.end()) continue;
      it->second.erase(subscriber);
      if (it->second.empty()) shards_[s].keys.erase(it);
    }
  }
  keyBytes_.fetch_sub(bytes);
}

// Delivers to local subscribers, in the order of `events`. Each strong pointer taken moves into
// `held`, which the caller destroys after the locks are released: if one turns out to be the last,
// the subscriber's destructor does not run under a lock.
void Hub::Hand(const std::vector<Event>& events, std::vector<std::shared_ptr<Subscriber>>& held) {
  for (const Event& e : events) {
    if (e.kind == Event::Kind::kSessionEnded) {
      std::shared_lock lock(peopleMu_);
      if (shut_) return;
      auto it = sessions_.find(e.target);
      if (it == sessions_.end()) continue;
      for (const auto& [raw, weak] : it->second) {
        if (auto s = weak.lock()) {
          s->Close(kPolicyViolation, kSessionEndedReason);
          sessionsEnded_.fetch_add(1, std::memory_order_relaxed);
          held.push_back(std::move(s));
        }
      }
      continue;
    }
    // Messages are looked up by association key in one shard, the others by user id under the
    // people lock. Deliveries for keys in different shards therefore do not wait for each other.
    const bool message = e.kind == Event::Kind::kMessage;
    Shard* shard = message ? &ShardOf(e.target) : nullptr;
    std::shared_lock lock(message ? shard->mu : peopleMu_);
    if (shut_) return;
    const Index& index = message ? shard->keys : users_;
    auto it = index.find(e.target);
    if (it == index.end()) continue;
    // Built once somebody is found to want it, then shared by all recipients instead of copied for
    // each.
    auto frame = std::make_shared<const std::string>(EventFrame(e));
    for (const auto& [raw, weak] : it->second) {
      if (auto s = weak.lock()) {
        s->Offer(frame);
        held.push_back(std::move(s));
      }
    }
  }
}

void Hub::Publish(const std::vector<Event>& events) {
  if (events.empty()) return;
  std::vector<std::shared_ptr<Subscriber>> held;
  Hand(events, held);
  // Send runs under this lock, so SetOutbox and Shutdown, which take it exclusively, return only
  // when no Send is in progress. The outbox can be destroyed after that.
  std::shared_lock lock(peopleMu_);
  if (!shut_ && outbox_ != nullptr) outbox_->Send(events);
}

// Leaves the outbox out, so events that came from another instance are not sent round again.
void Hub::Deliver(const std::vector<Event>& events) {
  std::vector<std::shared_ptr<Subscriber>> held;
  Hand(events, held);
}

void Hub::Resync(ResyncReason reason) {
  resyncs_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  // Declared before the lock, so it is destroyed after the lock is released, for the reason given
  // at Hand.
  std::vector<std::shared_ptr<Subscriber>> held;
  std::shared_lock lock(peopleMu_);
  if (shut_ || all_.empty()) return;
  auto frame = std::make_shared<const std::string>(ResyncFrame());
  for (const auto& [raw, weak] : all_) {
    if (auto s = weak.lock()) {
      s->Offer(frame);
      held.push_back(std::move(s));
    }
  }
}

// Refuses new connections, asks the joined ones to close and waits up to `wait` for their slots to
// be released. Returns how many are still open, 0 when all ended in time.
std::size_t Hub::CloseAll(std::uint16_t code, std::chrono::milliseconds wait) {
  // Set before the subscribers are walked, so that Admit stops letting in new ones meanwhile.
  closing_.store(true);
  {
    std::vector<std::shared_ptr<Subscriber>> held;
    std::shared_lock lock(peopleMu_);
    if (!shut_) {
      for (const auto& [raw, weak] : all_) {
        if (auto s = weak.lock()) {
          s->Close(code, {});
          held.push_back(std::move(s));
        }
      }
    }
  }
  // The people lock is released by now; Leave needs it exclusively and would otherwise block for
  // the whole wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (openFigure_.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return openFigure_.load();
}

// Ends deliveries for good but closes no connection. CloseAll has to come first, since it skips
// the closing once `shut_` is set. Leave and Unsubscribe still work afterwards.
void Hub::Shutdown() {
  closing_.store(true);
  // Every delivery checks shut_ under one of these locks: once each has been held here, none
  // is under way and none begins.
  {
    std::unique_lock lock(peopleMu_);
    shut_ = true;
    outbox_ = nullptr;
  }
  for (Shard& shard : shards_) std::unique_lock lock(shard.mu);
}

// The hub does not own the outbox. Passing null detaches it, and local delivery goes on.
void Hub::SetOutbox(Outbox* outbox) {
  std::unique_lock lock(peopleMu_);
  outbox_ = outbox;
}

// Locks one shard after another, so under concurrent changes the sum may match no single moment. A
// key lives in one shard and is counted once, however many subscribers it has.
std::size_t Hub::IndexedKeys() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.keys.size();
  }
  return n;
}

// Lists each session with a joined subscriber once, in no particular order.
std::vector<std::string> Hub::Sessions() const {
  std::shared_lock lock(peopleMu_);
  std::vector<std::string> out;
  out.reserve(sessions_.size());
  for (const auto& [session, subscribers] : sessions_) out.push_back(session);
  return out;
}

// Reads each counter on its own, without a lock, so figures taken during traffic need not agree
// with each other.
Figures Hub::Snapshot() const {
  Figures f;
  f.open = openFigure_.load();
  f.sent = sent_.load(std::memory_order_relaxed);
  f.handoffs = handoffs_.load(std::memory_order_relaxed);
  f.keyBytes = keyBytes_.load(std::memory_order_relaxed);
  f.sessionsEnded = sessionsEnded_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < f.dropped.size(); ++i) {
    f.dropped[i] = dropped_[i].load(std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < f.resyncs.size(); ++i) {
    f.resyncs[i] = resyncs_[i].load(std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < f.refused.size(); ++i) {
    f.refused[i] = refused_[i].load(std::memory_order_relaxed);
  }
  f.published = published_.load(std::memory_order_relaxed);
  f.received = received_.load(std::memory_order_relaxed);
  f.reconnects = reconnects_.load(std::memory_order_relaxed);
  return f;
}

}  // namespace murvale::events
