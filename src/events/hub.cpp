/*
 * Finds the listeners of each event and hands them its frame. Publish serves this instance's
 * subscribers and passes the events on to the outbox; Deliver does only the first, so an event
 * from elsewhere is not sent round again. Deliveries share the lock, and changes to the lists take
 * it whole. To stop, CloseAll asks the connections to go while the hub still works, and Shutdown
 * ends all handing over.
 */
#include "events/hub.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace murvale::events {

std::string_view DropName(Drop reason) {
  switch (reason) {
    case Drop::kSlowConsumer:
      return "slow_consumer";
    case Drop::kPublishQueue:
      return "publish_queue_full";
    case Drop::kPublishFailed:
      return "publish_failed";
    case Drop::kOversized:
      return "oversized";
    case Drop::kCount:
      break;
  }
  return "";
}

Hub::Hub(HubOptions options) : options_(options) {}

std::optional<Hub::Slot> Hub::Admit() {
  if (closing_.load()) return std::nullopt;
  std::size_t open = open_.load();
  do {
    // A failed exchange loads the current count into open, so the limit is checked afresh. With a
    // limit of 10000 and 9999 open, two threads may both try; the one that loses reads 10000 and
    // is refused.
    if (open >= options_.maxConnections) return std::nullopt;
  } while (!open_.compare_exchange_weak(open, open + 1));
  return Slot(this);
}

void Hub::Add(Index& index, const std::string& name, const std::shared_ptr<Subscriber>& s) {
  index[name].push_back(Entry{s.get(), s});
}

void Hub::Remove(Index& index, const std::string& name, Subscriber* s) {
  auto it = index.find(name);
  if (it == index.end()) return;
  std::vector<Entry>& list = it->second;
  // Compared by raw pointer, because a subscriber may leave from its destructor, when its weak
  // pointer can no longer be locked.
  std::erase_if(list, [s](const Entry& e) { return e.raw == s; });
  if (list.empty()) index.erase(it);
}

void Hub::Join(const std::shared_ptr<Subscriber>& subscriber, const std::string& user) {
  std::unique_lock lock(mu_);
  all_.emplace(subscriber.get(), subscriber);
  Add(users_, user, subscriber);
}

void Hub::Leave(Subscriber* subscriber, const std::string& user,
                const std::vector<std::string>& keys) {
  std::unique_lock lock(mu_);
  // Leaving twice, or without having joined, changes nothing.
  if (all_.erase(subscriber) == 0) return;
  Remove(users_, user, subscriber);
  for (const std::string& key : keys) Remove(keys_, key, subscriber);
}

void Hub::Subscribe(const std::shared_ptr<Subscriber>& subscriber,
                    const std::vector<std::string>& keys) {
  std::unique_lock lock(mu_);
  for (const std::string& key : keys) Add(keys_, key, subscriber);
}

void Hub::Unsubscribe(Subscriber* subscriber, const std::vector<std::string>& keys) {
  std::unique_lock lock(mu_);
  for (const std::string& key : keys) Remove(keys_, key, subscriber);
}

void Hub::Hand(const std::vector<Event>& events, std::vector<std::shared_ptr<Subscriber>>& held) {
  if (shut_) return;
  for (const Event& e : events) {
    // Message targets are association keys and the other kinds' targets are user ids; separate
    // indexes keep equal texts from mixing.
    const Index& index = e.kind == Event::Kind::kMessage ? keys_ : users_;
    auto it = index.find(e.target);
    if (it == index.end()) continue;
    auto frame = std::make_shared<const std::string>(EventFrame(e));
    for (const Entry& entry : it->second) {
      if (auto s = entry.weak.lock()) {
        s->Offer(frame);
        held.push_back(std::move(s));
      }
    }
  }
}

void Hub::Publish(const std::vector<Event>& events) {
  if (events.empty()) return;
  std::vector<std::shared_ptr<Subscriber>> held;
  std::shared_lock lock(mu_);
  Hand(events, held);
  // Sent under the lock, so once SetOutbox or Shutdown has replaced the pointer, no Send to the
  // old outbox is still running.
  if (outbox_ != nullptr) outbox_->Send(events);
}

void Hub::Deliver(const std::vector<Event>& events) {
  std::vector<std::shared_ptr<Subscriber>> held;
  std::shared_lock lock(mu_);
  Hand(events, held);
}

void Hub::Resync() {
  std::vector<std::shared_ptr<Subscriber>> held;
  std::shared_lock lock(mu_);
  if (shut_ || all_.empty()) return;
  auto frame = std::make_shared<const std::string>(ResyncFrame());
  for (const auto& [raw, weak] : all_) {
    if (auto s = weak.lock()) {
      s->Offer(frame);
      held.push_back(std::move(s));
    }
  }
}

std::size_t Hub::CloseAll(std::uint16_t code, std::chrono::milliseconds wait) {
  closing_.store(true);
  {
    // This block must end before the wait: leaving needs the lock whole, and a reference kept in
    // held would keep the subscriber, and with it its slot, alive.
    std::vector<std::shared_ptr<Subscriber>> held;
    std::shared_lock lock(mu_);
    if (!shut_) {
      for (const auto& [raw, weak] : all_) {
        if (auto s = weak.lock()) {
          s->Close(code);
          held.push_back(std::move(s));
        }
      }
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (open_.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return open_.load();
}

void Hub::Shutdown() {
  closing_.store(true);
  // Taking the lock whole waits for deliveries under way, so none is still calling a subscriber
  // when this returns.
  std::unique_lock lock(mu_);
  shut_ = true;
  outbox_ = nullptr;
}

void Hub::SetOutbox(Outbox* outbox) {
  std::unique_lock lock(mu_);
  outbox_ = outbox;
}

Figures Hub::Snapshot() const {
  Figures f;
  f.open = open_.load();
  f.sent = sent_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < f.dropped.size(); ++i) {
    f.dropped[i] = dropped_[i].load(std::memory_order_relaxed);
  }
  f.published = published_.load(std::memory_order_relaxed);
  f.received = received_.load(std::memory_order_relaxed);
  f.reconnects = reconnects_.load(std::memory_order_relaxed);
  return f;
}

}  // namespace murvale::events
