/*
 * Checks how CookieValue finds a named cookie in a request's Cookie fields. WithCookies turns a
 * list of texts into a request, and a table gives the value expected from each, or none. Pairs are
 * read left to right and fields in order; the first pair with exactly that name and a valid value
 * wins, and invalid ones are passed over. Two more tests cover the case of the field name and a
 * very long field.
 */
#include "http/cookies.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace murvale::http {
namespace {

Request WithCookies(std::initializer_list<const char*> values) {
  Request r;
  // A field of another name comes first, so the search has to look past it.
  r.headers.push_back(Header{"Host", "example"});
  for (const char* v : values) r.headers.push_back(Header{"Cookie", v});
  return r;
}

TEST(CookieValueTest, Table) {
  struct Case {
    std::initializer_list<const char*> headers;
    const char* name;
    // nullopt means no usable cookie, which is not the same as "": "session=" has an empty value,
    // while "session" without "=" has none.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"session=abc"}, "session", "abc"},
      {{"a=1; session=abc; b=2"}, "session", "abc"},
      {{" \tsession=abc\t ; x=y"}, "session", "abc"},
      {{"session = abc"}, "session", " abc"},  // blanks around the name go, the value keeps its own
      {{"session=\"abc\""}, "session", "abc"},
      {{"session=\""}, "session", std::nullopt},        // a lone quote is not a quoted value
      {{"session=\"a\"b\""}, "session", std::nullopt},  // an inner quote stays forbidden
      {{"session="}, "session", ""},
      {{"session"}, "session", std::nullopt},           // no "="
      {{"session=a b,c"}, "session", "a b,c"},          // space and comma are allowed
      {{"session=a\\b; session=ok"}, "session", "ok"},  // an invalid value is skipped
      {{"session=\x01; session=ok"}, "session", "ok"},
      {{"session=\xc3\xa9; session=ok"}, "session", "ok"},
      {{"se(ss)ion=1; session=ok"}, "se(ss)ion", std::nullopt},  // not a token
      {{"session=first; session=second"}, "session", "first"},
      {{"other=1", "session=second-header"}, "session", "second-header"},
      {{"session=first", "session=second"}, "session", "first"},
      {{"Session=abc"}, "session", std::nullopt},  // names compare exactly
      {{"x=1;;  ; session=v"}, "session", "v"},
      {{}, "session", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const char* h : c.headers) trace += std::string(h) + " | ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(CookieValue(WithCookies(c.headers), c.name), c.want);
  }
}

// Unlike the cookie's own name, which the table shows to be exact, the field name matches in any
// case.
TEST(CookieValueTest, CookieHeaderNameIsCaseInsensitive) {
  Request r;
  r.headers.push_back(Header{"cookie", "session=abc"});
  EXPECT_EQ(CookieValue(r, "session"), std::optional<std::string>("abc"));
}

TEST(CookieValueTest, ThousandsOfPairs) {
  std::string header;
  // Each round adds a good pair and a "bad" without "=", so 40000 pieces stand before the one
  // sought. Looking for "missing" has to get through all of them.
  for (int i = 0; i < 20000; ++i) header += "c" + std::to_string(i) + "=v; bad; ";
  header += "session=found";
  Request r;
  r.headers.push_back(Header{"Cookie", header});
  EXPECT_EQ(CookieValue(r, "session"), std::optional<std::string>("found"));
  EXPECT_EQ(CookieValue(r, "c19999"), std::optional<std::string>("v"));
  EXPECT_EQ(CookieValue(r, "missing"), std::nullopt);
}

}  // namespace
}  // namespace murvale::http
