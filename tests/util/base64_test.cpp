#include "util/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace murvale::util {
namespace {

TEST(Base64, EncodesKnownVectors) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff", 2), "+/8="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    auto decoded = DecodeBase64(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 300; ++len) {
    std::string bytes = all.substr(0, len);
    while (bytes.size() < len) bytes.push_back(static_cast<char>(rng()));
    std::string text = EncodeBase64(bytes);
    ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
    ASSERT_EQ(text.find_first_of("\r\n"), std::string::npos);
    auto decoded = DecodeBase64(text);
    ASSERT_TRUE(decoded.has_value()) << len;
    ASSERT_EQ(*decoded, bytes) << len;
    ASSERT_EQ(DecodeBase64Prefix(text), bytes) << len;
  }
}

// `bytes` is the strict result (nullopt for a fault), `prefix` what a lenient reader keeps.
struct DecodeCase {
  std::string text;
  std::optional<std::string> bytes;
  std::string prefix;
};

TEST(Base64, DecodesStrictlyAndKeepsTheGoodPrefix) {
  const DecodeCase cases[] = {
      // Line breaks anywhere are skipped, padding included.
      {"Zm\r\n9v", "foo", "foo"},
      {"\nZg=\r\n=\n", "f", "f"},
      {"Zm9v\r\nZm8=\r\n", "foofo", "foofo"},
      {"\r\n", "", ""},
      // Bits below the last whole byte need not be zero.
      {"Zh==", "f", "f"},
      {"Zm9=", "fo", "fo"},
      // Missing or misplaced padding.
      {"Zg", std::nullopt, ""},
      {"Zm9vZg", std::nullopt, "foo"},
      {"Zm9vZm8", std::nullopt, "foo"},
      {"Zg=", std::nullopt, ""},
      {"Zg=\n", std::nullopt, ""},
      {"Zg=A", std::nullopt, ""},
      {"Z===", std::nullopt, ""},
      {"====", std::nullopt, ""},
      {"=", std::nullopt, ""},
      {"Zm9v=", std::nullopt, "foo"},
      {"Zm9v====", std::nullopt, "foo"},
      // Data after the padding: the padded group still counts for the lenient reader.
      {"Zg==Zg==", std::nullopt, "f"},
      {"Zm8=\nZg==", std::nullopt, "fo"},
      {"Zg===", std::nullopt, "f"},
      // Characters outside the alphabet, including the URL-safe ones and blanks.
      {"Zm9v Zm9v", std::nullopt, "foo"},
      {"Zm9-", std::nullopt, ""},
      {"Zm9vZm_v", std::nullopt, "foo"},
      {"Zm9v\tZm9v", std::nullopt, "foo"},
      {std::string("Zm9v\0Zm9v", 9), std::nullopt, "foo"},
      {"Zm9v\xff", std::nullopt, "foo"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto decoded = DecodeBase64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      EXPECT_EQ(*decoded, *c.bytes);
    } else {
      EXPECT_FALSE(decoded.has_value()) << testing::PrintToString(*decoded);
    }
    EXPECT_EQ(DecodeBase64Prefix(c.text), c.prefix);
  }
}

TEST(Base64, ErrorNamesTheOffendingByte) {
  auto decoded = DecodeBase64("Zm9vZm9v!");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "illegal base64 data at input byte 8");
}

// Arbitrary input from a small alphabet that hits every branch must never misbehave, and the
// lenient reader must agree with the strict one whenever the latter succeeds.
TEST(Base64, ArbitraryInputIsSafe) {
  constexpr std::string_view kChars = "QZaz09+/=\r\n!";
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 14, '\0');
    for (char& c : text) c = kChars[rng() % kChars.size()];
    auto strict = DecodeBase64(text);
    std::string lenient = DecodeBase64Prefix(text);
    if (strict) {
      ASSERT_EQ(lenient, *strict) << testing::PrintToString(text);
    } else {
      ASSERT_LE(lenient.size(), text.size() / 4 * 3) << testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace murvale::util
