#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace base {
namespace {

// Nested(3) gives [[[1]]]: the depth counts the arrays, and the inner scalar adds no level.
std::string Nested(size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JSONTest, ScanAcceptsAndRefuses) {
  const char* valid[] = {
      "{}",
      " [ ] ",
      R"("x")",
      "-0.5e+3",
      "0",
      "1E9",
      "true",
      "null",
      R"({"a":[1,{"b":null}],"c":true,"d":"\"\\\/\b\f\n\r\t\u00e9"})",
      "\t{\n\"a\" : 1 }\r\n",
  };
  for (const char* text : valid) {
    JSONScan scan;
    EXPECT_FALSE(ScanJSON(text, 0, &scan)) << text;
    // An empty repaired text shows that the scan accepted the input as it stood, not after a
    // correction.
    EXPECT_TRUE(scan.repaired.empty()) << text;
  }
  struct Bad {
    std::string text;
    std::string error;
  };
  const Bad invalid[] = {
      {"", "json: unexpected end of JSON input at offset 0"},
      {"{", "json: unexpected end of JSON input at offset 1"},
      {"[1,]", "json: invalid character \"]\" looking for beginning of value at offset 3"},
      {R"({"a"})", "json: invalid character after object key at offset 4"},
      {R"({"a":1,})",
       "json: invalid character \"}\" looking for beginning of object key string at "
       "offset 7"},
      {"{1:2}",
       "json: invalid character \"1\" looking for beginning of object key string at "
       "offset 1"},
      {"01", "json: invalid character after top-level value at offset 1"},
      {"1.", "json: invalid number at offset 0"},
      {"-", "json: invalid number at offset 0"},
      {"\"a\x01\"", "json: invalid character in string literal at offset 2"},
      {R"("\q")", "json: invalid character in string escape code at offset 1"},
      {R"("\u12")", "json: invalid character in \\u hexadecimal character escape at offset 1"},
      {"tru", "json: invalid character \"t\" looking for beginning of value at offset 0"},
      {"[1] x", "json: invalid character after top-level value at offset 4"},
      {"[1 2]", "json: invalid character \"2\" after array element at offset 3"},
      {"\xff", "json: invalid character \"\\xff\" looking for beginning of value at offset 0"},
  };
  for (const Bad& b : invalid) {
    JSONScan scan;
    Error err = ScanJSON(b.text, 0, &scan);
    // Whole messages are compared, so a change of wording or of the reported offset shows up here.
    EXPECT_EQ(err.Message(), b.error) << Quote(b.text);
  }
}

TEST(JSONTest, OutermostMembers) {
  JSONScan scan;
  ASSERT_FALSE(ScanJSON(R"( {"a": 1 ,"b":{"c":[2, {}]},"a\u0062":"x", "e":[]} )", 0, &scan));
  EXPECT_EQ(scan.kind, '{');
  ASSERT_EQ(scan.members.size(), 4u);
  EXPECT_EQ(scan.members[0].key, "a");
  EXPECT_EQ(scan.members[0].value, "1");
  EXPECT_EQ(scan.members[1].key, "b");
  EXPECT_EQ(scan.members[1].value, R"({"c":[2, {}]})");
  EXPECT_EQ(scan.members[2].key, "ab");
  EXPECT_EQ(scan.members[2].value, R"("x")");
  EXPECT_EQ(scan.members[3].value, "[]");

  // The same JSONScan is used again on purpose: the four members of the previous scan must be
  // gone.
  ASSERT_FALSE(ScanJSON("[1]", 0, &scan));
  EXPECT_EQ(scan.kind, '[');
  EXPECT_TRUE(scan.members.empty());
}

