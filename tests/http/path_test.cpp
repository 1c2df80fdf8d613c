/*
 * Pins down path cleaning, percent-decoding and percent-encoding through inputs and their exact
 * outputs. Decoding can fail and so gives an optional; the other two give plain strings.
 */
#include "http/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace murvale::http {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Cleaning roots each path, and .. cannot climb above the root: /a/b/../../.. drops b, then a,
  // then finds nothing left. A final slash survives, while a final . or .. leaves none behind,
  // except for the root itself.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//", "/"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/./b/./", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/../../..", "/"},
      {"/../..//x", "/x"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/../", "/"},
      {"/a/b/../c/./d/", "/a/c/d/"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"./a", "/a"},
      {"/abc/def", "/abc/def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
    // Clean output is a fixed point.
    EXPECT_EQ(CleanPath(CleanPath(c.in)), c.want);
  }
}

TEST(UnescapePathTest, DecodesEscapesAndRejectsBadOnes) {
  EXPECT_EQ(UnescapePath("/a%20b%2Fc%2f"), std::optional<std::string>("/a b/c/"));
  EXPECT_EQ(UnescapePath("/a+b"), std::optional<std::string>("/a+b"));
  // The explicit length 3 keeps the decoded NUL and what follows it; built from the bare literal,
  // the expected string would end there.
  EXPECT_EQ(UnescapePath("/%00%ff"), std::optional<std::string>(std::string("/\0\xff", 3)));
  for (const char* bad : {"/%", "/%2", "/%zz", "/%g0", "/a%2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(UnescapePath(bad), std::nullopt);
  }
}

TEST(EscapePathTest, EscapesOnlyWhatAPathCannotHold) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  EXPECT_EQ(EscapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  EXPECT_EQ(EscapePath(std::string("/\r\n\0\xc3\xa9", 6)), "/%0D%0A%00%C3%A9");
  EXPECT_EQ(UnescapePath(EscapePath("/x y/%/?")), std::optional<std::string>("/x y/%/?"));
}

}  // namespace
}  // namespace murvale::http
