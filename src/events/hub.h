#pragma once

// Who listens for which events on this instance, and the delivery of events to them.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/event.h"

namespace murvale::events {

struct HubOptions {
  std::size_t maxConnections = 10000;  // EVENTS_MAX_CONNECTIONS
  std::size_t maxKeys = 1000;          // EVENTS_MAX_KEYS, association keys per connection
  std::size_t queue = 256;             // EVENTS_QUEUE, frames waiting to be written per connection
  // A ping goes to each connection this often; one that answered none of the last
  // `missedPings` is closed.
  std::chrono::milliseconds pingInterval{30'000};
  unsigned missedPings = 2;
  // How long a closing connection has for the close handshake before its socket is closed.
  std::chrono::milliseconds closeWait{5'000};
};

// One open events connection as the hub sees it. Both calls come from any thread, the first
// under the hub's lock: they only hand the work over to the connection's own thread.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void Offer(std::shared_ptr<const std::string> frame) = 0;
  virtual void Close(std::uint16_t code) = 0;
};

// Why an event did not reach a client.
enum class Drop : std::size_t {
  kSlowConsumer,   // queued for a connection that was closed for falling behind
  kPublishQueue,   // the publisher's queue was full
  kPublishFailed,  // the notification carrying it could not be sent
  kOversized,      // too large for any notification
  kCount,
};
std::string_view DropName(Drop reason);

// Where events committed here go to reach the other instances (the relay's publisher). Send
// must not block.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void Send(const std::vector<Event>& events) = 0;
};

// Figures for the operators' metrics.
struct Figures {
  std::uint64_t open = 0;  // events connections
  std::uint64_t sent = 0;  // frames written to clients
  std::array<std::uint64_t, static_cast<std::size_t>(Drop::kCount)> dropped{};
  std::uint64_t published = 0;   // notifications sent to PostgreSQL
  std::uint64_t received = 0;    // notifications of other instances taken in
  std::uint64_t reconnects = 0;  // times the listening connection was opened again
};

// Thread-safe. Subscribers are held weakly: a connection that ends (or is dropped with its
// event loop) leaves by itself.
class Hub {
 public:
  explicit Hub(HubOptions options = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const HubOptions& options() const { return options_; }

  // A place among the events connections, held while one is open.
  class Slot {
   public:
    explicit Slot(Hub* hub) : hub_(hub) {}
    Slot(Slot&& other) noexcept : hub_(std::exchange(other.hub_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (hub_ != nullptr) hub_->open_.fetch_sub(1);
    }

   private:
    Hub* hub_;
  };
  // Nothing when maxConnections are open, or the hub is closing.
  std::optional<Slot> Admit();

  // A connection of the user `user` begins to listen, for that user's events and those of the
  // keys it subscribes to; Leave ends all of it.
  void Join(const std::shared_ptr<Subscriber>& subscriber, const std::string& user);
  void Leave(Subscriber* subscriber, const std::string& user, const std::vector<std::string>& keys);
  void Subscribe(const std::shared_ptr<Subscriber>& subscriber,
                 const std::vector<std::string>& keys);
  void Unsubscribe(Subscriber* subscriber, const std::vector<std::string>& keys);

  // Events of a commit made here: to this instance's subscribers at once, to the others
  // through the outbox. Never blocks on a client or the database.
  void Publish(const std::vector<Event>& events);
  // Events another instance committed.
  void Deliver(const std::vector<Event>& events);
  // Tells every connection that events may have been missed.
  void Resync();

  // Refuses new connections and closes every open one with `code`; waits up to `wait` for them
  // to be gone and returns how many are still open.
  std::size_t CloseAll(std::uint16_t code, std::chrono::milliseconds wait);
  // No subscriber is handed anything from now on: call before their event loops stop.
  void Shutdown();
  void SetOutbox(Outbox* outbox);

  void CountSent() { sent_.fetch_add(1, std::memory_order_relaxed); }
  void CountDropped(Drop reason, std::uint64_t n = 1) {
    dropped_[static_cast<std::size_t>(reason)].fetch_add(n, std::memory_order_relaxed);
  }
  void CountPublished() { published_.fetch_add(1, std::memory_order_relaxed); }
  void CountReceived() { received_.fetch_add(1, std::memory_order_relaxed); }
  void CountReconnect() { reconnects_.fetch_add(1, std::memory_order_relaxed); }
  Figures Snapshot() const;

 private:
  struct Entry {
    Subscriber* raw;
    std::weak_ptr<Subscriber> weak;
  };
  using Index = std::unordered_map<std::string, std::vector<Entry>>;
  static void Add(Index& index, const std::string& name, const std::shared_ptr<Subscriber>& s);
  static void Remove(Index& index, const std::string& name, Subscriber* s);
  // Hands each event's frame to the subscribers it concerns; mu_ held shared. The subscribers
  // reached go into `held`, declared before the lock: the last reference to one may be dropped
  // only once the lock is released, since a subscriber that ends leaves the lists.
  void Hand(const std::vector<Event>& events, std::vector<std::shared_ptr<Subscriber>>& held);

  const HubOptions options_;
  mutable std::shared_mutex mu_;  // deliveries share it; changes of who listens take it whole
  Index keys_;
  Index users_;
  std::unordered_map<Subscriber*, std::weak_ptr<Subscriber>> all_;
  bool shut_ = false;
  Outbox* outbox_ = nullptr;

  std::atomic<std::size_t> open_{0};
  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Drop::kCount)> dropped_{};
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> reconnects_{0};
};

}  // namespace murvale::events
