#include "events/relay.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "database/pg.h"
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
  publisher_ = std::thread([this] { Publish(); });
  listener_ = std::thread([this] { Listen(); });
}

Relay::~Relay() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  publisher_.join();
  listener_.join();
}

void Relay::Send(const std::vector<Event>& events) {
  std::size_t dropped = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    std::size_t before = queued_.size();
    std::size_t room = options_.queue - std::min(options_.queue, before);
    std::size_t taken = std::min(room, events.size());
    queued_.insert(queued_.end(), events.begin(),
                   events.begin() + static_cast<std::ptrdiff_t>(taken));
    dropped = events.size() - taken;
    // The publisher waits for the first event, then for a full notification or the end of its
    // gathering time: only those two moments need it woken.
    wake = (before == 0 && taken > 0) ||
           (before < kFullNotification && queued_.size() >= kFullNotification);
  }
  if (dropped > 0) hub_.CountDropped(Drop::kPublishQueue, dropped);
  if (wake) wake_.notify_one();
}

int Relay::ListenerPid() const {
  std::lock_guard lock(mu_);
  return listenerPid_;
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

void Relay::Publish() {
  std::unique_ptr<database::PgConn> conn;
  bool reported = false;  // the current outage was logged
  for (;;) {
    std::vector<Event> batch;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stop_ || !queued_.empty(); });
      wake_.wait_for(lock, options_.gather,
                     [this] { return stop_ || queued_.size() >= kFullNotification; });
      if (stop_) return;
      // Whatever queued up during the last round trip goes out together.
      batch.assign(std::make_move_iterator(queued_.begin()),
                   std::make_move_iterator(queued_.end()));
      queued_.clear();
    }
    if (!conn || conn->Broken()) {
      conn.reset();
      auto opened = database::PgConn::Open(url_, options_.timeout);
      if (!opened) {
        hub_.CountDropped(Drop::kPublishFailed, batch.size());
        if (!reported) Log("events: cannot publish: " + opened.error().message);
        reported = true;
        if (!Pause(options_.retryFirst)) return;
        continue;
      }
      conn = std::move(*opened);
      if (reported) Log("events: publishing again");
      reported = false;
    }
    std::size_t oversized = 0;
    std::vector<Payload> payloads = PackNotifications(instance_, batch, oversized);
    if (oversized > 0) hub_.CountDropped(Drop::kOversized, oversized);
    for (const Payload& payload : payloads) {
      database::Params p;
      p.Add(options_.channel);
      p.Add(payload.text);
      if (auto sent = conn->Exec("SELECT pg_notify($1, $2)", p); sent) {
        hub_.CountPublished();
      } else {
        hub_.CountDropped(Drop::kPublishFailed, payload.events);
      }
    }
  }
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
      hub_.Resync();
    }
    first = false;

    auto lastHeard = task::Clock::now();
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
      while (PGnotify* n = PQnotifies(raw)) {
        // This instance's own come back too; it delivered them already.
        bool mine = std::string_view(n->extra).starts_with(own);
        auto notification = mine ? std::nullopt : ReadNotification(n->extra);
        PQfreemem(n);
        if (!notification || notification->instance == instance_) continue;
        hub_.CountReceived();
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
