/*
 * Checks how settings are read from two layers of variables, the process environment and a .env
 * file, and become typed values or a one-line error. Many tests build an Environment from two
 * literal maps, the environment first and the file second, and hand it to LoadSettings. Others ask
 * RequireSetting for a single name or feed raw text to ParseDotEnv. The last test joins the
 * pieces, using a real file and the real process environment. Tests that need files create them in
 * a temporary directory owned by the fixture.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace murvale::app {
namespace {

namespace fs = std::filesystem;

// The password inside doubles as a marker: tests of error messages search for it to prove that the
// URL was not echoed.
constexpr std::string_view kSecretUrl = "postgres://app:hunter2@db/murvale";

// Gives a test its own directory for setting files and removes it afterwards with whatever the
// test left there.
class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string;
    // dir_ takes the finished name only once the directory exists.
    std::string pattern = (fs::temp_directory_path() / "murvale-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a file into the test's directory and returns its path. Binary mode keeps line endings
  // as given, which the newline tests rely on. The temporary stream closes at the end of its
  // statement, so the content is on disk before the path is returned.
  std::string File(const std::string& name, std::string_view content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(SettingsTest, DefaultsNeedOnlyTheDatabaseUrl) {
  // The second map, standing for the .env file, is empty, so whatever is not the database URL here
  // has to come from a default.
  auto s = LoadSettings(Environment({{"DATABASE_URL", std::string(kSecretUrl)}}, {}));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->databaseUrl, kSecretUrl);
  EXPECT_EQ(s->port, 8080);
  EXPECT_EQ(s->attachmentsDir, "");
  EXPECT_EQ(s->bcryptCost, 14);
  EXPECT_EQ(s->dbPoolSize, 32u);
  EXPECT_EQ(s->dbStatementTimeoutSeconds, 30u);
  EXPECT_EQ(s->requestTimeoutSeconds, 60u);
  EXPECT_EQ(s->listenAddress, "");
  EXPECT_EQ(s->maxBodyBytes, 67108864u);
  EXPECT_EQ(s->headerTimeoutSeconds, 60u);
  EXPECT_EQ(s->idleTimeoutSeconds, 300u);
  EXPECT_EQ(s->ioThreads, 0u);
  EXPECT_EQ(s->maxConnections, 0u);
  EXPECT_EQ(s->maxInFlight, 0u);
  EXPECT_EQ(s->maxAnswersInFlightBytes, 0u);
  EXPECT_EQ(s->maxHeaderFields, 4096u);
  EXPECT_EQ(s->minBodyRateBytesPerSecond, 1024u);
  EXPECT_EQ(s->adminHost, "127.0.0.1");
  EXPECT_EQ(s->adminPort, 9464);
  EXPECT_EQ(s->shutdownTimeoutSeconds, 25u);
  EXPECT_EQ(s->drainDelaySeconds, 0u);
  EXPECT_FALSE(s->accessLogJson);
  EXPECT_TRUE(s->requestLogPlain);
  using std::chrono::hours;
  using std::chrono::minutes;
  // A rate is a count, a period and a burst: this one is ten a minute with five at once, written
  // 10/1m,5 as a setting.
  EXPECT_EQ(s->rateLimitLoginUser, (util::Rate{10, minutes(1), 5}));
  EXPECT_EQ(s->rateLimitLoginAddress, (util::Rate{60, minutes(1), 20}));
  EXPECT_EQ(s->rateLimitSignupAddress, (util::Rate{30, hours(1), 10}));
  EXPECT_EQ(s->rateLimitSession, (util::Rate{6000, minutes(1), 600}));
  EXPECT_EQ(s->maxQueuedHashes, 0u);
  EXPECT_TRUE(s->signupOpen);
  EXPECT_TRUE(s->events);
  EXPECT_EQ(s->eventsMaxConnections, 0u);  // derived from the descriptor limit
  EXPECT_EQ(s->eventsMaxPerSession, 8u);
  EXPECT_EQ(s->eventsMaxPerAddress, 0u);
  EXPECT_EQ(s->eventsMaxKeys, 1000u);
  EXPECT_EQ(s->eventsMaxKeyBytes, 0u);
  EXPECT_EQ(s->eventsMaxTotalKeyBytes, 0u);
  EXPECT_EQ(s->eventsMaxPartialBytes, 0u);
  EXPECT_EQ(s->eventsQueue, 256u);
  // A quarter of the physical memory.
  auto memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // The lower bound leaves 16384 bytes of slack for rounding, for example when the page count is
  // divided by four before it is multiplied by the page size. The upper bound has none, so the
  // default may not exceed a quarter.
  EXPECT_GE(s->maxBodiesInFlightBytes, memory / 4 - 4096 * 4);
  EXPECT_LE(s->maxBodiesInFlightBytes, memory / 4);
}

TEST_F(SettingsTest, ReadsEverySetting) {
  // Values differ from the defaults, so a setting that is ignored or stored in the wrong field
  // shows up. Several sit at the edge of their range, such as 65535 for PORT and 4 for
  // BCRYPT_COST; the test of bad numbers holds the neighbours just outside, 65536 and 3.
  Variables env = {
      {"DATABASE_URL", "postgres://x"},
      {"PORT", "65535"},
      {"ATTACHMENTS_DIR", "/srv/a"},
      {"BCRYPT_COST", "4"},
      {"DB_POOL_SIZE", "1"},
      {"DB_STATEMENT_TIMEOUT_SECONDS", "86400"},
      {"REQUEST_TIMEOUT_SECONDS", "7"},
      {"LISTEN_ADDRESS", "[::1]"},
      {"MAX_BODY_BYTES", "18446744073709551615"},
      {"HEADER_TIMEOUT_SECONDS", "5"},
      {"IDLE_TIMEOUT_SECONDS", "86400"},
      {"IO_THREADS", "3"},
      {"MAX_CONNECTIONS", "4294967295"},
      {"MAX_CONNECTIONS_PER_ADDRESS", "12"},
      {"MAX_IN_FLIGHT", "7"},
      {"MAX_ANSWERS_IN_FLIGHT_BYTES", "1048576"},
      {"MAX_HEADER_FIELDS", "65535"},
      {"MAX_BODIES_IN_FLIGHT_BYTES", "1"},
      {"MIN_BODY_RATE_BYTES_PER_SECOND", "0"},
      {"ADMIN_ADDRESS", "[::1]:9100"},
      {"SHUTDOWN_TIMEOUT_SECONDS", "3600"},
      {"DRAIN_DELAY_SECONDS", "3600"},
      {"ACCESS_LOG", "json"},
      {"REQUEST_LOG", "off"},
      {"RATE_LIMIT_LOGIN_USER", "3/1s,1"},
      {"RATE_LIMIT_LOGIN_ADDRESS", "off"},
      {"RATE_LIMIT_SIGNUP_ADDRESS", "1/1d,2"},
      {"RATE_LIMIT_SESSION", "100/10s,50"},
      {"MAX_QUEUED_HASHES", "9"},
      {"SIGNUP", "closed"},
      {"EVENTS", "off"},
      {"EVENTS_MAX_CONNECTIONS", "1"},
      {"EVENTS_MAX_PER_SESSION", "2"},
      {"EVENTS_MAX_PER_ADDRESS", "5"},
      {"EVENTS_MAX_KEYS", "4294967295"},
      {"EVENTS_MAX_KEY_BYTES", "4096"},
      {"EVENTS_MAX_TOTAL_KEY_BYTES", "1048576"},
      {"EVENTS_MAX_PARTIAL_BYTES", "65536"},
      {"EVENTS_QUEUE", "3"},
  };
  auto s = LoadSettings(Environment(env, {}));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->port, 65535);
  EXPECT_EQ(s->attachmentsDir, "/srv/a");
  EXPECT_EQ(s->bcryptCost, 4);
  EXPECT_EQ(s->dbPoolSize, 1u);
  EXPECT_EQ(s->dbStatementTimeoutSeconds, 86400u);
  EXPECT_EQ(s->requestTimeoutSeconds, 7u);
  EXPECT_EQ(s->listenAddress, "[::1]");
  // This is 2^64 - 1, the largest value 64 bits can hold, so parsing must not pass through a
  // signed or narrower type.
  EXPECT_EQ(s->maxBodyBytes, 18446744073709551615u);
  EXPECT_EQ(s->headerTimeoutSeconds, 5u);
  EXPECT_EQ(s->idleTimeoutSeconds, 86400u);
  EXPECT_EQ(s->ioThreads, 3u);
  EXPECT_EQ(s->maxConnections, 4294967295u);
  EXPECT_EQ(s->maxConnectionsPerAddress, 12u);
  EXPECT_EQ(s->maxInFlight, 7u);
  EXPECT_EQ(s->maxAnswersInFlightBytes, 1048576u);
  EXPECT_EQ(s->maxHeaderFields, 65535u);
  EXPECT_EQ(s->maxBodiesInFlightBytes, 1u);
  EXPECT_EQ(s->minBodyRateBytesPerSecond, 0u);
  // The admin address is split into host and port and loses its brackets, while LISTEN_ADDRESS
  // above is carried with them.
  EXPECT_EQ(s->adminHost, "::1");
  EXPECT_EQ(s->adminPort, 9100);
  EXPECT_EQ(s->shutdownTimeoutSeconds, 3600u);
  EXPECT_EQ(s->drainDelaySeconds, 3600u);
  EXPECT_TRUE(s->accessLogJson);
  EXPECT_FALSE(s->requestLogPlain);
  using std::chrono::seconds;
  EXPECT_EQ(s->rateLimitLoginUser, (util::Rate{3, seconds(1), 1}));
  // A limit that is off is an empty optional, not a rate of zero.
  EXPECT_EQ(s->rateLimitLoginAddress, std::nullopt);
  // The period is compared in seconds: 1d becomes 86400.
  EXPECT_EQ(s->rateLimitSignupAddress, (util::Rate{1, seconds(86400), 2}));
  EXPECT_EQ(s->rateLimitSession, (util::Rate{100, seconds(10), 50}));
  EXPECT_EQ(s->maxQueuedHashes, 9u);
  EXPECT_FALSE(s->signupOpen);
  EXPECT_FALSE(s->signupByInvitation);
  // Inviting is a form of open sign-up, so it sets both flags, whereas closed above leaves both
  // false. Code that looks at signupOpen alone would therefore treat invitation-only sign-up as
  // open to everyone.
  auto invite = LoadSettings(Environment({{"DATABASE_URL", "x"}, {"SIGNUP", "invite"}}, {}));
  ASSERT_TRUE(invite.has_value()) << invite.error().message;
  EXPECT_TRUE(invite->signupOpen);
  EXPECT_TRUE(invite->signupByInvitation);
  EXPECT_FALSE(s->events);
  EXPECT_EQ(s->eventsMaxConnections, 1u);
  EXPECT_EQ(s->eventsMaxPerSession, 2u);
  EXPECT_EQ(s->eventsMaxPerAddress, 5u);
  EXPECT_EQ(s->eventsMaxKeys, 4294967295u);
  EXPECT_EQ(s->eventsMaxKeyBytes, 4096u);
  EXPECT_EQ(s->eventsMaxTotalKeyBytes, 1048576u);
  EXPECT_EQ(s->eventsMaxPartialBytes, 65536u);
  EXPECT_EQ(s->eventsQueue, 3u);
}

TEST_F(SettingsTest, RateLimitsOffTurnsEveryLimitOffButStillChecksThem) {
  Variables env = {{"DATABASE_URL", "postgres://x"},
                   {"RATE_LIMITS", "off"},
                   {"RATE_LIMIT_SESSION", "100/10s,50"}};
  auto s = LoadSettings(Environment(env, {}));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->rateLimitLoginUser, std::nullopt);
  EXPECT_EQ(s->rateLimitLoginAddress, std::nullopt);
  EXPECT_EQ(s->rateLimitSignupAddress, std::nullopt);
  // The session limit was given explicitly with a valid value, and the master switch still
  // overrides it.
  EXPECT_EQ(s->rateLimitSession, std::nullopt);
  // Turning the switch on adds no limits of its own; the session limit found here is the default,
  // since none is given.
  auto on = LoadSettings(Environment({{"DATABASE_URL", "x"}, {"RATE_LIMITS", "on"}}, {}));
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->rateLimitSession.has_value());

  // A mistyped limit is an error even while all are off: it would bite once they are on.
  env["RATE_LIMIT_SESSION"] = "100/10s";
  auto typo = LoadSettings(Environment(env, {}));
  ASSERT_FALSE(typo.has_value());
  EXPECT_EQ(typo.error().message,
            "RATE_LIMIT_SESSION must be N/PERIOD,BURST (as in 10/1m,5: ten a minute, five at "
            "once) or off");
}

TEST_F(SettingsTest, RejectsBadWordsNamingTheChoices) {
  struct Case {
    std::string name, value, message;
  };
  // Words are matched exactly, so OFF in capitals is refused where off is accepted. The rate cases
  // cover a missing burst and an unknown period unit, y. Counts that must be at least 1 refuse
  // both 0 and -1 with the same range message.
  const Case cases[] = {
      {"RATE_LIMITS", "no", "RATE_LIMITS must be on or off"},
      {"RATE_LIMITS", "OFF", "RATE_LIMITS must be on or off"},
      {"SIGNUP", "close", "SIGNUP must be open, closed or invite"},
      {"REQUEST_LOG", "json", "REQUEST_LOG must be plain or off"},
      {"RATE_LIMIT_LOGIN_USER", "10/1m",
       "RATE_LIMIT_LOGIN_USER must be N/PERIOD,BURST (as in 10/1m,5: ten a minute, five at once) "
       "or off"},
      {"RATE_LIMIT_SIGNUP_ADDRESS", "1/1y,1",
       "RATE_LIMIT_SIGNUP_ADDRESS must be N/PERIOD,BURST (as in 10/1m,5: ten a minute, five at "
       "once) or off"},
      {"MAX_QUEUED_HASHES", "0", "MAX_QUEUED_HASHES must be a whole number from 1 to 4294967295"},
      {"EVENTS", "no", "EVENTS must be on or off"},
      {"EVENTS_MAX_PER_SESSION", "0",
       "EVENTS_MAX_PER_SESSION must be a whole number from 1 to 4294967295"},
      {"EVENTS_MAX_KEYS", "-1", "EVENTS_MAX_KEYS must be a whole number from 1 to 4294967295"},
      {"EVENTS_QUEUE", "0", "EVENTS_QUEUE must be a whole number from 1 to 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    // The database URL is present, so the error can only concern the setting under test.
    auto s = LoadSettings(Environment({{"DATABASE_URL", "x"}, {c.name, c.value}}, {}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.message);
  }
}

// Covers the split of ADMIN_ADDRESS into host and port, turning the listener off, and the clash
// with the public port. Host names are refused: only literal addresses pass.
TEST_F(SettingsTest, TheOperatorsListenerTakesAnAddressLiteralAndPortOrNothing) {
  struct Case {
    Variables env;
    std::string host;  // "" when turned off
    int port;          // -1: refused with `error`
    std::string error;
  };
  const std::string kForm =
      "ADMIN_ADDRESS must be an IP address and port, like 127.0.0.1:9464 or [::1]:9464";
  // An IPv6 address needs brackets, because ::1:9464 without them is itself a valid IPv6 address
  // and leaves the port unclear. Port 0 is accepted as given, while a sign, an empty port or 65536
  // is not. The clash is checked against the effective values: PORT=9464 alone collides with the
  // default admin port, and the same PORT is fine once the listener is off. Turning it off empties
  // the host but leaves the port at 9464.
  const Case cases[] = {
      {{{"ADMIN_ADDRESS", "0.0.0.0:9000"}}, "0.0.0.0", 9000, ""},
      {{{"ADMIN_ADDRESS", "[2001:db8::7]:0"}}, "2001:db8::7", 0, ""},
      // Set but empty turns it off, unlike the other settings, where empty means unset.
      {{{"ADMIN_ADDRESS", ""}}, "", 9464, ""},
      {{{"ADMIN_ADDRESS", "localhost:9464"}}, "", -1, kForm},
      {{{"ADMIN_ADDRESS", "::1:9464"}}, "", -1, kForm},
      {{{"ADMIN_ADDRESS", "127.0.0.1"}}, "", -1, kForm},
      {{{"ADMIN_ADDRESS", "127.0.0.1:"}}, "", -1, kForm},
      {{{"ADMIN_ADDRESS", "127.0.0.1:65536"}}, "", -1, kForm},
      {{{"ADMIN_ADDRESS", "127.0.0.1:+80"}}, "", -1, kForm},
      // Never where the clients are, whatever the address.
      {{{"ADMIN_ADDRESS", "127.0.0.1:8080"}},
       "",
       -1,
       "ADMIN_ADDRESS must not use the public port (PORT)"},
      {{{"PORT", "9464"}}, "", -1, "ADMIN_ADDRESS must not use the public port (PORT)"},
      {{{"PORT", "9464"}, {"ADMIN_ADDRESS", ""}}, "", 9464, ""},
  };
  for (const Case& c : cases) {
    Variables env = c.env;
    env.emplace("DATABASE_URL", std::string(kSecretUrl));
    // Prints the case's own variables, not the copy with the database URL added.
    SCOPED_TRACE(testing::PrintToString(c.env));
    auto s = LoadSettings(Environment(env, {}));
    // A negative port marks a case that must be refused; no accepted port can be negative.
    if (c.port < 0) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->adminHost, c.host);
    EXPECT_EQ(s->adminPort, c.port);
  }
}

TEST_F(SettingsTest, AccessLogIsOffOrJson) {
  // An empty value counts as unset here, so it gives the default, which is off.
  for (std::string value : {"off", ""}) {
    auto s = LoadSettings(Environment({{"DATABASE_URL", "x"}, {"ACCESS_LOG", value}}, {}));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_FALSE(s->accessLogJson);
  }
  for (std::string value : {"JSON", "on", "text"}) {
    auto s = LoadSettings(Environment({{"DATABASE_URL", "x"}, {"ACCESS_LOG", value}}, {}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "ACCESS_LOG must be off or json");
  }
}

TEST_F(SettingsTest, MissingDatabaseUrlIsOneClearLine) {
  // Absent and empty must give the same error, as an empty URL is no more usable than none.
  for (const Variables& env : {Variables{}, Variables{{"DATABASE_URL", ""}}}) {
    auto s = LoadSettings(Environment(env, {}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "DATABASE_URL is not set");
  }
}

TEST_F(SettingsTest, RejectsBadNumbersWithoutShowingValues) {
  struct Case {
    std::string name, value;
  };
  // Three kinds of bad number: just outside the range, too large for the type, and not plain
  // digits. For example, 4294967296 is 2^32, one more than MAX_CONNECTIONS can hold, and
  // 18446744073709551616 is 2^64, which must be refused and not wrap round to 0. Spaces, signs,
  // hexadecimal, exponents and unit suffixes are refused too, even where the number they suggest
  // would be in range, as in 0x50 or +4.
  const Case cases[] = {
      {"PORT", "65536"},
      {"PORT", "-1"},
      {"PORT", " 80"},
      {"PORT", "80x"},
      {"PORT", "0x50"},
      {"BCRYPT_COST", "3"},
      {"BCRYPT_COST", "32"},
      {"DB_POOL_SIZE", "0"},
      {"DB_STATEMENT_TIMEOUT_SECONDS", "0"},
      {"DB_STATEMENT_TIMEOUT_SECONDS", "86401"},
      {"REQUEST_TIMEOUT_SECONDS", "0"},
      {"REQUEST_TIMEOUT_SECONDS", "86401"},
      {"MAX_BODY_BYTES", "0"},
      {"MAX_BODY_BYTES", "18446744073709551616"},
      {"MAX_BODY_BYTES", "99999999999999999999999"},
      {"HEADER_TIMEOUT_SECONDS", "0"},
      {"IDLE_TIMEOUT_SECONDS", "1e3"},
      {"IO_THREADS", "1025"},
      {"IO_THREADS", "+4"},
      {"MAX_CONNECTIONS", "4294967296"},
      {"MAX_IN_FLIGHT", "-1"},
      {"MAX_ANSWERS_IN_FLIGHT_BYTES", "1GiB"},
      {"MAX_HEADER_FIELDS", "0"},
      {"MAX_HEADER_FIELDS", "65536"},
      {"MAX_BODIES_IN_FLIGHT_BYTES", "0"},
      {"MIN_BODY_RATE_BYTES_PER_SECOND", "-1"},
      {"SHUTDOWN_TIMEOUT_SECONDS", "3601"},
      {"DRAIN_DELAY_SECONDS", "3601"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto s = LoadSettings(
        Environment({{"DATABASE_URL", std::string(kSecretUrl)}, {c.name, c.value}}, {}));
    ASSERT_FALSE(s.has_value());
    const std::string& message = s.error().message;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The range that follows differs between settings and is left out of the comparison.
    EXPECT_EQ(message.rfind(c.name + " must be a whole number from ", 0), 0u) << message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos);
  }
}

TEST_F(SettingsTest, EnvironmentWinsOverTheDotEnvFile) {
  Environment env(
      {{"PORT", "1"}, {"DB_POOL_SIZE", ""}},
      {{"DATABASE_URL", "from-file"}, {"PORT", "2"}, {"BCRYPT_COST", "5"}, {"DB_POOL_SIZE", "7"}});
  auto s = LoadSettings(env);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->databaseUrl, "from-file");
  EXPECT_EQ(s->port, 1);
  EXPECT_EQ(s->bcryptCost, 5);
  // Set but empty in the environment: unset, and the file does not fill it in.
  EXPECT_EQ(s->dbPoolSize, 32u);
}

TEST_F(SettingsTest, ReadsValuesFromFiles) {
  const std::string url = File("url", std::string(kSecretUrl) + "\n");
  const std::string port = File("port", "9000\r\n");
  // One line ending is dropped from a file's content, and no more: "key\n\n" yields "key\n", and
  // "\r\n" counts as one ending, so PORT reads as 9000. This lets files written by an editor or
  // echo work while a key keeps its own final newline.
  const std::string twoLines = File("two", "key\n\n");
  const std::string empty = File("empty", "\n");
  // Precedence is settled source by source: the environment is asked for NAME and then NAME_FILE
  // before the .env file is consulted. PORT_FILE in the environment therefore gives 9000 although
  // the .env file says PORT=1.
  Environment env({{"DATABASE_URL_FILE", url},
                   {"PORT_FILE", port},
                   // NAME wins over NAME_FILE in one source, so this file is never read.
                   {"BCRYPT_COST", "10"},
                   {"BCRYPT_COST_FILE", dir_ + "/missing"},
                   {"SEED_PRIVATE_KEY_FILE", twoLines},
                   {"ATTACHMENTS_DIR_FILE", empty}},
                  // The environment's NAME_FILE wins over the file's NAME.
                  {{"PORT", "1"}, {"SEED_PUBLIC_KEY_FILE", url}});
  auto s = LoadSettings(env);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->databaseUrl, kSecretUrl);
  EXPECT_EQ(s->port, 9000);
  EXPECT_EQ(s->bcryptCost, 10);
  EXPECT_EQ(s->attachmentsDir, "");
  EXPECT_EQ(RequireSetting(env, "SEED_PRIVATE_KEY").value(), "key\n");
  // NAME_FILE works in the .env source as well, since this name appears nowhere in the
  // environment.
  EXPECT_EQ(RequireSetting(env, "SEED_PUBLIC_KEY").value(), kSecretUrl);
}

TEST_F(SettingsTest, UnreadableFileNamesTheSetting) {
  // The directory is a separate case from the missing file: on Linux it can be opened for reading
  // and fails only when read, so checking the open alone would not be enough.
  for (const std::string& path : {dir_ + "/missing", dir_}) {
    SCOPED_TRACE(path);
    auto s = LoadSettings(Environment(
        {{"DATABASE_URL", std::string(kSecretUrl)}, {"IDLE_TIMEOUT_SECONDS_FILE", path}}, {}));
    ASSERT_FALSE(s.has_value());
    // Only the start is compared; the reason after the colon is left open. Naming the _FILE
    // variable points the operator at the path, not at the number.
    EXPECT_EQ(s.error().message.rfind("cannot read IDLE_TIMEOUT_SECONDS_FILE: ", 0), 0u)
        << s.error().message;
    EXPECT_EQ(s.error().message.find("hunter2"), std::string::npos);
  }
}

TEST_F(SettingsTest, AttachmentsStoreIsTheDirectoryUnlessPostgresIsNamed) {
  struct Case {
    std::string value;  // "" for unset
    // An empty optional means that the value must be refused.
    std::optional<AttachmentsStore> store;
  } cases[] = {
      {"", AttachmentsStore::kDirectory},
      {"directory", AttachmentsStore::kDirectory},
      {"postgres", AttachmentsStore::kPostgres},
      {"Postgres", std::nullopt},
      {"s3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Variables env{{"DATABASE_URL", std::string(kSecretUrl)}};
    // The empty case leaves the variable out altogether, so it tests the default and not an empty
    // setting.
    if (!c.value.empty()) env.emplace("ATTACHMENTS_STORE", c.value);
    auto s = LoadSettings(Environment(env, {}));
    if (!c.store) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message, "ATTACHMENTS_STORE must be directory or postgres");
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->attachmentsStore, *c.store);
  }
}

TEST_F(SettingsTest, ProxyAndCookieSettings) {
  struct Case {
    Variables extra;
    std::string proxies;
    // Ignored in cases that expect an error, which is why those leave it as {}.
    CookieSecure secure;
    std::string error;  // "" when the settings load
  } cases[] = {
      {{}, "", CookieSecure::kAuto, ""},
      {{{"COOKIE_SECURE", "auto"}}, "", CookieSecure::kAuto, ""},
      {{{"COOKIE_SECURE", "on"}}, "", CookieSecure::kOn, ""},
      {{{"COOKIE_SECURE", "off"}}, "", CookieSecure::kOff, ""},
      {{{"COOKIE_SECURE", "On"}}, "", {}, "COOKIE_SECURE must be auto, on or off"},
      {{{"COOKIE_SECURE", "true"}}, "", {}, "COOKIE_SECURE must be auto, on or off"},
      // The list is checked where it is parsed, at start-up; here it is only carried.
      {{{"TRUSTED_PROXIES", "10.0.0.0/8, ::1/128"}},
       "10.0.0.0/8, ::1/128",
       CookieSecure::kAuto,
       ""},
  };
  for (const Case& c : cases) {
    // Showing the first entry is enough, as no case has more than one. The database URL is added
    // afterwards to a copy and so stays out of the trace.
    SCOPED_TRACE(c.extra.empty() ? "defaults"
                                 : c.extra.begin()->first + "=" + c.extra.begin()->second);
    Variables env = c.extra;
    // emplace constructs the string from the string_view directly; a braced entry needs the
    // explicit std::string conversion seen in other tests.
    env.emplace("DATABASE_URL", kSecretUrl);
    auto s = LoadSettings(Environment(env, {}));
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->trustedProxies, c.proxies);
    EXPECT_EQ(s->cookieSecure, c.secure);
  }
}

TEST_F(SettingsTest, RequireSettingNamesWhatIsMissing) {
  // The two values live in different layers, so RequireSetting has to search both before it
  // reports a name as missing.
  Environment env({{"SEED_USER_PASSWORD", "pw"}}, {{"SEED_USER_PRIVATE_KEY", "k"}});
  EXPECT_EQ(RequireSetting(env, "SEED_USER_PASSWORD").value(), "pw");
  EXPECT_EQ(RequireSetting(env, "SEED_USER_PRIVATE_KEY").value(), "k");
  auto missing = RequireSetting(env, "SEED_PUBLIC_KEY");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "SEED_PUBLIC_KEY is not set");
}

TEST(ParseDotEnv, ReadsTheFileFormat) {
  struct Case {
    std::string text;
    Variables vars;
  };
  const Case cases[] = {
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"# comment\n\n   \n\t# indented comment\nexport A=1\n", {{"A", "1"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"  A = spaced value  \n", {{"A", "spaced value"}}},
      {"A=bare # comment\nB=a#b\nC=#x\nD= # only a comment",
       {{"A", "bare"}, {"B", "a#b"}, {"C", "#x"}, {"D", ""}}},
      {"A=", {{"A", ""}}},
      {"A=x=y", {{"A", "x=y"}}},
      {"A=1\nA=2", {{"A", "2"}}},
      {"export_A=1\nexport=2", {{"export_A", "1"}, {"export", "2"}}},
      {"A='single # not a comment'  # comment", {{"A", "single # not a comment"}}},
      {"A='$HOME \\n \"x\"'", {{"A", "$HOME \\n \"x\""}}},
      {R"(A="say \"hi\"\n\t$HOME \$x \\ \q")", {{"A", "say \"hi\"\n\t$HOME $x \\ \\q"}}},
      {"A=\"-----BEGIN KEY-----\nabc\n-----END KEY-----\"\nB=after",
       {{"A", "-----BEGIN KEY-----\nabc\n-----END KEY-----"}, {"B", "after"}}},
      {"A=  'x'  ", {{"A", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto vars = ParseDotEnv(c.text);
    ASSERT_TRUE(vars.has_value()) << vars.error().message;
    EXPECT_EQ(*vars, c.vars);
  }
}

TEST(ParseDotEnv, ErrorsGiveTheLineButNotTheContent) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"hunter2", "line 1: expected NAME=value"},
      {"A=1\n\nhunter2", "line 3: expected NAME=value"},
      {"1A=hunter2", "line 1: invalid name"},
      {"A-B=hunter2", "line 1: invalid name"},
      {"=hunter2", "line 1: invalid name"},
      {"A=\"hunter2\nB=2", "line 1: unterminated quoted value"},
      {"A='hunter2", "line 1: unterminated quoted value"},
      {"A='x'hunter2", "line 1: unexpected text after the value"},
      {"A=\"x\ny\" hunter2", "line 2: unexpected text after the value"},
      {"A=\"x\ny\"\nhunter2", "line 3: expected NAME=value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto vars = ParseDotEnv(c.text);
    ASSERT_FALSE(vars.has_value());
    // Comparing the whole message also proves that none of the offending text is in it, which
    // matters because a broken line may hold part of a password or key.
    EXPECT_EQ(vars.error().message, c.error);
  }
}

TEST_F(SettingsTest, FromProcessLayersTheEnvironmentOverTheFile) {
  const std::string dotEnv =
      File(".env", "MURVALE_TEST_ONLY_ENV=file\nMURVALE_TEST_ONLY_FILE='from file'\n");
  // Changes the environment of the whole test process. It is undone right after the read, before
  // the next assertion, so a failure cannot leave the variable set for other tests.
  ASSERT_EQ(::setenv("MURVALE_TEST_ONLY_ENV", "process", 1), 0);
  auto env = Environment::FromProcess(dotEnv);
  ::unsetenv("MURVALE_TEST_ONLY_ENV");
  ASSERT_TRUE(env.has_value()) << env.error().message;
  EXPECT_EQ(env->Find("MURVALE_TEST_ONLY_ENV").value(), "process");
  EXPECT_EQ(env->Find("MURVALE_TEST_ONLY_FILE").value(), "from file");
  // Find separates two outcomes: a successful result holding an empty optional means the name is
  // set nowhere, while an error is left for values that cannot be read.
  EXPECT_EQ(env->Find("MURVALE_TEST_NOWHERE").value(), std::nullopt);

  // No file is fine; a broken or unreadable one is not.
  EXPECT_TRUE(Environment::FromProcess(dir_ + "/none").has_value());
  auto broken = Environment::FromProcess(File("broken", "A=1\nB\n"));
  ASSERT_FALSE(broken.has_value());
  // The parser reports only a line number; the file's path is put in front of it here, so the
  // operator knows which file to open.
  EXPECT_EQ(broken.error().message, dir_ + "/broken line 2: expected NAME=value");
  // The path is a directory, so it exists but cannot be read as a file, and that must not pass for
  // a missing one.
  EXPECT_FALSE(Environment::FromProcess(dir_).has_value());
}

}  // namespace
}  // namespace murvale::app
