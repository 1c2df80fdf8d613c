#include "util/random.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace murvale::util {
namespace {

bool allLetters(const std::string& s) {
  return s.find_first_not_of(kLetterRunes) == std::string::npos;
}

TEST(RandomString, GivesLettersOfTheAlphabet) {
  EXPECT_EQ(kLetterRunes.size(), 52u);
  auto empty = RandomString(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  auto a = RandomString(32);
  auto b = RandomString(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(allLetters(*a)) << *a;
  EXPECT_NE(*a, *b);

  // Long enough to need more than one draw from the random source, and to hit every letter.
  auto many = RandomString(5000);
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->size(), 5000u);
  EXPECT_TRUE(allLetters(*many));
  std::map<char, int> seen;
  for (char c : *many) ++seen[c];
  EXPECT_EQ(seen.size(), 52u);
}

// Every byte value at once: each letter must come out exactly four times (no modulo bias), and
// the 48 bytes from 208 up must be dropped.
TEST(AppendLetters, RejectsBytesThatWouldBiasTheLetters) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  std::string out;
  EXPECT_EQ(AppendLetters(bytes, 1000, out), 256u);
  ASSERT_EQ(out.size(), 208u);
  std::map<char, int> seen;
  for (char c : out) ++seen[c];
  EXPECT_EQ(seen.size(), 52u);
  for (const auto& [letter, count] : seen) EXPECT_EQ(count, 4) << letter;
  EXPECT_EQ(out.substr(0, 3), "abc");
  EXPECT_EQ(out[51], 'Z');
  EXPECT_EQ(out[52], 'a');
}

TEST(AppendLetters, StopsAtTheWantedCount) {
  const std::string_view bytes("\xd0\x00\xff\x01\x1a\x05", 6);
  std::string out = "x";
  EXPECT_EQ(AppendLetters(bytes, 3, out), 5u);
  EXPECT_EQ(out, "xabA");
  EXPECT_EQ(AppendLetters("", 3, out), 0u);
  EXPECT_EQ(out, "xabA");
}

}  // namespace
}  // namespace murvale::util
