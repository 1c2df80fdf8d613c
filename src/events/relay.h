#pragma once

// How instances on one database tell each other of their events: each one publishes the
// events of its commits as notifications on one PostgreSQL channel and listens on it for the
// others'. Events are hints: at most once, lost in an outage (subscribers are then told to
// read their pages again).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "events/hub.h"

namespace murvale::database {
class PgConn;
}

namespace murvale::events {

struct RelayOptions {
  std::string channel = "murvale_events";
  // Connecting and each round trip (DB_STATEMENT_TIMEOUT_SECONDS).
  std::chrono::milliseconds timeout{30'000};
  // Events waiting for the publisher; beyond, new ones are dropped (Drop::kPublishQueue).
  std::size_t queue = 65'536;
  // How often the listening connection proves it is alive when nothing arrives: a primary that
  // hung or was cut off is left within this and `timeout`, for the node that replaces it.
  std::chrono::milliseconds probeInterval{1'000};
  // How often the listener looks whether the sessions of this instance's connections still
  // exist: a session ended where no event is published (the operators' program, a user's
  // deletion) closes its connections within this long.
  std::chrono::milliseconds sessionCheck{30'000};
  // How long the publisher lets events gather after the first before it sends them, unless
  // enough for a full notification came sooner: fewer notifications, each a transaction that
  // every listening instance wakes for, at the price of this much latency across instances.
  std::chrono::microseconds gather{2'000};
  // Waits between attempts to connect again: doubling from the first to the second, and back to
  // the first after a success. The most is short, since every moment the database is back and
  // the relay is not loses events: a failover must cost no more than the promotion itself.
  std::chrono::milliseconds retryFirst{100};
  std::chrono::milliseconds retryMost{500};
  // Where the relay reports losing and regaining the database; standard error when empty.
  std::function<void(std::string_view)> log = {};
};

// Two threads with a connection of their own each, apart from the pool: the publisher sends
// queued events in batches with pg_notify, outside any request's transaction (a NOTIFY inside
// one takes a lock at commit that would serialize every send), and the listener LISTENs and
// hands the other instances' events to the hub. Both connect in the background and again after
// an outage, waiting longer between attempts; each time the listener is back it sends every
// subscriber a resync, and once the publisher is back it tells the others of what it lost.
// Notifications carry this instance's id, and the listener ignores its own.
// Every sessionCheck the listener also asks, in one statement, which of the sessions its
// instance's connections belong to are gone, and closes their connections.
class Relay final : public Outbox {
 public:
  Relay(std::string url, Hub& hub, RelayOptions options = {});
  // Stops both threads (within a round trip); queued events are dropped.
  ~Relay() override;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Queues events for the publisher; never blocks.
  void Send(const std::vector<Event>& events) override;

  const std::string& Instance() const { return instance_; }
  // The backend pid of the listening connection, 0 while there is none (tests end it).
  int ListenerPid() const;
  // The same of the publishing connection, opened at the first publish.
  int PublisherPid() const;

 private:
  void Publish();
  void Listen();
  // Closes the connections of sessions that no longer exist; false when the connection failed.
  bool CloseEndedSessions(database::PgConn& conn);
  // Sleeps up to `wait` unless the relay stops meanwhile; false when it stops.
  bool Pause(std::chrono::milliseconds wait);
  void Log(const std::string& line) const;

  const std::string url_;
  Hub& hub_;
  const RelayOptions options_;
  std::string instance_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Event> queued_;
  bool overflowed_ = false;  // events were dropped from a full queue since the publisher looked
  bool stop_ = false;
  int listenerPid_ = 0;
  int publisherPid_ = 0;

  std::thread publisher_;
  std::thread listener_;
};

}  // namespace murvale::events
