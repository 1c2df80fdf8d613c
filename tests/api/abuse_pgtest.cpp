// Rate limits, the bounded hashing queue and closed sign-up, through the real routes.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "database/user_details.h"
#include "database/users.h"
#include "security/passwords.h"
#include "support/app_server.h"

namespace murvale {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using Clock = security::BucketTable::Clock;

std::string signupBody(const std::string& username) {
  return R"({"username":")" + username +
         R"(","password":"pw","confirm_password":"pw","asymmetric_private_key":"priv",)"
         R"("asymmetric_public_key":"pub","symmetric_key":"sym"})";
}

std::string loginBody(const std::string& username, const std::string& password = "pw") {
  return R"({"username":")" + username + R"(","password":")" + password + R"("})";
}

// Low limits on a clock the test moves:
//   login per username 3 a minute (one per 20 s), per address 6 a minute (one per 10 s),
//   sign-up per address 2 an hour (one per 30 min), session 4 a minute (one per 15 s).
class AbuseTest : public testing::AppTest {
 protected:
  void ConfigureApp(api::App& app) override {
    api::RateLimits::Rates rates{util::Rate{3, minutes(1), 3}, util::Rate{6, minutes(1), 6},
                                 util::Rate{2, hours(1), 2}, util::Rate{4, minutes(1), 4}};
    app.limits = std::make_unique<api::RateLimits>(
        rates, 1000, [this] { return kStart + std::chrono::seconds(seconds_.load()); });
    app.signupOpen = signupOpen_;
  }

  void Advance(std::int64_t seconds) { seconds_ += seconds; }

  testing::HttpReply PostFrom(const std::string& address, const std::string& target,
                              const std::string& body) {
    SendFrom(address);
    auto reply = Send("POST", target, body);
    SendFrom("");
    return reply;
  }

  // Expects the refusal of a limit, waiting `retryAfter` seconds.
  static void ExpectTooMany(const testing::HttpReply& r, const std::string& retryAfter) {
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "Too Many Requests\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Retry-After"), retryAfter);
  }

  // Far from the clock's epoch, like a real steady clock's reading.
  static constexpr Clock::time_point kStart = Clock::time_point() + hours(100);
  std::atomic<std::int64_t> seconds_{0};
  bool signupOpen_ = true;
};

TEST_F(AbuseTest, LoginIsLimitedPerUsernameTriedWhateverTheAddress) {
  ASSERT_EQ(PostFrom("127.0.0.50", "/api/v1/signup", signupBody("alice")).status, 204);
  // Each try from another address, so that only the username's limit counts.
  int address = 10;
  auto login = [&](const std::string& user, const std::string& password) {
    return PostFrom("127.0.0." + std::to_string(address++), "/api/v1/login",
                    loginBody(user, password));
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("alice", "guess").status, 401);
  // Past the burst even the right password waits, and no hash is spent on it.
  ExpectTooMany(login("alice", "guess"), "20");
  ExpectTooMany(login("alice", "pw"), "20");
  // Other names, existing or not, are not held up.
  EXPECT_EQ(login("bob", "pw").status, 401);
  ExpectTooMany(login("alice", "pw"), "20");
  Advance(5);
  ExpectTooMany(login("alice", "pw"), "15");
  Advance(15);
  EXPECT_EQ(login("alice", "pw").status, 200);
  ExpectTooMany(login("alice", "pw"), "20");
  EXPECT_EQ(App().limits->Refusals()[0],
            (std::pair<std::string_view, std::uint64_t>("login_user", 5)));
}

TEST_F(AbuseTest, LoginIsLimitedPerAddressCountingEveryTry) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(PostFrom("127.0.0.2", "/api/v1/login", loginBody("user" + std::to_string(i))).status,
              401);
  }
  // A body that does not decode counts too.
  EXPECT_EQ(PostFrom("127.0.0.2", "/api/v1/login", "not json").status, 401);
  ExpectTooMany(PostFrom("127.0.0.2", "/api/v1/login", loginBody("user9")), "10");
  ExpectTooMany(PostFrom("127.0.0.2", "/api/v1/login", "not json"), "10");
  // Another address has its own allowance.
  EXPECT_EQ(PostFrom("127.0.0.3", "/api/v1/login", loginBody("user9")).status, 401);
  Advance(10);
  EXPECT_EQ(PostFrom("127.0.0.2", "/api/v1/login", loginBody("user9")).status, 401);
  ExpectTooMany(PostFrom("127.0.0.2", "/api/v1/login", loginBody("user9")), "10");
}

