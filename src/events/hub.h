#pragma once

// Who listens for which events on this instance, and the delivery of events to them.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/event.h"

namespace murvale::events {

// What one subscribed key costs beyond its text: its entry in the connection's set, its node,
// its list of subscribers and its entry there in the hub's index, with what the allocator adds.
// Counted with the text against the key budgets, so that the budgets bound memory whatever the
// keys' lengths: 1000 keys of 256 bytes on each of 100 connections took 670 KiB of resident
// memory per connection.
inline constexpr std::size_t kKeyOverhead = 400;

struct HubOptions {
  std::size_t maxConnections = 10000;  // EVENTS_MAX_CONNECTIONS
  std::size_t maxPerSession = 8;       // EVENTS_MAX_PER_SESSION, connections of one session
  std::size_t maxPerAddress = 1000;    // EVENTS_MAX_PER_ADDRESS, connections of one client address
  std::size_t maxKeys = 1000;          // EVENTS_MAX_KEYS, association keys per connection
  // EVENTS_MAX_KEY_BYTES: bytes of keys (each its length and kKeyOverhead) per connection.
  std::size_t maxKeyBytes = 1000 * (kMaxKeyBytes + kKeyOverhead);
  // EVENTS_MAX_TOTAL_KEY_BYTES: the same across every connection of the instance.
  std::size_t maxTotalKeyBytes = std::size_t{1} << 30;
  std::size_t queue = 256;  // EVENTS_QUEUE, frames waiting to be written per connection
  // Frames a client may send (subscriptions, unsubscriptions, anything else): this many a
  // second on average, up to `frameBurst` at once; beyond, each is answered with an error.
  double framesPerSecond = 20;
  double frameBurst = 100;
  // A ping goes to each connection this often; one that answered none of the last
  // `missedPings` is closed.
  std::chrono::milliseconds pingInterval{30'000};
  unsigned missedPings = 2;
  // How long a closing connection has for the close handshake before its socket is closed.
  std::chrono::milliseconds closeWait{5'000};
  // How long a client has to complete a message once its first fragment came.
  std::chrono::milliseconds messageWait{10'000};
  // EVENTS_MAX_PARTIAL_BYTES: bytes of messages begun and not yet complete, across every
  // connection; a connection whose part would go beyond is closed with 1009.
  std::size_t maxPartialBytes = std::size_t{1} << 30;
};

// Close codes the channel uses.
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kPolicyViolation = 1008;
inline constexpr std::uint16_t kTooBig = 1009;
inline constexpr std::uint16_t kTryAgainLater = 1013;

// One open events connection as the hub sees it. Both calls come from any thread, under the
// lock of the list it was found in: they only hand the work over to the connection's own
// thread, and never block.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void Offer(std::shared_ptr<const std::string> frame) = 0;
  virtual void Close(std::uint16_t code, std::string_view reason) = 0;
};

// Why an event did not reach a client.
enum class Drop : std::size_t {
  kSlowConsumer,   // offered to a connection whose queue was full (it is closed)
  kPublishQueue,   // the publisher's queue was full
  kPublishFailed,  // the database was unreachable: the notification carrying it was not sent
  kPublishError,   // the database refused the notification (the next ones may go through)
  kOversized,      // too large for any notification
  kCount,
};
std::string_view DropName(Drop reason);

// Why subscribers were told to read their pages again.
enum class ResyncReason : std::size_t {
  kListenerReconnect,  // the listening connection was lost: other instances' events missed
  kPublishLost,        // events of a commit here did not reach the other instances
  kCount,
};
std::string_view ResyncName(ResyncReason reason);

// Why a subscription or connection was refused.
enum class Refusal : std::size_t {
  kKeyTooLong,     // a key over kMaxKeyBytes
  kKeys,           // EVENTS_MAX_KEYS of the connection
  kKeyBytes,       // EVENTS_MAX_KEY_BYTES of the connection
  kTotalKeyBytes,  // EVENTS_MAX_TOTAL_KEY_BYTES of the instance
  kFrameRate,      // frames beyond the connection's rate
  kConnections,    // EVENTS_MAX_CONNECTIONS
  kPerSession,     // EVENTS_MAX_PER_SESSION
  kPerAddress,     // EVENTS_MAX_PER_ADDRESS
  kPartialBytes,   // EVENTS_MAX_PARTIAL_BYTES: the connection was closed with 1009
  kMessageTime,    // a message not completed in time: the connection was closed with 1008
  kCount,
};
std::string_view RefusalName(Refusal reason);

// Where events committed here go to reach the other instances (the relay's publisher). Send
// must not block.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void Send(const std::vector<Event>& events) = 0;
};

// Figures for the operators' metrics.
struct Figures {
  std::uint64_t open = 0;           // events connections
  std::uint64_t sent = 0;           // frames written to clients
  std::uint64_t handoffs = 0;       // hand-overs of offered frames to a connection's thread
  std::uint64_t keyBytes = 0;       // bytes of subscribed keys held now (texts and bookkeeping)
  std::uint64_t sessionsEnded = 0;  // connections closed because their session ended
  std::array<std::uint64_t, static_cast<std::size_t>(Drop::kCount)> dropped{};
  std::array<std::uint64_t, static_cast<std::size_t>(ResyncReason::kCount)> resyncs{};
  std::array<std::uint64_t, static_cast<std::size_t>(Refusal::kCount)> refused{};
  std::uint64_t published = 0;   // notifications sent to PostgreSQL
  std::uint64_t received = 0;    // notifications of other instances taken in
  std::uint64_t reconnects = 0;  // times the listening connection was opened again
};

// Who a connection is: its user, its session (the row id) and its client's address.
struct Identity {
  std::string user;
  std::string session;
  std::string address;
};

// Thread-safe. Subscribers are held weakly: a connection that ends (or is dropped with its
// event loop) leaves by itself.
//
// The key index is split into shards, each behind a lock of its own: a subscription takes the
// locks of its keys' shards one after another, never all at once, so a delivery waits at most
// for the part of one subscription that falls into its key's shard.
class Hub {
 public:
  explicit Hub(HubOptions options = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const HubOptions& Options() const { return options_; }

  // A place among the events connections, held while one is open: one of the instance's, of
  // its session's and of its address's.
  class Slot {
   public:
    Slot(Hub* hub, std::string session, std::string address)
        : hub_(hub), session_(std::move(session)), address_(std::move(address)) {}
    Slot(Slot&& other) noexcept
        : hub_(std::exchange(other.hub_, nullptr)),
          session_(std::move(other.session_)),
          address_(std::move(other.address_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (hub_ != nullptr) hub_->Release(session_, address_);
    }

   private:
    Hub* hub_;
    std::string session_;
    std::string address_;
  };
  // The place for a connection of `who`, or why there is none: kConnections when
  // maxConnections are open or the hub is closing, kPerSession or kPerAddress when that many
  // of the session's or the address's are.
  std::expected<Slot, Refusal> Admit(const Identity& who);

  // A connection of `who` begins to listen, for its user's events, its session's end and the
  // keys it subscribes to; Leave ends all of it and releases its keys' bytes.
  void Join(const std::shared_ptr<Subscriber>& subscriber, const Identity& who);
  void Leave(Subscriber* subscriber, const Identity& who, std::span<const std::string_view> keys,
             std::size_t keyBytes);

  // Adds the subscriber to each key's list, taking `bytes` from the instance's key budget.
  // Returns the stored text of each key, in order: views that stay valid until the subscriber
  // unsubscribes that key or leaves, so a connection need not keep its own copy. Fails with
  // kTotalKeyBytes when the budget has no room (nothing changes then), and with kConnections
  // when the subscriber has left (its subscription would outlive it).
  std::expected<std::vector<std::string_view>, Refusal> Subscribe(
      const std::shared_ptr<Subscriber>& subscriber, std::span<const std::string> keys,
      std::size_t bytes);
  // Removes the subscriber from the lists of `keys` (views Subscribe returned) and gives back
  // `bytes`. The views are invalid afterwards.
  void Unsubscribe(Subscriber* subscriber, std::span<const std::string_view> keys,
                   std::size_t bytes);

  // Events of a commit made here: to this instance's subscribers at once, to the others
  // through the outbox. Never blocks on a client or the database.
  void Publish(const std::vector<Event>& events);
  // Events another instance committed.
  void Deliver(const std::vector<Event>& events);
  // Tells every connection that events may have been missed.
  void Resync(ResyncReason reason);

  // Refuses new connections and closes every open one with `code`; waits up to `wait` for them
  // to be gone and returns how many are still open.
  std::size_t CloseAll(std::uint16_t code, std::chrono::milliseconds wait);
  // No subscriber is handed anything from now on: call before their event loops stop.
  void Shutdown();
  void SetOutbox(Outbox* outbox);

  // Takes `n` bytes of unfinished messages from the instance's budget; false, taking nothing,
  // when there is no room. GivePartial gives them back.
  bool TakePartial(std::size_t n);
  void GivePartial(std::size_t n) { partialBytes_.fetch_sub(n); }

  void CountSent() { sent_.fetch_add(1, std::memory_order_relaxed); }
  void CountHandoff() { handoffs_.fetch_add(1, std::memory_order_relaxed); }
  void CountDropped(Drop reason, std::uint64_t n = 1) {
    dropped_[static_cast<std::size_t>(reason)].fetch_add(n, std::memory_order_relaxed);
  }
  void CountRefused(Refusal reason) {
    refused_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  void CountPublished() { published_.fetch_add(1, std::memory_order_relaxed); }
  void CountReceived() { received_.fetch_add(1, std::memory_order_relaxed); }
  void CountReconnect() { reconnects_.fetch_add(1, std::memory_order_relaxed); }
  Figures Snapshot() const;
  // Keys held in the index now (each counted once, however many subscribe to it).
  std::size_t IndexedKeys() const;
  // The sessions (row ids) that have connections here now.
  std::vector<std::string> Sessions() const;

 private:
  using Subscribers = std::unordered_map<Subscriber*, std::weak_ptr<Subscriber>>;
  using Index = std::unordered_map<std::string, Subscribers>;
  struct Shard {
    mutable std::shared_mutex mu;  // deliveries share it; subscriptions take it whole
    Index keys;
  };
  static constexpr std::size_t kShards = 32;
  Shard& ShardOf(std::string_view key);

  void Release(const std::string& session, const std::string& address);
  // Hands each event's frame to the subscribers it concerns, and closes the connections of
  // ended sessions. The subscribers reached go into `held`, declared before any lock is taken:
  // the last reference to one may be dropped only once the locks are released, since a
  // subscriber that ends leaves the lists.
  void Hand(const std::vector<Event>& events, std::vector<std::shared_ptr<Subscriber>>& held);

  const HubOptions options_;
  std::array<Shard, kShards> shards_;
  // Users', sessions' lists and every subscriber: changed only when a connection opens or ends.
  mutable std::shared_mutex peopleMu_;
  Index users_;
  Index sessions_;
  Subscribers all_;
  // Set under peopleMu_; read under any lock of the hub.
  std::atomic<bool> shut_{false};
  Outbox* outbox_ = nullptr;  // under peopleMu_

  std::mutex admitMu_;
  std::size_t open_ = 0;  // under admitMu_; openFigure_ mirrors it for the metrics
  std::unordered_map<std::string, std::size_t> perSession_;
  std::unordered_map<std::string, std::size_t> perAddress_;
  std::atomic<std::size_t> openFigure_{0};
  std::atomic<bool> closing_{false};

  std::atomic<std::size_t> keyBytes_{0};
  std::atomic<std::size_t> partialBytes_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> handoffs_{0};
  std::atomic<std::uint64_t> sessionsEnded_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Drop::kCount)> dropped_{};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(ResyncReason::kCount)> resyncs_{};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::kCount)> refused_{};
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> reconnects_{0};
};

}  // namespace murvale::events
