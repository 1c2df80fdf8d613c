#include "task/loop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <unordered_map>
#include <utility>

namespace murvale::task {
namespace {

namespace asio = boost::asio;

class AsioWatch final : public Watch {
 public:
  AsioWatch(asio::io_context& io, int fd) : io_(io), descriptor_(io) {
    boost::system::error_code ec;
    descriptor_.assign(fd, ec);
    assigned_ = !ec;
  }
  ~AsioWatch() override {
    boost::system::error_code ec;
    descriptor_.cancel(ec);
    descriptor_.release();  // the descriptor belongs to its owner, who closes it
  }

  void Await(Ready ready, std::function<void(bool)> fn) override {
    if (!assigned_) {
      asio::post(io_, [fn = std::move(fn)] { fn(false); });
      return;
    }
    // Each wait re-arms the descriptor with the kernel (asio's readiness is edge-triggered), and
    // a descriptor ready at that moment is reported at once: data that came in before the wait
    // began, which libpq may leave in the socket, is not missed.
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(fn));
    // Either wait may fire first; the other finds the callback taken.
    auto done = [shared](boost::system::error_code e) {
      if (!*shared) return;
      auto fn = std::move(*shared);
      *shared = nullptr;
      fn(!e);
    };
    if (ready != Ready::kWritable)
      descriptor_.async_wait(asio::posix::descriptor_base::wait_read, done);
    if (ready != Ready::kReadable)
      descriptor_.async_wait(asio::posix::descriptor_base::wait_write, done);
  }

 private:
  asio::io_context& io_;
  asio::posix::stream_descriptor descriptor_;
  bool assigned_ = false;
};

class AsioTimer final : public Timer {
 public:
  explicit AsioTimer(asio::io_context& io) : timer_(io) {}
  void At(Deadline deadline, std::function<void()> fn) override {
    timer_.expires_at(deadline);
    timer_.async_wait([fn = std::move(fn)](boost::system::error_code e) {
      if (!e) fn();
    });
  }
  void Cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Kept by the io_context as one of its services: shut down, and so ending what it keeps, as the
// io_context ends, while its reactor is still there.
class LoopService final : public asio::execution_context::service, public Loop {
 public:
  using key_type = LoopService;
  static inline asio::execution_context::id id;

  explicit LoopService(asio::execution_context& context)
      : service(context), io_(static_cast<asio::io_context&>(context)) {}

  void Post(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }
  std::unique_ptr<Watch> WatchFd(int fd) override { return std::make_unique<AsioWatch>(io_, fd); }
  std::unique_ptr<Timer> MakeTimer() override { return std::make_unique<AsioTimer>(io_); }
  LoopObject* Find(std::uint64_t key) override {
    auto it = objects_.find(key);
    return it == objects_.end() ? nullptr : it->second.get();
  }
  LoopObject* Keep(std::uint64_t key, std::unique_ptr<LoopObject> object) override {
    auto& slot = objects_[key];
    slot = std::move(object);
    return slot.get();
  }

 private:
  void shutdown() override { objects_.clear(); }

  asio::io_context& io_;
  std::unordered_map<std::uint64_t, std::unique_ptr<LoopObject>> objects_;
};

}  // namespace

Loop& LoopOf(asio::io_context& io) { return asio::use_service<LoopService>(io); }

Loop* CurrentLoop() {
  Context* task = Current();
  return task != nullptr ? task->EventLoop() : nullptr;
}

}  // namespace murvale::task
