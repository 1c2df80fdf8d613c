#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/forwarded.h"
#include "http/message.h"
#include "security/buckets.h"
#include "security/hash_queue.h"
#include "util/rate.h"

namespace murvale::api {

// The request limits of one server instance, held in its memory: several instances behind a
// balancer each count on their own.
class RateLimits {
 public:
  enum class Limit { kLoginUser, kLoginAddress, kSignupAddress, kSession };
  static constexpr std::size_t kLimits = 4;

  // Each limit's rate, or nullopt for none.
  struct Rates {
    std::optional<util::Rate> loginUser;
    std::optional<util::Rate> loginAddress;
    std::optional<util::Rate> signupAddress;
    std::optional<util::Rate> session;
  };

  using Now = std::function<security::BucketTable::Clock::time_point()>;

  // Each limit, and the count of failed logins, remembers `entries` keys (about 80 bytes each).
  // `now` is the clock, for tests.
  explicit RateLimits(const Rates& rates, std::size_t entries = kDefaultEntries, Now now = {});

  // Counts a request against `limit` for `key`. nullopt when it may go on; otherwise the answer
  // to give instead: 429 "Too Many Requests" with Retry-After in seconds. `turn`, when given,
  // receives where the request stands in the hashing queue: the less of its allowance the key
  // has used, the sooner.
  std::optional<http::Response> Take(Limit limit, std::string_view key,
                                     security::HashQueue::Turn* turn = nullptr);

  // Failed logins (a wrong password, a name nobody has) of an address lately, from 0 (none) to 1
  // (five or more in the last ten minutes), whatever the limits: a login's place in the hashing
  // queue. A flood of guesses then waits behind the logins of addresses that do not fail, even
  // when each flooding address stays within its rate limit.
  double FailedLogins(std::string_view address);
  void CountFailedLogin(std::string_view address);

  // Where a limit stands for one client, for the operators: the limit's name, how much of its
  // burst is used (0 to 1), and how long until the next request is let through (0: at once).
  struct Standing {
    std::string_view limit;
    double used = 0;
    std::int64_t retryAfterSeconds = 0;
  };
  // Every limit that holds `who`, a username or a client address as text ("192.0.2.7",
  // "2001:db8::1", which counts by its /64): the login limit of a name, the login and sign-up
  // limits of an address, and the address's failed logins ("failed_logins", which only orders
  // the hashing queue). Limits that are off and keys not held are left out.
  std::vector<Standing> Show(std::string_view who);
  // Fills the buckets Show would list for `who`; returns the names of those it held.
  std::vector<std::string_view> Lift(std::string_view who);

  // The refusals of each limit so far, by name ("login_user", "login_address",
  // "signup_address", "session"), for metrics; a limit that is off counts none.
  std::array<std::pair<std::string_view, std::uint64_t>, kLimits> Refusals() const;

  // An attacker needs a quarter of a million addresses (or /64 networks) to make a limit forget
  // one; the four limits together take some 80 MB at most when full, and grow only as keys come.
  static constexpr std::size_t kDefaultEntries = 1 << 18;

 private:
  std::array<std::unique_ptr<security::BucketTable>, kLimits> tables_;
  security::BucketTable failures_;
  Now now_;
};

// A client address's text as the limits key it (an IPv6 address by its /64 network), or
// nullopt for text that is no address.
std::optional<std::string> AddressKey(std::string_view address);

// The client a request comes from, as the limits key it: the connection's peer, or the client
// named by a trusted proxy (http/). An IPv6 address counts by its /64 network, which a single
// subscriber is commonly given whole.
std::string ClientKey(const http::Request& request, const http::TrustedProxies& trusted);

}  // namespace murvale::api
