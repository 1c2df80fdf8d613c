#include "api/auth/passwords.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "util/task.h"

namespace murvale::api::auth {
namespace {

// bcrypt runs on threads of its own, one per core, in the idle scheduling class. A flood of
// logins then queues for them and takes only the CPU that other requests leave, while a quiet
// machine still hashes at full speed. The price: on a machine saturated by other work, logins
// wait until a core frees up.
class Hasher {
 public:
  Hasher() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) std::thread([this] { work(); }).detach();
  }

  // crypt_rn of the password under the setting (a salt or a stored hash); "" when it fails.
  std::string Run(const std::string& password, const std::string& setting) {
    Job job(password, setting);
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&job);
    }
    cv_.notify_one();
    // A request running as a task waits here without holding its thread.
    job.done.Wait();
    return std::move(job.result);
  }

 private:
  struct Job {
    Job(const std::string& p, const std::string& s) : password(p), setting(s) {}
    const std::string& password;
    const std::string& setting;
    std::string result;
    task::Signal done;
  };

  void work() {
    // Only this thread changes: on Linux each thread has its own policy and nice value. Where
    // the idle class is refused, the lowest nice value still ranks hashing below requests.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    sched_param param{};
    sched_setscheduler(0, SCHED_IDLE, &param);
    auto data = std::make_unique<crypt_data>();
    for (;;) {
      Job* job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      const char* out =
          crypt_rn(job->password.c_str(), job->setting.c_str(), data.get(), sizeof(crypt_data));
      std::string result = out != nullptr && out[0] != '*' ? std::string(out) : std::string();
      OPENSSL_cleanse(data.get(), sizeof(crypt_data));
      job->result = std::move(result);
      job->done.Notify();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

Hasher& hasher() {
  // Never destroyed: its threads serve until the process ends.
  static Hasher* h = new Hasher;
  return *h;
}

// bcrypt reads the password as a C string; bytes past 72 never count, so cutting there keeps
// long passwords working the same way whatever the library does with them.
std::string passwordText(std::string_view password) { return std::string(password.substr(0, 72)); }

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail("random source failed");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost),
                       reinterpret_cast<const char*>(salt), sizeof salt, setting,
                       sizeof setting) == nullptr) {
    return Fail("bcrypt: cannot make a salt");
  }
  std::string text = passwordText(password);
  std::string hash = hasher().Run(text, setting);
  OPENSSL_cleanse(text.data(), text.size());
  if (hash.empty()) return Fail("bcrypt: hashing failed");
  return hash;
}

bool CheckPasswordHash(std::string_view password, std::string_view hash) {
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2') return false;
  std::string text = passwordText(password);
  std::string stored(hash);
  std::string computed = hasher().Run(text, stored);
  OPENSSL_cleanse(text.data(), text.size());
  if (computed.size() != stored.size()) return false;
  return CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
}

}  // namespace murvale::api::auth
