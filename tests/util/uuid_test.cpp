/*
 * Covers reading UUID text and generating new ids. Each accepted spelling must come back from
 * ToString as the same lowercase, hyphenated text, whatever its case, braces, prefix or missing
 * hyphens. Generated ids are random, so the test checks only their fixed bits and that two differ.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

namespace murvale::util {
namespace {

TEST(Uuid, AcceptsTheUsualTextFormsAndNothingElse) {
  const std::string canonical = "6f8f5bd1-3c52-4c1f-9c5e-8f0b8b0c1a01";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {canonical, true},
      {"6F8F5BD1-3C52-4C1F-9C5E-8F0B8B0C1A01", true},
      {"6f8f5bd13c524c1f9c5e8f0b8b0c1a01", true},
      {"{6f8f5bd1-3c52-4c1f-9c5e-8f0b8b0c1a01}", true},
      {"{6f8f5bd13c524c1f9c5e8f0b8b0c1a01}", true},
      {"urn:uuid:6f8f5bd1-3c52-4c1f-9c5e-8f0b8b0c1a01", true},
      {"URN:UUID:6f8f5bd13c524c1f9c5e8f0b8b0c1a01", true},
      {"", false},
      {"6f8f5bd1-3c52-4c1f-9c5e-8f0b8b0c1a0", false},
      {"6f8f5bd1-3c52-4c1f-9c5e_8f0b8b0c1a01", false},
      {"6f8f5bd1-3c52-4c1f-9c5e-8f0b8b0c1a0g", false},
      {"(6f8f5bd1-3c52-4c1f-9c5e-8f0b8b0c1a01)", false},
      {"urn:uid:6f8f5bd1-3c52-4c1f-9c5e-8f0b8b0c1a01", false},
      {" 6f8f5bd1-3c52-4c1f-9c5e-8f0b8b0c1a01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = Uuid::Parse(c.text);
    ASSERT_EQ(id.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(id->ToString(), canonical);
    }
  }
}

TEST(Uuid, NewIdsAreVersionFourWithTheRfcVariant) {
  auto a = Uuid::NewV4();
  auto b = Uuid::NewV4();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The version is the high half of byte 6 and the variant the top two bits of byte 8. In the
  // canonical id above, 0x4c >> 4 gives 4 and 0x9c & 0xC0 gives 0x80.
  EXPECT_EQ(a->bytes[6] >> 4, 4);
  EXPECT_EQ(a->bytes[8] & 0xC0, 0x80);
  EXPECT_TRUE(Uuid{}.IsNil());
  EXPECT_EQ(Uuid{}.ToString(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace murvale::util
