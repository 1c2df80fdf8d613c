#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <utility>

namespace murvale::task {

// What a fiber runs: any callable, moved in, so that it may own the request it serves.
class FiberWork {
 public:
  template <class F>
  FiberWork(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->Run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void Run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Runs `body` on a fiber of `io`, starting at once on the calling thread, which must be the one
// running `io`. Whenever the body waits (task::WaitFd, task::Signal), the fiber is suspended and
// the thread goes back to its event loop; the fiber resumes on the same thread when the wait
// ends. A fiber must have ended before `io` stops.
//
// A fiber runs on a stack of its own, reused from one request to the next; a fiber that went
// deeper than its top 64 KiB hands the rest back to the kernel when it ends, so a deep request
// costs no memory afterwards. A new stack is an 8 MiB mapping plus a guard page, two entries of
// the process's memory map.
//
// Returns false, without running `body` (it is destroyed), when no stack can be had: the kernel
// refused the mapping (the map count at vm.max_map_count, an address-space limit) or memory ran
// out. The caller answers for the work then; nothing aborts.
[[nodiscard]] bool StartFiber(boost::asio::io_context& io, FiberWork body);

// For tests: the next `count` stacks that would be mapped fail as a refused mapping does.
void FailStackMapsForTesting(unsigned count);

}  // namespace murvale::task
