#include "api/rate_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvale::api {
namespace {

using std::chrono::minutes;

TEST(RateLimits, ClientsAreKeyedByAddressAndIpv6ByItsNetwork) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      // One subscriber's /64.
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      // Text forms of the same address.
      {"2001:db8::1", "2001:0db8:0000:0000::0001", true},
      {"", "", true},
      {"", "192.0.2.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    http::Request a, b;
    a.peer = c.a;
    b.peer = c.b;
    EXPECT_EQ(ClientKey(a, {}) == ClientKey(b, {}), c.same);
  }
  http::Request v4;
  v4.peer = "192.0.2.1";
  EXPECT_EQ(ClientKey(v4, {}), "192.0.2.1");
  // Behind a trusted proxy, the client it names; from anyone else the header counts for nothing.
  auto proxy = http::TrustedProxies::Parse("192.0.2.1");
  ASSERT_TRUE(proxy);
  v4.headers.push_back({"X-Forwarded-For", "198.51.100.7"});
  EXPECT_EQ(ClientKey(v4, *proxy), "198.51.100.7");
  v4.peer = "192.0.2.9";
  EXPECT_EQ(ClientKey(v4, *proxy), "192.0.2.9");
}

TEST(RateLimits, EachLimitCountsOnItsOwnAndOffNeverRefuses) {
  auto now = security::BucketTable::Clock::time_point() + std::chrono::hours(1);
  RateLimits limits(
      {util::Rate{1, minutes(1), 1}, std::nullopt, util::Rate{1, minutes(1), 2}, std::nullopt}, 100,
      [&] { return now; });
  using L = RateLimits::Limit;
  security::HashQueue::Turn turn;
  EXPECT_FALSE(limits.Take(L::kLoginUser, "k", &turn));
  EXPECT_EQ(turn.used, 0);
  auto refused = limits.Take(L::kLoginUser, "k", &turn);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "Too Many Requests\n");
  EXPECT_EQ(refused->HeaderValue("Retry-After"), "60");
  EXPECT_EQ(turn.used, 1);
  // The same key under another limit is another bucket.
  EXPECT_FALSE(limits.Take(L::kSignupAddress, "k", &turn));
  EXPECT_EQ(turn.used, 0);
  EXPECT_FALSE(limits.Take(L::kSignupAddress, "k", &turn));
  EXPECT_EQ(turn.used, 0.5);
  EXPECT_TRUE(limits.Take(L::kSignupAddress, "k"));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(limits.Take(L::kLoginAddress, "k"));
    ASSERT_FALSE(limits.Take(L::kSession, "k", &turn));
  }
  // Off: nothing used, so a hash in its turn ranks with the quietest clients.
  EXPECT_EQ(turn.used, 0);
  using Count = std::pair<std::string_view, std::uint64_t>;
  auto counts = limits.Refusals();
  EXPECT_EQ(std::vector<Count>(counts.begin(), counts.end()),
            (std::vector<Count>{
                {"login_user", 1}, {"login_address", 0}, {"signup_address", 1}, {"session", 0}}));
  now += minutes(1);
  EXPECT_FALSE(limits.Take(L::kLoginUser, "k"));
}

// What the operators see and lift: a name's login limit, an address's limits by the key the
// requests use (an IPv6 address by its /64), and nothing of a key no limit holds.
TEST(RateLimits, ShowAndLiftFindANameOrAnAddressByTheKeyRequestsUse) {
  auto now = security::BucketTable::Clock::time_point() + std::chrono::hours(1);
  RateLimits limits({util::Rate{1, minutes(1), 1}, util::Rate{2, minutes(1), 2},
                     util::Rate{1, minutes(1), 1}, std::nullopt},
                    100, [&] { return now; });
  using L = RateLimits::Limit;
  ASSERT_FALSE(limits.Take(L::kLoginUser, "alice"));
  ASSERT_TRUE(limits.Take(L::kLoginUser, "alice"));
  http::Request request;
  request.peer = "2001:db8:1:2::7";
  const std::string key = ClientKey(request, {});
  ASSERT_FALSE(limits.Take(L::kLoginAddress, key));
  limits.CountFailedLogin(key);

  auto shown = limits.Show("alice");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].limit, "login_user");
  EXPECT_EQ(shown[0].used, 1);
  EXPECT_EQ(shown[0].retryAfterSeconds, 60);
  // Another address of the same /64 names the same client.
  auto address = limits.Show("2001:db8:1:2::ffff");
  ASSERT_EQ(address.size(), 2u);
  EXPECT_EQ(address[0].limit, "login_address");
  EXPECT_EQ(address[0].used, 0.5);
  EXPECT_EQ(address[0].retryAfterSeconds, 0);
  EXPECT_EQ(address[1].limit, "failed_logins");
  EXPECT_TRUE(limits.Show("bob").empty());
  EXPECT_TRUE(limits.Show("2001:db8:1:3::7").empty());

  EXPECT_EQ(limits.Lift("alice"), std::vector<std::string_view>{"login_user"});
  EXPECT_FALSE(limits.Take(L::kLoginUser, "alice")) << "the lifted name is let through";
  EXPECT_EQ(limits.Lift("2001:db8:1:2::1"),
            (std::vector<std::string_view>{"login_address", "failed_logins"}));
  EXPECT_EQ(limits.FailedLogins(key), 0);
  EXPECT_TRUE(limits.Lift("nobody").empty());
  EXPECT_FALSE(AddressKey("not an address"));
}

TEST(RateLimits, FailedLoginsRankAnAddressLaterAndAreForgottenSlowly) {
  auto now = security::BucketTable::Clock::time_point() + std::chrono::hours(1);
  // All limits off: the count of failures serves the hashing queue's order regardless.
  RateLimits limits({}, 100, [&] { return now; });
  EXPECT_EQ(limits.FailedLogins("192.0.2.1"), 0);
  std::vector<double> seen;
  for (int i = 0; i < 7; ++i) {
    limits.CountFailedLogin("192.0.2.1");
    seen.push_back(limits.FailedLogins("192.0.2.1"));
  }
  EXPECT_EQ(seen, (std::vector<double>{0.2, 0.4, 0.6, 0.8, 1, 1, 1}));
  EXPECT_EQ(limits.FailedLogins("192.0.2.2"), 0);
  // One failure is forgotten every two minutes.
  now += minutes(2);
  EXPECT_DOUBLE_EQ(limits.FailedLogins("192.0.2.1"), 0.8);
  now += minutes(10);
  EXPECT_EQ(limits.FailedLogins("192.0.2.1"), 0);
  // Failures are no refusals.
  for (const auto& [name, count] : limits.Refusals()) EXPECT_EQ(count, 0u) << name;
}

}  // namespace
}  // namespace murvale::api
