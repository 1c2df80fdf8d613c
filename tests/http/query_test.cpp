/*
 * Checks how values are picked out of a raw query string by key. Pieces are split at &, unusable
 * ones are dropped without failing the rest, and repeated keys keep their order.
 */
#include "http/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvale::http {
namespace {

using Values = std::vector<std::string>;

TEST(QueryValuesTest, Table) {
  struct Case {
    const char* query;
    const char* key;
    Values want;
  };
  const Case cases[] = {
      {"", "a", {}},
      {"a=1", "a", {"1"}},
      {"a=1&b=2&a=3", "a", {"1", "3"}},
      {"a", "a", {""}},
      {"a=", "a", {""}},
      {"a=x=y", "a", {"x=y"}},
      {"&&a=1&&", "a", {"1"}},
      {"a=1;b=2&a=3", "a", {"3"}},  // a piece with ";" is dropped whole
      {"a=1&b=2;", "b", {}},
      {"a=hello+world", "a", {"hello world"}},
      {"a=%2B%26%3d", "a", {"+&="}},
      {"a+b=1&a%20b=2", "a b", {"1", "2"}},
      {"a=%zz&a=ok&a=%4&a=%", "a", {"ok"}},  // bad escapes skip the piece
      {"a%zz=1&a=2", "a", {"2"}},
      {"A=1", "a", {}},  // keys are case-sensitive
      {"a=%E2%82%AC", "a", {"\xE2\x82\xAC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.key);
    EXPECT_EQ(QueryValues(c.query, c.key), c.want);
    std::optional<std::string> first;
    // The single-value lookup must agree with the list: its first element, or nullopt when the
    // list is empty. An empty value, as in a=, still counts as found.
    if (!c.want.empty()) first = c.want.front();
    EXPECT_EQ(QueryFirst(c.query, c.key), first);
  }
}

TEST(QueryUnescapeTest, PlusAndPercent) {
  EXPECT_EQ(QueryUnescape("a+b%41%6a"), std::optional<std::string>("a bAj"));
  EXPECT_EQ(QueryUnescape("%"), std::nullopt);
  EXPECT_EQ(QueryUnescape("%4x"), std::nullopt);
}

}  // namespace
}  // namespace murvale::http
