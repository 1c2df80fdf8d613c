#include "task/fibers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "task/loop.h"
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
namespace ctx = boost::context;

// As deep as a thread's default stack. The deepest JSON a body may hold needs up to 1 MiB in a
// Release build and more with sanitizers (Boost.JSON frees nested values recursively). The
// space is only reserved: just the pages a request touches take memory.
constexpr std::size_t kStackSize = std::size_t{8} << 20;
// What a fiber keeps of its stack between requests; the rest goes back to the kernel.
constexpr std::size_t kKeptStack = std::size_t{64} << 10;
// What a fiber's end looks at, just below the kept part, to tell whether it went deeper: one
// page, or part of one where pages are larger.
constexpr std::size_t kProbe = std::size_t{4} << 10;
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

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The usable stack runs from sp - size up to sp; one guard page lies below it.
char* bottom(const ctx::stack_context& s) { return static_cast<char*>(s.sp) - s.size; }
void unmap(const ctx::stack_context& s) { ::munmap(bottom(s) - pageSize(), pageSize() + s.size); }

// Whether the fiber that just ended wrote to the kProbe bytes at `probe`, just below the kept
// part of its stack. It is told from what they hold rather than by asking the kernel whether
// their page is resident, which would be a system call for every request. A stack reads as
// zeros where nothing was written, and as zeros again once handed back, so anything else there
// was left by this fiber. A fiber that went past them ran frames there, and the boundary
// between two frames holds a return address, never zero. Only one frame larger than kProbe,
// spread over all of it, could cross it and leave nothing but zeros; such a frame need not
// touch the page at all, and then the kernel would not have called it resident either. Reading
// a page never written maps the kernel's shared zero page: a fault once per stack and per
// hand-back, and no memory. The look costs a few hundred instructions on that one cached page.
// Not instrumented: the sanitizers may still hold the marks of the frames the fiber left there.
__attribute__((no_sanitize("address", "thread"))) bool writtenTo(const char* probe) {
  using Word [[gnu::may_alias]] = std::uint64_t;
  const Word* words = std::assume_aligned<kProbe>(reinterpret_cast<const Word*>(probe));
  Word any = 0;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kProbe / sizeof(Word); ++i) any |= words[i];
  return any != 0;
}

class StackPool {
 public:
  ~StackPool() {
    for (const ctx::stack_context& s : spare_) unmap(s);
  }

  // A stack, or one with a null sp when the kernel refuses a new one.
  ctx::stack_context Take() {
    if (!spare_.empty()) {
      ctx::stack_context s = spare_.back();
      spare_.pop_back();
      return s;
    }
    if (failForTesting()) return {};
    const std::size_t guard = pageSize();
    void* p = ::mmap(nullptr, guard + kStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return {};
    // An overflow faults on the guard page instead of overwriting the next mapping; a stack
    // without one is not used.
    if (::mprotect(p, guard, PROT_NONE) != 0) {
      ::munmap(p, guard + kStackSize);
      return {};
    }
    // Where transparent huge pages are always on, the first touch of the top could fault in a
    // whole 2 MiB page for what keeps 64 KiB, and no hand-back below the kept part would free
    // it: every spare stack would hold 2 MiB. Kernels since 6.7 imply this for MAP_STACK,
    // earlier ones (Debian 12's 6.1) do not; one without huge pages refuses the advice, which
    // then does not matter.
    (void)::madvise(static_cast<char*>(p) + guard, kStackSize, MADV_NOHUGEPAGE);
    ctx::stack_context s;
    s.size = kStackSize;
    s.sp = static_cast<char*>(p) + guard + kStackSize;
    return s;
  }

  void Give(const ctx::stack_context& s) {
    // Handing pages back makes every core flush its TLB, so it is done only when the fiber went
    // deeper than usual: it then wrote to what lies just below the kept part.
    if (writtenTo(static_cast<char*>(s.sp) - kKeptStack - kProbe)) {
      ::madvise(bottom(s), kStackSize - kKeptStack, MADV_DONTNEED);
    }
    if (spare_.size() < kSpareStacks) {
      spare_.push_back(s);
    } else {
      unmap(s);
    }
  }

 private:
  std::vector<ctx::stack_context> spare_;
};

StackPool& stacks() {
  thread_local StackPool pool;
  return pool;
}

// Boost.Context's stack allocator over this thread's pool: a fiber takes its stack when it is
// made and gives it back when it ends, both on its own thread. A refused stack is reported as
// Boost's own allocators report it, with std::bad_alloc.
class PooledStack {
 public:
  // `taken` learns the stack, for the sanitizers' bookkeeping of every switch onto it.
  explicit PooledStack(ctx::stack_context* taken) : taken_(taken) {}
  ctx::stack_context allocate() {
    ctx::stack_context s = stacks().Take();
    if (s.sp == nullptr) throw std::bad_alloc();
    *taken_ = s;
    return s;
  }
  void deallocate(ctx::stack_context& s) noexcept { stacks().Give(s); }

 private:
  ctx::stack_context* taken_;
};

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
  Fiber(asio::io_context& io, FiberWork body) : io_(io), body_(std::move(body)), timer_(io) {}

