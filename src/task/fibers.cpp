#include "task/fibers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/detail/fcontext.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "task/wait.h"

// The sanitizers must be told of every stack switch, or they take the fiber's stack for a
// corrupted one.
#if defined(__SANITIZE_ADDRESS__)
#define MURVALE_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#define MURVALE_TSAN_FIBERS 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MURVALE_ASAN_FIBERS 1
#endif
#if __has_feature(thread_sanitizer)
#define MURVALE_TSAN_FIBERS 1
#endif
#endif
#ifdef MURVALE_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef MURVALE_TSAN_FIBERS
#include <sanitizer/tsan_interface.h>
#endif

namespace murvale::task {
namespace {

namespace asio = boost::asio;
namespace fctx = boost::context::detail;

// As deep as a thread's default stack. The deepest JSON a body may hold needs up to 1 MiB in a
// Release build and more with sanitizers (Boost.JSON frees nested values recursively). The
// space is only reserved: just the pages a request touches take memory.
constexpr std::size_t kStackSize = std::size_t{8} << 20;
// What a fiber keeps of its stack between requests; the rest goes back to the kernel.
constexpr std::size_t kKeptStack = std::size_t{64} << 10;
// Stacks kept per thread for reuse.
constexpr std::size_t kSpareStacks = 64;

std::atomic<unsigned> failingMaps{0};

// Takes one of the failures a test asked for, if any is left.
bool failForTesting() {
  unsigned left = failingMaps.load(std::memory_order_relaxed);
  while (left > 0 && !failingMaps.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

struct Stack {
  char* base = nullptr;  // the guard page, below the usable stack; null when none could be had
  std::size_t guard = 0;
  char* top() const { return base + guard + kStackSize; }
};

class StackPool {
 public:
  ~StackPool() {
    for (const Stack& s : spare_) ::munmap(s.base, s.guard + kStackSize);
  }

  // A stack with a null base when the kernel refuses a new one.
  Stack Take() {
    if (!spare_.empty()) {
      Stack s = spare_.back();
      spare_.pop_back();
      return s;
    }
    Stack s;
    if (failForTesting()) return s;
    s.guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, s.guard + kStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return Stack{};
    // An overflow faults on the guard page instead of overwriting the next mapping; a stack
    // without one is not used.
    if (::mprotect(p, s.guard, PROT_NONE) != 0) {
      ::munmap(p, s.guard + kStackSize);
      return Stack{};
    }
    s.base = static_cast<char*>(p);
    return s;
  }

  void Give(Stack s) {
    // Handing pages back makes every core flush its TLB, so it is done only when the fiber went
    // deeper than usual: the page just below the kept part is then resident.
    char* deep = s.top() - kKeptStack - s.guard;
    unsigned char resident = 0;
    if (::mincore(deep, s.guard, &resident) == 0 && (resident & 1) != 0) {
      ::madvise(s.base + s.guard, kStackSize - kKeptStack, MADV_DONTNEED);
    }
    if (spare_.size() < kSpareStacks) {
      spare_.push_back(s);
    } else {
      ::munmap(s.base, s.guard + kStackSize);
    }
  }

 private:
  std::vector<Stack> spare_;
};

StackPool& stacks() {
  thread_local StackPool pool;
  return pool;
}

class Fiber;

// Resumes one suspension of a fiber, from whichever fires first: the event it waits for, or its
// deadline. Later firings (a Notify racing the deadline) find it done and do nothing.
class Resumption final : public Waker, public std::enable_shared_from_this<Resumption> {
 public:
  Resumption(asio::io_context& io, Fiber* fiber) : executor_(io.get_executor()), fiber_(fiber) {}
  void Wake() override {
    asio::post(executor_, [self = shared_from_this()] { self->Fire(true); });
  }
  // On the fiber's thread only.
  void Fire(bool woken);

 private:
  asio::io_context::executor_type executor_;
  Fiber* fiber_;
  bool done_ = false;
};

class Fiber final : public Context {
 public:
  Fiber(asio::io_context& io, FiberWork body)
      : io_(io), body_(std::move(body)), timer_(io) {}

  // False when no stack could be had; the fiber has not run and is to be deleted.
  bool Start() {
    stack_ = stacks().Take();
    if (stack_.base == nullptr) return false;
    context_ = fctx::make_fcontext(stack_.top(), kStackSize, &Entry);
#ifdef MURVALE_TSAN_FIBERS
    tsanFiber_ = __tsan_create_fiber(0);
#endif
    Resume();
    return true;
  }

  // From the event loop: runs the fiber until it waits or ends.
  void Resume() {
    Context* previous = SetCurrent(this);
#ifdef MURVALE_ASAN_FIBERS
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack_.top() - kStackSize, kStackSize);
#endif
#ifdef MURVALE_TSAN_FIBERS
    loopTsan_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
    fctx::transfer_t t = fctx::jump_fcontext(context_, this);
#ifdef MURVALE_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    SetCurrent(previous);
    context_ = t.fctx;
    if (finished_) {
#ifdef MURVALE_TSAN_FIBERS
      __tsan_destroy_fiber(tsanFiber_);
#endif
      stacks().Give(stack_);
      delete this;
    }
  }

  void Woken(bool woken) {
    woken_ = woken;
    Resume();
  }

  bool WaitFd(int fd, bool forWrite, Deadline deadline) override {
    asio::posix::stream_descriptor descriptor(io_);
    boost::system::error_code ec;
    descriptor.assign(fd, ec);
    if (ec) return PollFd(fd, forWrite, deadline);
    auto wake = std::make_shared<Resumption>(io_, this);
    next_ = wake;
    descriptor.async_wait(
        forWrite ? asio::posix::descriptor_base::wait_write
                 : asio::posix::descriptor_base::wait_read,
        [wake](boost::system::error_code e) {
          if (e != asio::error::operation_aborted) wake->Fire(true);
        });
    bool ready = Suspend(deadline);
    descriptor.cancel(ec);
    descriptor.release();  // the descriptor belongs to its owner, who closes it
    return ready;
  }

  std::shared_ptr<Waker> MakeWaker() override {
    next_ = std::make_shared<Resumption>(io_, this);
    return next_;
  }

  bool Suspend(Deadline deadline) override {
    std::shared_ptr<Resumption> wake = std::move(next_);
    if (!wake) wake = std::make_shared<Resumption>(io_, this);
    bool timed = deadline != Deadline::max();
    if (timed) {
      timer_.expires_at(deadline);
      timer_.async_wait([wake](boost::system::error_code e) {
        if (!e) wake->Fire(false);
      });
    }
    SwitchToLoop();
    if (timed) timer_.cancel();
    return woken_;
  }

 private:
  static void Entry(fctx::transfer_t t) {
    auto* self = static_cast<Fiber*>(t.data);
    self->loop_ = t.fctx;
#ifdef MURVALE_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, &self->loopBottom_, &self->loopSize_);
#endif
    try {
      (*self->body_)();
    } catch (...) {
      // An exception must not unwind past the fiber's first frame, where no caller waits for it.
      std::fprintf(stderr, "task: a fiber's work threw\n");
    }
    self->body_.reset();
    self->finished_ = true;
#ifdef MURVALE_ASAN_FIBERS
    // No fake stack to keep: this fiber never runs again.
    __sanitizer_start_switch_fiber(nullptr, self->loopBottom_, self->loopSize_);
#endif
#ifdef MURVALE_TSAN_FIBERS
    __tsan_switch_to_fiber(self->loopTsan_, 0);
#endif
    fctx::jump_fcontext(self->loop_, nullptr);
    std::abort();  // a finished fiber is never resumed
  }

  void SwitchToLoop() {
#ifdef MURVALE_ASAN_FIBERS
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, loopBottom_, loopSize_);
#endif
#ifdef MURVALE_TSAN_FIBERS
    __tsan_switch_to_fiber(loopTsan_, 0);
#endif
    fctx::transfer_t t = fctx::jump_fcontext(loop_, nullptr);
#ifdef MURVALE_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake, &loopBottom_, &loopSize_);
#endif
    loop_ = t.fctx;
  }

  asio::io_context& io_;
  std::optional<FiberWork> body_;
  asio::steady_timer timer_;
  Stack stack_;
  fctx::fcontext_t context_ = nullptr;  // the fiber, while it waits
  fctx::fcontext_t loop_ = nullptr;     // the event loop, while the fiber runs
  std::shared_ptr<Resumption> next_;          // the wake of the coming suspension
  bool woken_ = false;
  bool finished_ = false;
#ifdef MURVALE_ASAN_FIBERS
  const void* loopBottom_ = nullptr;
  std::size_t loopSize_ = 0;
#endif
#ifdef MURVALE_TSAN_FIBERS
  void* tsanFiber_ = nullptr;
  void* loopTsan_ = nullptr;
#endif
};

void Resumption::Fire(bool woken) {
  if (done_) return;
  done_ = true;
  fiber_->Woken(woken);
}

}  // namespace

bool StartFiber(asio::io_context& io, FiberWork body) {
  Fiber* fiber = nullptr;
  try {
    fiber = new Fiber(io, std::move(body));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (fiber->Start()) return true;  // it deletes itself when it ends
  delete fiber;
  return false;
}

void FailStackMapsForTesting(unsigned count) { failingMaps.store(count); }

}  // namespace murvale::task
