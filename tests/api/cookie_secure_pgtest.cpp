/*
 * Logs in and out over HTTP once per combination of cookie mode, trusted proxy list and request
 * headers, and checks that both Set-Cookie answers carry Secure just when the table says. One
 * server and one account serve the whole table, since the settings are changed on the running App
 * between cases. Each logout sends back the cookie its own case's login returned.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/app_server.h"

namespace murvale {
namespace {

// The test client connects from 127.0.0.1, so trusting that address makes it a proxy.
class CookieSecureTest : public testing::AppTest {
 protected:
  // Replaces both settings, so no case inherits from the one before. A list that does not parse
  // fails before either is touched; "" has to parse too, as the cases without a proxy use it.
  void Configure(app::CookieSecure mode, std::string_view proxies) {
    auto parsed = http::TrustedProxies::Parse(proxies);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    App().trustedProxies = std::move(*parsed);
    App().cookieSecure = mode;
  }
};

TEST_F(CookieSecureTest, EverySessionCookieIsSecureExactlyWhenTheModeSaysSo) {
  using enum app::CookieSecure;
  struct Case {
    const char* name;
    app::CookieSecure mode;
    const char* proxies;
    std::vector<std::string> headers;
    bool secure;
  } cases[] = {
      {"auto, https from an untrusted peer", kAuto, "", {"X-Forwarded-Proto: https"}, false},
      {"auto, https through a trusted proxy",
       kAuto,
       "127.0.0.1/32",
       {"X-Forwarded-Proto: https"},
       true},
      {"auto, https through a trusted IPv6-written range",
       kAuto,
       "::ffff:127.0.0.0/104",
       {"X-Forwarded-Proto: https", "X-Forwarded-For: 198.51.100.1"},
       true},
      {"auto, http through a trusted proxy",
       kAuto,
       "127.0.0.1/32",
       {"X-Forwarded-Proto: http"},
       false},
      {"auto, a trusted proxy that says nothing", kAuto, "127.0.0.1/32", {}, false},
      {"auto, trusting only others", kAuto, "10.0.0.0/8", {"X-Forwarded-Proto: https"}, false},
      {"on, no proxy", kOn, "", {}, true},
      {"on, http through a trusted proxy", kOn, "127.0.0.1/32", {"X-Forwarded-Proto: http"}, true},
      {"off, https through a trusted proxy",
       kOff,
       "127.0.0.1/32",
       {"X-Forwarded-Proto: https"},
       false},
      {"off, no proxy", kOff, "", {}, false},
  };
  // Nothing but the trailing attribute depends on the mode.
  const std::regex loginCookie(
      "session_token=[0-9a-f-]{36}; Expires=[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
      "\\d\\d:\\d\\d:\\d\\d GMT; HttpOnly; SameSite=Lax(; Secure)?");
  // The value must be empty here. Expires is matched for its form alone, not for lying in the
  // past.
  const std::regex logoutCookie(
      "session_token=; Expires=[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
      "\\d\\d:\\d\\d:\\d\\d GMT; HttpOnly; SameSite=Lax(; Secure)?");
  SignupAndLogin("cookies");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.mode, c.proxies);
    // The patterns accept Secure as optional, so this ending decides: with kOff, a header ending
    // in "SameSite=Lax; Secure" matches the pattern but fails ends_with.
    const std::string tail = c.secure ? "; SameSite=Lax; Secure" : "; SameSite=Lax";

    auto login =
        Send("POST", "/api/v1/login", R"({"username":"cookies","password":"pw"})", c.headers);
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string set = login.header("Set-Cookie");
    EXPECT_TRUE(std::regex_match(set, loginCookie)) << set;
    EXPECT_TRUE(set.ends_with(tail)) << set;

    std::vector<std::string> withCookie = c.headers;
    // Cuts at the first ';' to send name and value without the attributes. The case's own headers
    // go along, so logout is judged under the same forwarded scheme as login.
    withCookie.push_back("Cookie: " + set.substr(0, set.find(';')));
    auto logout = Send("GET", "/api/v1/logout", "", withCookie);
    ASSERT_EQ(logout.status, 200);
    const std::string cleared = logout.header("Set-Cookie");
    EXPECT_TRUE(std::regex_match(cleared, logoutCookie)) << cleared;
    EXPECT_TRUE(cleared.ends_with(tail)) << cleared;
  }
}

}  // namespace
}  // namespace murvale
