#include "events/relay.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "database/pg/pg.h"
#include "task/wait.h"
#include "util/uuid.h"

namespace murvale::events {

namespace {

// How often the listener looks whether the relay is stopping while nothing arrives.
constexpr std::chrono::milliseconds kStopCheck{200};
// About as many message events as one notification carries.
constexpr std::size_t kFullNotification = 50;

}  // namespace

Relay::Relay(std::string url, Hub& hub, RelayOptions options)
    : url_(std::move(url)), hub_(hub), options_(std::move(options)) {
  auto id = util::Uuid::NewV4();
  instance_ = id ? id->ToString()
                 : std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // The threads start last, since both read instance_ without the lock.
  publisher_ = std::thread([this] { Publish(); });
  listener_ = std::thread([this] { Listen(); });
}

Relay::~Relay() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // Both threads may be waiting on this, the publisher for events and the listener in Pause, so
  // waking one would not do.
  wake_.notify_all();
  publisher_.join();
  listener_.join();
}

void Relay::Send(const std::vector<Event>& events) {
  std::size_t dropped = 0;
  bool wake = false;
  bool lostNow = false;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    std::size_t before = queued_.size();
    std::size_t room = options_.queue - std::min(options_.queue, before);
    std::size_t taken = std::min(room, events.size());
    queued_.insert(queued_.end(), events.begin(),
                   events.begin() + static_cast<std::ptrdiff_t>(taken));
    dropped = events.size() - taken;
    // The others must hear that events were lost; the publisher is woken to tell them.
    if (dropped > 0 && !overflowed_) lostNow = overflowed_ = true;
    // The publisher waits for the first event, then for a full notification or the end of its
    // gathering time: only those two moments need it woken.
    wake = (before == 0 && taken > 0) ||
           (before < kFullNotification && queued_.size() >= kFullNotification);
  }
  if (dropped > 0) hub_.CountDropped(Drop::kPublishQueue, dropped);
  if (wake || lostNow) wake_.notify_one();
}

int Relay::ListenerPid() const {
  std::lock_guard lock(mu_);
  return listenerPid_;
}

int Relay::PublisherPid() const {
  std::lock_guard lock(mu_);
  return publisherPid_;
}

bool Relay::Pause(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, wait, [this] { return stop_; });
}

void Relay::Log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// A publishing connection that failed is opened again this many times for the same payload
// before the payload is given up: a backend that was ended, or a database that restarted,
// costs one reconnect, not the events of the next commit.
constexpr int kPublishAttempts = 2;

void Relay::Publish() {
  std::unique_ptr<database::PgConn> conn;
  bool reported = false;  // the current outage was logged
  // Events of this instance were lost to the others since the last notification that went
  // out: the next one to go out tells them so first.
  bool lost = false;
  // Sends one payload, opening the connection again when it was lost; false when it could
  // not go (counted as the database unreachable or as a refusal).
  auto send = [&](const std::string& text, std::size_t events) -> bool {
    bool unreachable = true;
    for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
      if (!conn || conn->Gone()) {
        conn.reset();
        auto opened = database::PgConn::Open(url_, options_.timeout);
        if (!opened) {
          if (!reported) Log("events: cannot publish: " + opened.error().message);
          reported = true;
          continue;
        }
        conn = std::move(*opened);
        {
          std::lock_guard lock(mu_);
          publisherPid_ = PQbackendPID(conn->raw());
        }
        if (reported) Log("events: publishing again");
        reported = false;
      }
      database::Params p;
      p.Add(options_.channel);
      p.Add(text);
      if (conn->Exec("SELECT pg_notify($1, $2)", p)) {
        hub_.CountPublished();
        return true;
      }
      // A statement the database refused on a good connection is not retried: it would be
      // refused again.
      unreachable = conn->Broken();
      if (!unreachable) break;
    }
    if (events > 0) {
      hub_.CountDropped(unreachable ? Drop::kPublishFailed : Drop::kPublishError, events);
    }
    return false;
  };
  std::chrono::milliseconds retry = options_.retryFirst;
  for (;;) {
    std::vector<Event> batch;
    {
      std::unique_lock lock(mu_);
      // After a loss the notice of it goes out as soon as the database takes it, not with the
      // next event, which may be long in coming: the others' subscribers wait for it to resync.
      wake_.wait(lock, [&] { return stop_ || lost || !queued_.empty() || overflowed_; });
      if (!lost) {
        wake_.wait_for(lock, options_.gather,
                       [this] { return stop_ || queued_.size() >= kFullNotification; });
      }
      if (stop_) return;
      // Whatever queued up during the last round trip goes out together.
      batch.assign(std::make_move_iterator(queued_.begin()),
                   std::make_move_iterator(queued_.end()));
      queued_.clear();
      lost = lost || std::exchange(overflowed_, false);
    }
    std::size_t oversized = 0;
    std::vector<Payload> payloads = PackNotifications(instance_, batch, oversized);
    if (oversized > 0) {
      hub_.CountDropped(Drop::kOversized, oversized);
      lost = true;
    }
    // After a loss, the others hear of it before any later event: a client that reads its
    // pages on the resync then also sees what the lost events were about.
    if (lost) {
      std::size_t none = 0;
      auto notice = PackNotifications(instance_, {Event{Event::Kind::kLost, {}, {}, {}}}, none);
      if (send(notice.front().text, 0)) {
        lost = false;
        retry = options_.retryFirst;
      }
    }
    if (lost) {
      // The database cannot be reached: these are lost too, and told of once it can be.
      std::size_t events = 0;
      for (const Payload& payload : payloads) events += payload.events;
      if (events > 0) hub_.CountDropped(Drop::kPublishFailed, events);
      if (!Pause(retry)) return;
      retry = std::min(retry * 2, options_.retryMost);
      continue;
    }
    for (const Payload& payload : payloads) {
      if (!send(payload.text, payload.events)) lost = true;
    }
  }
}

