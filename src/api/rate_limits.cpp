/*
 * Counts requests in one bucket table per limit and turns a refusal into a 429 answer. Take picks
 * the table by its Limit value and charges the key; failed logins are counted apart, in a table
 * that refuses nothing and only yields a share used. AddressKey and ClientKey reduce addresses to
 * the same key form through keyOf, so that what Show and Lift look up for an operator matches what
 * requests were counted under. Time comes from now_, which tests can replace.
 */
#include "api/rate_limits.h"

#include <arpa/inet.h>

#include <cstring>

#include "api/responses.h"

namespace murvale::api {
namespace {

// The order must match the Limit enum and the array in the constructor: all three are tied
// together by index alone.
constexpr std::array<std::string_view, RateLimits::kLimits> kNames = {"login_user", "login_address",
                                                                      "signup_address", "session"};

}  // namespace

// The failure table is built whatever the rates are, so failed logins count even when the four
// limits are off.
RateLimits::RateLimits(const Rates& rates, std::size_t entries, Now now)
    : failures_({5, std::chrono::minutes(10), 5}, entries), now_(std::move(now)) {
  if (!now_) now_ = [] { return security::BucketTable::Clock::now(); };
  const std::optional<util::Rate>* each[kLimits] = {&rates.loginUser, &rates.loginAddress,
                                                    &rates.signupAddress, &rates.session};
  for (std::size_t i = 0; i < kLimits; ++i) {
    // A limit without a rate keeps a null table, and that null is how the other methods know it is
    // off.
    if (*each[i]) tables_[i] = std::make_unique<security::BucketTable>(**each[i], entries);
  }
}

std::optional<http::Response> RateLimits::Take(Limit limit, std::string_view key,
                                               security::HashQueue::Turn* turn) {
  const auto& table = tables_[static_cast<std::size_t>(limit)];
  if (!table) {
    // With the limit off there is no usage to rank by, so the request is queued as if its key had
    // used nothing.
    if (turn != nullptr) turn->used = 0;
    return std::nullopt;
  }
  auto verdict = table->Take(key, now_());
  // Set before the verdict is acted on, so the caller's turn is filled in for a refused request
  // too.
  if (turn != nullptr) turn->used = verdict.used;
  if (verdict.allowed) return std::nullopt;
  http::Response refusal = ErrorResponse(429, "Too Many Requests");
  refusal.Set("Retry-After", std::to_string(security::RetryAfterSeconds(verdict.retryAfter)));
  return refusal;
}

double RateLimits::FailedLogins(std::string_view address) {
  return failures_.Used(address, now_());
}

void RateLimits::CountFailedLogin(std::string_view address) {
  // Past five the bucket stays empty: that is all the order needs to know.
  (void)failures_.Take(address, now_());
}

std::array<std::pair<std::string_view, std::uint64_t>, RateLimits::kLimits> RateLimits::Refusals()
    const {
  std::array<std::pair<std::string_view, std::uint64_t>, kLimits> out;
  for (std::size_t i = 0; i < kLimits; ++i) {
    out[i] = {kNames[i], tables_[i] ? tables_[i]->Refusals() : 0};
  }
  return out;
}

namespace {

// The key of an address the peer or a trusted proxy named: an IPv6 one by its network.
std::string keyOf(std::string address) {
  // Text without a colon, such as IPv4, and text that does not parse are their own key. For IPv6
  // the first 8 of 16 bytes are kept: 2001:db8::1 and 2001:db8::2 share a key, while
  // 2001:db8:0:1::1 differs in the eighth byte. The result holds raw bytes and is not printable
  // text.
  in6_addr v6;
  if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
    return address;
  }
  // The network's 8 bytes, marked so that they cannot equal an IPv4 address's text.
  std::string key = "6:";
  key.append(reinterpret_cast<const char*>(v6.s6_addr), 8);
  return key;
}

}  // namespace

std::optional<std::string> AddressKey(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise. The check comes
  // before keyOf because keyOf would pass a username through as if it were an address.
  const std::string text(address);
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1 && inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
    return std::nullopt;
  }
  return keyOf(text);
}

std::string ClientKey(const http::Request& request, const http::TrustedProxies& trusted) {
  return keyOf(http::ClientAddress(request, trusted));
}

std::vector<RateLimits::Standing> RateLimits::Show(std::string_view who) {
  std::vector<Standing> out;
  // Read once, so that the standings in one answer are measured at the same moment.
  const auto now = now_();
  auto look = [&](std::string_view name, security::BucketTable* table, std::string_view key) {
    if (table == nullptr) return;
    if (auto v = table->Peek(key, now)) {
      out.push_back({name, v->used, v->allowed ? 0 : security::RetryAfterSeconds(v->retryAfter)});
    }
  };
  // The text is looked up as a login name whatever it looks like; the address tables are consulted
  // only if it also parses as an address.
  look(kNames[0], tables_[0].get(), who);
  if (auto address = AddressKey(who)) {
    look(kNames[1], tables_[1].get(), *address);
    look(kNames[2], tables_[2].get(), *address);
    look("failed_logins", &failures_, *address);
  }
  return out;
}

std::vector<std::string_view> RateLimits::Lift(std::string_view who) {
  std::vector<std::string_view> lifted;
  // These lookups mirror those in Show, name for name and key for key. Change both together, or
  // operators would see a bucket they cannot lift.
  auto lift = [&](std::string_view name, security::BucketTable* table, std::string_view key) {
    if (table != nullptr && table->Lift(key)) lifted.push_back(name);
  };
  lift(kNames[0], tables_[0].get(), who);
  if (auto address = AddressKey(who)) {
    lift(kNames[1], tables_[1].get(), *address);
    lift(kNames[2], tables_[2].get(), *address);
    lift("failed_logins", &failures_, *address);
  }
  return lifted;
}

}  // namespace murvale::api