TEST_F(AbuseTest, FailedLoginsAreCountedPerAddressForTheHashingQueue) {
  ASSERT_EQ(PostFrom("127.0.0.30", "/api/v1/signup", signupBody("frank")).status, 204);
  auto& limits = *App().limits;
  struct Case {
    std::string body;
    int status;
    double failures;  // of 127.0.0.31 after the login
  };
  const std::vector<Case> cases = {
      {loginBody("frank"), 200, 0},
      {loginBody("frank", "wrong"), 401, 0.2},
      {loginBody("nobody"), 401, 0.4},
      // A body that does not decode costs no hash, and is no failed guess.
      {"not json", 401, 0.4},
      {loginBody("frank"), 200, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(PostFrom("127.0.0.31", "/api/v1/login", c.body).status, c.status);
    EXPECT_DOUBLE_EQ(limits.FailedLogins("127.0.0.31"), c.failures);
  }
  EXPECT_EQ(limits.FailedLogins("127.0.0.30"), 0);
}

TEST_F(AbuseTest, SignupIsLimitedPerAddress) {
  EXPECT_EQ(PostFrom("127.0.0.4", "/api/v1/signup", signupBody("a1")).status, 204);
  EXPECT_EQ(PostFrom("127.0.0.4", "/api/v1/signup", "{}").status, 422);
  ExpectTooMany(PostFrom("127.0.0.4", "/api/v1/signup", signupBody("a2")), "1800");
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE username = 'a2'"), "0");
  EXPECT_EQ(PostFrom("127.0.0.5", "/api/v1/signup", signupBody("a2")).status, 204);
  // Logging in is not signing up.
  EXPECT_EQ(PostFrom("127.0.0.4", "/api/v1/login", loginBody("a1")).status, 200);
  Advance(1800);
  EXPECT_EQ(PostFrom("127.0.0.4", "/api/v1/signup", signupBody("a3")).status, 204);
}

TEST_F(AbuseTest, EveryAuthenticatedRouteIsLimitedPerSession) {
  SendFrom("127.0.0.6");
  const std::string first = SignupAndLogin("s1");
  SendFrom("127.0.0.7");
  const std::string second = SignupAndLogin("s2");
  SendFrom("");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send("GET", "/api/v1/auth/check", "", {first}).status, 200);
  EXPECT_EQ(Send("GET", "/api/v1/auth/users?username=s2", "", {first}).status, 200);
  // Any route behind the gate, from any address, draws on the same session's allowance.
  SendFrom("127.0.0.8");
  ExpectTooMany(Send("GET", "/api/v1/auth/check", "", {first}), "15");
  ExpectTooMany(
      Send("POST", "/api/v1/auth/message_expiry", R"({"message_expiry":"one_hour"})", {first}),
      "15");
  SendFrom("");
  EXPECT_EQ(Scalar("SELECT message_expiry_default FROM users WHERE username = 's1'"), "no_expiry");
  EXPECT_EQ(Send("GET", "/api/v1/auth/check", "", {second}).status, 200);
  // Without a valid session the gate still answers as before: the limit counts sessions only.
  auto none = Send("GET", "/api/v1/auth/check");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "Forbidden\n");
  EXPECT_EQ(Send("GET", "/api/v1/auth/check", "", {"Cookie: session_token=nonsense"}).status, 401);
  Advance(15);
  EXPECT_EQ(Send("GET", "/api/v1/auth/check", "", {first}).status, 200);
}

class ClosedSignupTest : public AbuseTest {
 protected:
  ClosedSignupTest() { signupOpen_ = false; }
};

TEST_F(ClosedSignupTest, SignupIsForbiddenWhileUsersMadeOtherwiseLogIn) {
  for (const std::string& body : {signupBody("eve"), std::string("{}"), std::string()}) {
    SCOPED_TRACE(body);
    auto r = Send("POST", "/api/v1/signup", body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Forbidden\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.hasHeader("Retry-After"));
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "0");

  // As the seeding run and the admin program make users: through the store.
  models::User user;
  user.Username = "made";
  user.Password = security::HashPassword("pw", 4).value();
  user.AsymmetricPrivateKey = "priv";
  user.AsymmetricPublicKey = "pub";
  user.SymmetricKey = "sym";
  {
    auto conn = pool().Acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(database::CreateUser(**conn, user));
  }
  EXPECT_EQ(Send("POST", "/api/v1/login", loginBody("made")).status, 200);
}

