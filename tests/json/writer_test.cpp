/*
 * Compares the writer's quoting and layout with exact expected text, and checks how the reader's
 * two parse functions treat whatever follows a value. The tests share no state: each builds its
 * own output string, and the tables pair an input with its expected result.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace murvale::json {
namespace {

TEST(JsonWriter, EscapesTextForHtmlAndReplacesInvalidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nfeed\ttab\r\b\f\x01\x1f", R"("line\nfeed\ttab\r\b\f\u0001\u001f")"},
      {"back\\slash", R"("back\\slash")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFFx\xC3", R"("bad\ufffdx\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},             // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Long texts are scanned many bytes at a time: a byte to escape is found wherever it stands in
// them, first, last or between two steps, and so is a run with none.
TEST(JsonWriter, EscapesEveryByteWhereverItStandsInALongText) {
  struct Case {
    std::string byte, escaped;
  } cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x1f", "\\u001f"},
      {"\xFF", "\\ufffd"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"~", "~"},
  };
  // Both ends of the text, and offsets at and beside 16 and 32. An entry of several bytes placed
  // at 15 or 31 lies across such a boundary.
  const std::size_t positions[] = {0, 1, 15, 16, 17, 31, 32, 40};
  for (const Case& c : cases) {
    for (std::size_t at : positions) {
      SCOPED_TRACE(c.escaped + " at " + std::to_string(at));
      // The filler always adds up to 40 bytes: at 16 there are 16 before and 24 after, at 40
      // nothing follows.
      const std::string before(at, 'a'), after(40 - at, 'b');
      std::string out;
      AppendQuoted(out, before + c.byte + after);
      EXPECT_EQ(out, "\"" + before + c.escaped + after + "\"");
    }
  }
}

// The calls pass no commas or line breaks; the writer adds them from the nesting. The key "d" lies
// three containers deep and so gets six blanks.
TEST(JsonWriter, IndentsTwoBlanksAndWritesEmptyContainersOnOneLine) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.EndArray();
  w.Key("b");
  w.BeginObject();
  w.EndObject();
  w.Key("c");
  w.BeginArray();
  w.String("x");
  w.BeginObject();
  w.Key("d");
  w.Null();
  w.Key("e");
  w.Bool(true);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(out,
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    \"x\",\n    {\n      \"d\": null,\n"
            "      \"e\": true\n    }\n  ]\n}");
}

// Blanks after the value are accepted by both functions. A text of null parses to a value, so
// has_value is true for it, unlike for empty or blank input.
TEST(JsonReader, FirstValueIgnoresWhatFollowsWhileWholeBodyRefusesIt) {
  struct Case {
    std::string body;
    bool first, whole;
  } cases[] = {
      {"{\"a\":1}", true, true},
      {"{\"a\":1}  \n", true, true},
      {"{\"a\":1} trailing garbage", true, false},
      {"{\"a\":1}{\"b\":2}", true, false},
      {"null", true, true},
      {"", false, false},
      {"   ", false, false},
      {"{\"a\":", false, false},
      {std::string(20000, '['), false, false},  // deeper than the limit, never a crash
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that a failure does not print all 20000 brackets.
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(ParseFirstValue(c.body).has_value(), c.first);
    EXPECT_EQ(ParseWholeBody(c.body).has_value(), c.whole);
  }
}

}  // namespace
}  // namespace murvale::json
