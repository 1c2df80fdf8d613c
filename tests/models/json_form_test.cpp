/*
 * Fixes the JSON text that records are written as and the rules by which bodies are read into
 * them. Writing is compared with exact text, so key names, their order and the form of unset
 * values all count. Reading goes through DecodeWholeBody or DecodeFirstValue, the latter of which
 * accepts text after the value; both return a status that is tested as a success flag.
 */
#include "models/json_form.h"

#include <gtest/gtest.h>

#include <functional>

#include "models/records.h"
#include "models/zero.h"

namespace murvale::models {
namespace {

TEST(JsonForm, ZeroRecordsKeepEveryKeyInDeclaredOrder) {
  FriendRequest r;
  // The one field that is set holds markup, which shows that records are written with the
  // HTML-safe escapes.
  r.FriendUsername = "<b>";
  EXPECT_EQ(ToJson(r),
            R"({
  "id": "00000000-0000-0000-0000-000000000000",
  "user_id": "00000000-0000-0000-0000-000000000000",
  "user": {
    "id": "00000000-0000-0000-0000-000000000000",
    "username": "",
    "password": "",
    "confirm_password": "",
    "asymmetric_private_key": "",
    "asymmetric_public_key": "",
    "symmetric_key": "",
    "attachment_id": null,
    "attachment": {
      "id": "00000000-0000-0000-0000-000000000000",
      "mimetype": "",
      "extension": "",
      "data": "",
      "image_link": ""
    }
  },
  "friend_id": "",
  "friend_username": "\u003cb\u003e",
  "friend_image_path": "",
  "asymmetric_public_key": "",
  "symmetric_key": "",
  "accepted_at": {
    "Time": "0001-01-01T00:00:00Z",
    "Valid": false
  },
  "created_at": "0001-01-01T00:00:00Z"
})");
}

TEST(JsonForm, MemberListsAreNullWhenNotLoadedAndEmptyWhenLoaded) {
  ConversationDetail d;
  EXPECT_NE(ToJson(d).find("\"users\": null"), std::string::npos);
  // `Users` is optional: unset it is written as null, while emplace() makes an empty list, written
  // as []. The plain vector below has no unset state.
  d.Users.emplace();
  EXPECT_NE(ToJson(d).find("\"users\": []"), std::string::npos);
  EXPECT_EQ(ToJson(std::vector<Message>{}), "[]");
}

TEST(JsonForm, TimesAreRfc3339WithTrimmedFractionAndOffset) {
  // The third member of Time is the offset in seconds. It moves the clock time shown but not the
  // instant: 1700000000 is 22:13:20Z, and with -19800 it reads 16:43:20-05:30. Trailing zeros of
  // the fraction go, so 250000000 ns is ".25".
  struct Case {
    util::Time t;
    std::string out;
  } cases[] = {
      {util::Time::Utc(1700000000, 0), "2023-11-14T22:13:20Z"},
      {util::Time::Utc(1700000000, 250000000), "2023-11-14T22:13:20.25Z"},
      {util::Time::Utc(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z"},
      {util::Time{1700000000, 1000, 3600}, "2023-11-14T23:13:20.000001+01:00"},
      {util::Time{1700000000, 0, -5 * 3600 - 1800}, "2023-11-14T16:43:20-05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.Rfc3339(), c.out);
}

TEST(JsonForm, DecodingFollowsTheBodyRules) {
  // Keys match in any letter case, the last of two equal keys wins, unknown keys are skipped and
  // null is accepted for a field or the whole body. An id may have braces, a urn:uuid: prefix or
  // no dashes, but may not be empty.
  struct Case {
    std::string body;
    bool ok;
    std::string username;
  } cases[] = {
      {R"({"username":"a"})", true, "a"},
      {R"({"USERNAME":"b"})", true, "b"},
      {R"({"username":"a","username":"c"})", true, "c"},
      {R"({"username":null})", true, ""},
      {R"({"username":5})", false, ""},
      {R"({"username":"x","id":""})", false, ""},
      {R"({"id":"{6F8F5BD1-3C52-4C1F-9C5E-8F0B8B0C1A01}"})", true, ""},
      {R"({"id":"urn:uuid:6f8f5bd13c524c1f9c5e8f0b8b0c1a01"})", true, ""},
      {R"({"attachment":"x"})", false, ""},
      {R"({"unknown":{"deep":[1,2]}})", true, ""},
      {"null", true, ""},
      {"[]", false, ""},
      {"{\"username\":\"bad\xFF\"}", true, "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new record for each body, so that a name left by an earlier case cannot satisfy this one.
    User u;
    auto s = DecodeWholeBody(c.body, u);
    EXPECT_EQ(s.has_value(), c.ok);
    // What a refused body leaves in the record is not laid down here.
    if (c.ok) {
      EXPECT_EQ(u.Username, c.username);
    }
  }
  User braces;
  ASSERT_TRUE(DecodeFirstValue(R"({"id":"6F8F5BD13C524C1F9C5E8F0B8B0C1A01"} junk)", braces));
  // An id is always printed in lower case with dashes, however it was sent.
  EXPECT_EQ(braces.ID.ToString(), "6f8f5bd1-3c52-4c1f-9c5e-8f0b8b0c1a01");

  FriendRequest r;
  // This field is an object with a time and a flag, as in the written form; a bare time is
  // refused.
  EXPECT_FALSE(DecodeWholeBody(R"({"accepted_at":"2020-01-01T00:00:00Z"})", r));
  ASSERT_TRUE(DecodeWholeBody(R"({"accepted_at":{"time":"2020-01-01T00:00:00+02:00","VALID":true}})", r));
  EXPECT_TRUE(r.AcceptedAt.Valid);
  // The offset sent is kept, not turned into UTC.
  EXPECT_EQ(r.AcceptedAt.Time.Rfc3339(), "2020-01-01T00:00:00+02:00");
}

TEST(Zero, NestedRecordsArePresentWhenAnyFieldIsSet) {
  Attachment a;
  EXPECT_TRUE(IsZero(a));
  a.Data = "x";  // not stored, still counts
  EXPECT_FALSE(IsZero(a));
  ConversationDetail d;
  EXPECT_TRUE(IsZero(d));
  d.Users.emplace();  // an empty list is set, an absent one is not
  EXPECT_FALSE(IsZero(d));
}

}  // namespace
}  // namespace murvale::models

namespace murvale::models {
namespace {

// Joins `times` copies of `element` with commas between `open` and `close`: ("0", 3) gives
// [0,0,0], and a million zeros make a body of 2,000,001 bytes.
std::string repeated(std::string_view element, std::size_t times, std::string_view open = "[",
                     std::string_view close = "]") {
  std::string out(open);
  for (std::size_t i = 0; i < times; ++i) {
    if (i) out.push_back(',');
    out.append(element);
  }
  out.append(close);
  return out;
}

// A long list of tiny values must not become a list of large records: the decoded form is
// bounded by a multiple of the body, and an element of the wrong kind fails before any room
// is made for the list.
TEST(JsonForm, DecodingIsBoundedByTheBodysSize) {
  struct Case {
    std::string name;
    std::string body;
    // Each case decodes into a type of its own, so the target lives inside the function and only
    // the status comes out.
    std::function<Status(const std::string&)> decode;
    bool ok;
  } cases[] = {
      {"numbers as friend rows", repeated("0", 1'000'000),
       [](const std::string& b) {
         std::vector<FriendRequest> out;
         return DecodeWholeBody(b, out);
       },
       false},
      {"empty objects as message rows", repeated("{}", 1'000'000),
       [](const std::string& b) {
         std::vector<Message> out;
         return DecodeFirstValue(b, out);
       },
       false},
      {"numbers as member ids", repeated("0", 1'000'000, R"({"users":[)", "]}"),
       [](const std::string& b) {
         ConversationDetail out;
         return DecodeFirstValue(b, out);
       },
       false},
      // Real rows of the same total size decode.
      {"full message rows",
       repeated(R"({"message_data_id":"dddddddd-0000-4000-8000-000000000001",)"
                R"("symmetric_key":"c3ltbWV0cmljLWtleS1lbmNyeXB0ZWQ=","association_key":"ak-1",)"
                R"("expiry":"2030-01-02T03:04:05Z"})",
                20'000),
       [](const std::string& b) {
         std::vector<Message> out;
         auto s = DecodeFirstValue(b, out);
         // The list ends with this function, so a wrong count is reported as a failed status.
         if (s && out.size() != 20'000) return Status(Fail("wrong count"));
         return s;
       },
       true},
  };
  for (const auto& c : cases) {
    // The trace gives the name and size, since the bodies can run to megabytes.
    SCOPED_TRACE(c.name + ", " + std::to_string(c.body.size()) + " bytes");
    auto s = c.decode(c.body);
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().message);
  }
  // A list element of the wrong kind is refused however short the list.
  std::vector<FriendRequest> rows;
  EXPECT_FALSE(DecodeWholeBody(R"([{}, 0])", rows));
  // A null element is accepted and still counts as a row. The vector is the one used for the
  // refused body, and its size is that of this list alone.
  EXPECT_TRUE(DecodeWholeBody(R"([{}, null])", rows));
  EXPECT_EQ(rows.size(), 2u);
}

}  // namespace
}  // namespace murvale::models