TEST(JSONTest, RepairsSurrogatesAndBytes) {
  struct Case {
    std::string in, repaired;
  };
  const Case cases[] = {
      {R"("\ud800")", R"("\ufffd")"},
      {R"(["\udc00x", "a\ud800\u0041"])", R"(["\ufffdx", "a\ufffd\u0041"])"},
      {R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"},  // lone high, then a pair
      {"[\"caf\xe9\"]", "[\"caf\xEF\xBF\xBD\"]"},
      {"{\"k\xff\":\"\\ud800\"}", "{\"k\xEF\xBF\xBD\":\"\\ufffd\"}"},
  };
  for (const Case& c : cases) {
    JSONScan scan;
    ASSERT_FALSE(ScanJSON(c.in, 0, &scan)) << c.in;
    EXPECT_EQ(scan.repaired, c.repaired) << Quote(c.in);
    JSONScan again;
    // A repaired text must pass a second scan with nothing left to repair, because callers scan it
    // again to get the members.
    ASSERT_FALSE(ScanJSON(scan.repaired, 0, &again));
    EXPECT_TRUE(again.repaired.empty());
  }
  // A proper pair needs nothing.
  JSONScan scan;
  ASSERT_FALSE(ScanJSON(R"("\ud83d\ude00")", 0, &scan));
  EXPECT_TRUE(scan.repaired.empty());

  auto v = ParseJSON(R"({"s":"a\ud800b","t":"\ud83d\ude00"})");
  ASSERT_TRUE(v.ok()) << v.err.Message();
  // The literal is split so that the "b" is not read as another hex digit of \xBD.
  EXPECT_EQ(v.value["s"],
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(v.value["t"], "\xF0\x9F\x98\x80");
}

TEST(JSONTest, DepthLimit) {
  JSONScan scan;
  EXPECT_FALSE(ScanJSON(Nested(3), 3, &scan));
  EXPECT_EQ(ScanJSON(Nested(3), 2, &scan).Message(),
            "json: nesting deeper than 2 levels at offset 2");
  // Objects and arrays count alike: two objects and one array make three levels, just within the
  // limit.
  EXPECT_FALSE(ScanJSON(R"({"a":{"b":[]}})", 3, &scan));
  // Without a limit any depth is checked without recursion.
  EXPECT_FALSE(ScanJSON(Nested(1000000), 0, &scan));

  EXPECT_TRUE(ParseJSON(Nested(kMaxJSONDepth)).ok());
  auto deep = ParseJSON(Nested(100000));
  ASSERT_FALSE(deep.ok());
  // Offsets start at 0, so offset 512 is the 513th bracket, the first one over the limit.
  EXPECT_EQ(deep.err.Message(), "json: nesting deeper than 512 levels at offset 512");

  // Parsed with the library directly, because ParseJSON would refuse 600 levels and leave nothing
  // to measure.
  nlohmann::json v = nlohmann::json::parse(Nested(600));
  EXPECT_FALSE(JSONDepthWithin(v));
  EXPECT_TRUE(JSONDepthWithin(v, 600));
  EXPECT_TRUE(JSONDepthWithin(nlohmann::json(5), 0));
  // Depth is the longest chain and not the number of containers: the array and the inner object
  // are siblings, both at level 2. In the next line the array under "c" sits at level 3.
  EXPECT_TRUE(JSONDepthWithin(nlohmann::json::parse(R"({"a":[1],"b":{}})"), 2));
  EXPECT_FALSE(JSONDepthWithin(nlohmann::json::parse(R"({"a":[1],"b":{"c":[]}})"), 2));
}

TEST(JSONTest, ErrorTextsAreShortAndValid) {
  auto bad = ParseJSON(std::string(100000, 'x') + "\xff");
  ASSERT_FALSE(bad.ok());
  // The scan stops at the first "x" and quotes that one byte, so the message does not grow with
  // the input.
  EXPECT_LT(bad.err.Message().size(), 100u);
  EXPECT_TRUE(IsValidUTF8(bad.err.Message()));

  EXPECT_EQ(JSONSample("[1]"), "[1]");
  EXPECT_EQ(JSONSample(std::string(100, '[')), std::string(64, '[') + "...");
  EXPECT_EQ(JSONSample("\"\xff\""), "\"\xEF\xBF\xBD\"");
}

TEST(JSONTest, Unescape) {
  struct Case {
    std::string literal, want;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800x\udc00")", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeJSONString(c.literal), c.want) << c.literal;
}

}  // namespace
}  // namespace base