// SIGNUP=invite: a name signs up once, and only with an operator's invitation still valid.
class InvitedSignupTest : public AbuseTest {
 protected:
  void ConfigureApp(api::App& app) override {
    AbuseTest::ConfigureApp(app);
    app.limits.reset();
    app.signupByInvitation = true;
  }
};

TEST_F(InvitedSignupTest, OnlyAnInvitedNameSignsUpAndItsInvitationIsUsedUp) {
  auto forbidden = [&](const std::string& name) {
    auto r = Send("POST", "/api/v1/signup", signupBody(name));
    return r.status == 403 && r.body == "Forbidden\n";
  };
  EXPECT_TRUE(forbidden("guest"));
  {
    auto conn = pool().Acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(database::InviteUser(**conn, "guest", util::Time::Now().AddSeconds(3600)));
    ASSERT_TRUE(database::InviteUser(**conn, "late", util::Time::Now().AddSeconds(-1)));
  }
  EXPECT_TRUE(forbidden("other"));
  EXPECT_TRUE(forbidden("late")) << "an expired invitation counts for nothing";
  EXPECT_EQ(Send("POST", "/api/v1/signup", signupBody("guest")).status, 204);
  EXPECT_EQ(Send("POST", "/api/v1/login", loginBody("guest")).status, 200);
  EXPECT_EQ(Scalar("SELECT string_agg(username, ',') FROM invitations"), "late");
  // The name is taken now, and the invitation gone: a second sign-up is refused either way.
  EXPECT_EQ(Send("POST", "/api/v1/signup", signupBody("guest")).status, 422);
  {
    auto conn = pool().Acquire();
    ASSERT_TRUE(conn);
    auto taken = database::InviteUser(**conn, "guest", util::Time::Now().AddSeconds(3600));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, Error::Kind::kUniqueViolation);
  }
}

// Holds every hashing thread with a job that waits until released, as a slow hasher would.
class BusyHashers {
 public:
  BusyHashers() {
    auto& hashers = security::Hashers();
    for (unsigned i = 0; i < hashers.Threads(); ++i) {
      threads_.emplace_back([this, &hashers] {
        (void)hashers.Run(
            [this] {
              std::unique_lock lock(mu_);
              ++running_;
              cv_.notify_all();
              cv_.wait(lock, [&] { return released_; });
            },
            std::nullopt);
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == threads_.size(); });
  }
  ~BusyHashers() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

TEST_F(AbuseTest, AFullHashingQueueAnswersLoginAndSignupAtOnce) {
  ASSERT_EQ(PostFrom("127.0.0.20", "/api/v1/signup", signupBody("carol")).status, 204);
  const std::string cookie = SignupAndLogin("dave");
  auto& hashers = security::Hashers();
  const std::uint64_t refusedBefore = hashers.Refusals();
  {
    BusyHashers busy;
    hashers.SetMaxWaiting(0);
    struct Case {
      std::string target, body, address;
    };
    for (const auto& c : std::vector<Case>{{"/api/v1/login", loginBody("carol"), "127.0.0.21"},
                                           {"/api/v1/login", loginBody("nobody"), "127.0.0.22"},
                                           {"/api/v1/signup", signupBody("erin"), "127.0.0.23"}}) {
      SCOPED_TRACE(c.target + " " + c.body);
      auto r = PostFrom(c.address, c.target, c.body);
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.body, "Service Unavailable\n");
      EXPECT_EQ(r.header("Retry-After"), "1");
    }
    hashers.SetMaxWaiting(std::numeric_limits<std::size_t>::max());
  }
  EXPECT_EQ(hashers.Refusals() - refusedBefore, 3u);
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE username = 'erin'"), "0");
  // Once there is room, the same requests go through.
  EXPECT_EQ(PostFrom("127.0.0.21", "/api/v1/login", loginBody("carol")).status, 200);
  EXPECT_EQ(PostFrom("127.0.0.23", "/api/v1/signup", signupBody("erin")).status, 204);
  EXPECT_EQ(Send("GET", "/api/v1/auth/check", "", {cookie}).status, 200);
}

}  // namespace
}  // namespace murvale