  // False when no stack could be had; the fiber has not run and is to be deleted.
  bool Start() {
#ifdef MURVALE_TSAN_FIBERS
    tsanFiber_ = __tsan_create_fiber(0);
    // Making a fiber already enters its stack and comes back, to park Boost's entry frame there.
    // That frame belongs to the fiber's account; on the loop's it would stay unmatched.
    loopTsan_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
    try {
      fiber_ = ctx::fiber(std::allocator_arg, PooledStack(&stack_),
                          [this](ctx::fiber&& loop) { return Run(std::move(loop)); });
    } catch (const std::bad_alloc&) {
    }
#ifdef MURVALE_TSAN_FIBERS
    __tsan_switch_to_fiber(loopTsan_, 0);
    if (!fiber_) __tsan_destroy_fiber(tsanFiber_);
#endif
    if (!fiber_) return false;
    Resume();
    return true;
  }

  // From the event loop: runs the fiber until it waits or ends.
  void Resume() {
    Context* previous = SetCurrent(this);
#ifdef MURVALE_ASAN_FIBERS
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, bottom(stack_), stack_.size);
#endif
#ifdef MURVALE_TSAN_FIBERS
    loopTsan_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
    // Comes back with the fiber where it waits, or with none once it ended; Boost has then
    // handed its stack back to the pool.
    fiber_ = std::move(fiber_).resume();
#ifdef MURVALE_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    SetCurrent(previous);
    if (!fiber_) {
#ifdef MURVALE_TSAN_FIBERS
      // An ending fiber returns through Boost's frames on its own account and leaves the
      // switch back to the loop, so that every frame entered on one account leaves on it.
      __tsan_switch_to_fiber(loopTsan_, 0);
      __tsan_destroy_fiber(tsanFiber_);
#endif
      delete this;
    }
  }

  void Woken(bool woken) {
    woken_ = woken;
    Resume();
  }

  bool WaitFd(int fd, Ready ready, Deadline deadline) override {
    asio::posix::stream_descriptor descriptor(io_);
    boost::system::error_code ec;
    descriptor.assign(fd, ec);
    if (ec) return PollFd(fd, ready, deadline);
    auto wake = std::make_shared<Resumption>(io_, this);
    auto onReady = [wake](boost::system::error_code e) {
      if (e != asio::error::operation_aborted) wake->Fire(true);
    };
    // Either wait may fire first; the other one finds the resumption done.
    if (ready != Ready::kWritable) {
      descriptor.async_wait(asio::posix::descriptor_base::wait_read, onReady);
    }
    if (ready != Ready::kReadable) {
      descriptor.async_wait(asio::posix::descriptor_base::wait_write, onReady);
    }
    bool woken = Suspend(wake, deadline);
    descriptor.cancel(ec);
    descriptor.release();  // the descriptor belongs to its owner, who closes it
    return woken;
  }

  Loop* EventLoop() override {
    if (eventLoop_ == nullptr) eventLoop_ = &LoopOf(io_);
    return eventLoop_;
  }

  void Interrupt() override {
    Context::Interrupt();
    // Resumed from the loop, not from inside whoever interrupts.
    if (auto wake = suspended_.lock()) asio::post(io_, [wake] { wake->Fire(false); });
  }

  bool Suspend(Deadline deadline, const Publish& publish) override {
    auto wake = std::make_shared<Resumption>(io_, this);
    // A Wake from another thread posts to this loop, which runs only once the fiber is suspended.
    publish(wake);
    return Suspend(wake, deadline);
  }

 private:
  // Back to the loop until `wake` fires, from the awaited event or the deadline.
  bool Suspend(const std::shared_ptr<Resumption>& wake, Deadline deadline) {
    suspended_ = wake;
    bool timed = deadline != Deadline::max();
    if (timed) {
      timer_.expires_at(deadline);
      timer_.async_wait([wake](boost::system::error_code e) {
        if (!e) wake->Fire(false);
      });
    }
    SwitchToLoop();
    suspended_.reset();
    if (timed) timer_.cancel();
    return woken_;
  }

  // The fiber's first frame; what it returns is resumed when it ends.
  ctx::fiber Run(ctx::fiber&& loop) {
    loop_ = std::move(loop);
#ifdef MURVALE_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, &loopBottom_, &loopSize_);
#endif
    try {
      (*body_)();
    } catch (...) {
      // An exception must not unwind past the fiber's first frame, where no caller waits for it.
      // Boost's forced unwinding, which this would stop as well, never starts: a fiber is
      // destroyed only once it has ended.
      std::fprintf(stderr, "task: a fiber's work threw\n");
    }
    body_.reset();
#ifdef MURVALE_ASAN_FIBERS
    // No fake stack to keep: this fiber never runs again.
    __sanitizer_start_switch_fiber(nullptr, loopBottom_, loopSize_);
#endif
    return std::move(loop_);
  }

  void SwitchToLoop() {
#ifdef MURVALE_ASAN_FIBERS
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, loopBottom_, loopSize_);
#endif
#ifdef MURVALE_TSAN_FIBERS
    __tsan_switch_to_fiber(loopTsan_, 0);
#endif
    loop_ = std::move(loop_).resume();
#ifdef MURVALE_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake, &loopBottom_, &loopSize_);
#endif
  }

  asio::io_context& io_;
  Loop* eventLoop_ = nullptr;
  std::optional<FiberWork> body_;
  asio::steady_timer timer_;
  ctx::stack_context stack_;
  ctx::fiber fiber_;  // the fiber, while it waits
  ctx::fiber loop_;   // the event loop, while the fiber runs
  bool woken_ = false;
  std::weak_ptr<Resumption> suspended_;  // the suspension under way, for Interrupt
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