bool Relay::CloseEndedSessions(database::PgConn& conn) {
  std::vector<std::string> sessions = hub_.Sessions();
  if (sessions.empty()) return true;
  std::string list = "{";
  for (const std::string& id : sessions) {
    if (list.size() > 1) list += ',';
    list += id;
  }
  list += '}';
  database::Params p;
  p.Add(list);
  auto gone = conn.Exec(
      "SELECT s::text FROM unnest($1::uuid[]) AS s "
      "WHERE NOT EXISTS (SELECT 1 FROM sessions WHERE sessions.id = s)",
      p);
  if (!gone) return PQstatus(conn.raw()) == CONNECTION_OK;
  std::vector<Event> ended;
  for (int i = 0; i < gone->size(); ++i) {
    ended.push_back({Event::Kind::kSessionEnded, std::string(gone->Text(i, 0)), {}, {}});
  }
  hub_.Deliver(ended);
  return true;
}

void Relay::Listen() {
  bool first = true;
  bool reported = false;
  std::chrono::milliseconds retry = options_.retryFirst;
  const std::string listen = "LISTEN " + options_.channel;
  const std::string own = NotificationHead(instance_);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    auto opened = database::PgConn::Open(url_, options_.timeout);
    Status listening = opened ? (*opened)->ExecSimple(listen) : Status(Fail(opened.error()));
    if (!listening) {
      if (!reported) Log("events: cannot listen: " + listening.error().message);
      reported = true;
      if (!Pause(retry)) return;
      retry = std::min(retry * 2, options_.retryMost);
      continue;
    }
    database::PgConn& conn = **opened;
    PGconn* raw = conn.raw();
    {
      std::lock_guard lock(mu_);
      listenerPid_ = PQbackendPID(raw);
    }
    retry = options_.retryFirst;
    if (reported) Log("events: listening again");
    reported = false;
    if (!first) {
      // Whatever was committed elsewhere while the connection was down is lost.
      hub_.CountReconnect();
      hub_.Resync(ResyncReason::kListenerReconnect);
    }
    first = false;

    auto lastHeard = task::Clock::now();
    auto lastChecked = lastHeard;
    bool alive = true;
    while (alive) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      auto now = task::Clock::now();
      if (task::WaitFd(PQsocket(raw), task::Ready::kReadable, now + kStopCheck)) {
        alive = PQconsumeInput(raw) != 0;
        lastHeard = task::Clock::now();
      } else if (now - lastHeard >= options_.probeInterval) {
        // A connection that went silent (a network gone, not a server that closed it) shows
        // only when something is sent.
        alive = static_cast<bool>(conn.ExecSimple("SELECT 1"));
        lastHeard = task::Clock::now();
      }
      if (alive && now - lastChecked >= options_.sessionCheck) {
        alive = CloseEndedSessions(conn);
        lastChecked = task::Clock::now();
      }
      while (PGnotify* n = PQnotifies(raw)) {
        // This instance's own come back too; it delivered them already.
        bool mine = std::string_view(n->extra).starts_with(own);
        auto notification = mine ? std::nullopt : ReadNotification(n->extra);
        PQfreemem(n);
        if (!notification || notification->instance == instance_) continue;
        hub_.CountReceived();
        if (std::erase_if(notification->events,
                          [](const Event& e) { return e.kind == Event::Kind::kLost; }) > 0) {
          hub_.Resync(ResyncReason::kPublishLost);
        }
        hub_.Deliver(notification->events);
      }
      alive = alive && PQstatus(raw) == CONNECTION_OK;
    }
    {
      std::lock_guard lock(mu_);
      listenerPid_ = 0;
    }
    Log("events: the listening connection was lost; connecting again");
    reported = true;
    if (!Pause(retry)) return;
  }
}

}  // namespace murvale::events
