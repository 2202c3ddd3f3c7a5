/*
 * Checks how YAML and JSON text become json values and typed structs, and how json values are
 * written back as YAML. The scalar table pins down value and kind; later tests cover aliases,
 * tags, duplicate keys and inputs whose expansion outgrows their text. The round-trip tests share
 * TrickyValue and compare what is read back with what was written. The last tests decode YAML
 * through the from_json functions of Inner and Outer.
 */
#include "codec/yaml_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace codec {
namespace {

using nlohmann::json;

struct ScalarCase {
  std::string yaml;  // the value written after "v: "
  json want;
};

class PlainScalarTest : public testing::TestWithParam<ScalarCase> {};

TEST_P(PlainScalarTest, ResolvesLikeAYamlReader) {
  const ScalarCase& c = GetParam();
  // With an empty scalar this yields a key with nothing after it, which must read as null.
  auto got = ParseYAML("v: " + c.yaml + "\n");
  ASSERT_TRUE(got.ok()) << got.err.Message();
  const json& v = got.value["v"];
  EXPECT_EQ(v, c.want) << "yaml: " << c.yaml << " got " << v.dump();
  // Equality of json numbers ignores int vs float; the kind matters here.
  EXPECT_EQ(v.type(), c.want.type()) << "yaml: " << c.yaml;
}

// Integers are signed while they fit int64_t, unsigned up to the uint64_t maximum, and a double
// beyond that, so 99999999999999999999 is expected as 1e20. A prefix chooses the base: 0x1F is
// 1*16+15 = 31 and 0o17 is 1*8+7 = 15. A tag overrides what the text looks like: !!str 1 is a
// string and !!float 1 a double.
INSTANTIATE_TEST_SUITE_P(
    Scalars, PlainScalarTest,
    testing::Values(ScalarCase{"1", 1}, ScalarCase{"-12", -12}, ScalarCase{"+7", 7},
                    ScalarCase{"0x1F", 31}, ScalarCase{"0o17", 15}, ScalarCase{"0b101", 5},
                    ScalarCase{"9223372036854775807", std::numeric_limits<int64_t>::max()},
                    ScalarCase{"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                    ScalarCase{"18446744073709551615", std::numeric_limits<uint64_t>::max()},
                    ScalarCase{"99999999999999999999", 1e20}, ScalarCase{"1.5", 1.5},
                    ScalarCase{"1e3", 1000.0}, ScalarCase{".5", 0.5}, ScalarCase{"-2.", -2.0},
                    ScalarCase{"true", true}, ScalarCase{"True", true}, ScalarCase{"FALSE", false},
                    ScalarCase{"~", nullptr}, ScalarCase{"null", nullptr}, ScalarCase{"", nullptr},
                    // Quoted or explicitly tagged scalars stay strings.
                    ScalarCase{"'1'", "1"}, ScalarCase{"\"true\"", "true"}, ScalarCase{"\"\"", ""},
                    ScalarCase{"'~'", "~"}, ScalarCase{"!!str 1", "1"}, ScalarCase{"!!int 7", 7},
                    ScalarCase{"!!float 1", 1.0}, ScalarCase{"!!bool true", true},
                    ScalarCase{"!!null x", nullptr}, ScalarCase{"!custom 5", "5"},
                    // Near misses are plain strings (YAML 1.1 booleans included).
                    ScalarCase{"yes", "yes"}, ScalarCase{"on", "on"}, ScalarCase{"1_000", "1_000"},
                    ScalarCase{"0x", "0x"}, ScalarCase{"12abc", "12abc"}, ScalarCase{"1e", "1e"},
                    ScalarCase{"1.2.3", "1.2.3"}, ScalarCase{"tRUE", "tRUE"},
                    ScalarCase{"|\n  text\n", "text\n"}));

TEST(YamlToJsonTest, SpecialFloats) {
  auto got = ParseYAML("a: .inf\nb: -.Inf\nc: .nan\n");
  ASSERT_TRUE(got.ok()) << got.err.Message();
  EXPECT_EQ(got.value["a"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(got.value["b"].get<double>(), -std::numeric_limits<double>::infinity());
  // NaN compares unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(got.value["c"].get<double>()));
}

TEST(YamlToJsonTest, StructureAndAliases) {
  auto got = ParseYAML(R"(
base: &b {x: 1, y: [a, "2"]}
copy: *b
list:
  - 1
  - {k: v}
  - []
empty: {}
1: numeric key
)");
  ASSERT_TRUE(got.ok()) << got.err.Message();
  // In the json library's brace syntax a list made up only of pairs that start with a string
  // becomes an object; other lists become arrays. Empty containers are spelled out because empty
  // braces cannot say which is meant.
  json want = {{"base", {{"x", 1}, {"y", {"a", "2"}}}},
               {"copy", {{"x", 1}, {"y", {"a", "2"}}}},
               {"list", {1, {{"k", "v"}}, json::array()}},
               {"empty", json::object()},
               {"1", "numeric key"}};
  EXPECT_EQ(got.value, want);
}

TEST(YamlToJsonTest, EmptyDocumentIsNull) {
  auto got = ParseYAML("");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value.is_null());
}

TEST(YamlToJsonTest, BinaryTagDecodesBase64) {
  auto got = ParseYAML("b: !!binary aGk=\n");
  ASSERT_TRUE(got.ok()) << got.err.Message();
  // get_binary throws on other kinds, so the kind is asserted first. aGk= carries the bytes 0x68
  // 0x69, the letters h and i.
  ASSERT_TRUE(got.value["b"].is_binary());
  EXPECT_EQ(got.value["b"].get_binary(), (std::vector<uint8_t>{'h', 'i'}));
}

TEST(YamlToJsonTest, Failures) {
  std::string deep(2000, '[');
  // Each level doubles the expansion; 30 levels would be a billion values.
  std::string bomb = "a0: &a0 [x, x]\n";
  // a0 holds 2 values and each later anchor names the previous one twice, so a1 expands to 4, a2
  // to 8 and a29 to 2^30.
  for (int i = 1; i < 30; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) +
            ", *a" + std::to_string(i - 1) + "]\n";
  }
  // Few values, but each a long text: the expansion must be bounded by bytes too.
  std::string wide = "a0: &a0 '" + std::string(1 << 20, 'x') + "'\n";
  // Each level lists the previous anchor eight times: a1 stands for 8 MiB of text, a2 for 64 MiB
  // and a7 for 2 TiB, from a document of little more than 1 MiB.
  for (int i = 1; i < 8; ++i) {
    wide += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 8; ++k) wide += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    wide += "]\n";
  }
  // want is a fragment of the message, not the whole of it. Both bad base64 inputs are four bytes
  // long, so their length alone does not give them away; the second uses bytes that are negative
  // where char is signed.
  struct Case {
    std::string name, yaml, want;
  } cases[] = {
      {"syntax", "a: [1\n", "yaml: "},
      {"tag mismatch", "a: !!int abc\n", "cannot read \"abc\" as !!int"},
      {"bool tag mismatch", "a: !!bool yes\n", "as !!bool"},
      {"binary not base64", "a: !!binary a*b=\n", "as !!binary"},
      {"binary with bytes above 0x7f", "a: !!binary \"\xc3\xa9\xc3\xa9\"\n", "as !!binary"},
      {"complex key", "? [1, 2]\n: x\n", "mapping key is not a scalar"},
      {"duplicate key", "a: 1\na: 2\n", "mapping key \"a\" already defined"},
      {"deep nesting", deep, "yaml: "},
      {"alias bomb", bomb, "document too large"},
      {"alias bomb of long texts", wide, "bytes of text"},
  };
  for (const Case& c : cases) {
    auto got = ParseYAML(c.yaml);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.err.Message().find(c.want), std::string::npos)
        << c.name << ": " << got.err.Message();
  }
}

// levels anchors, each a list of fanout aliases of the one before: fanout^levels
// values from a few hundred bytes.
std::string AliasChain(int levels, int fanout) {
  // a0 holds one value rather than fanout of them, which makes the exponent exactly levels; the
  // loop therefore includes levels itself.
  std::string doc = "a0: &a0 [x]\n";
  for (int i = 1; i <= levels; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < fanout; ++k) {
      doc += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    }
    doc += "]\n";
  }
  return doc;
}

TEST(YamlToJsonTest, AliasExpansionIsBoundedByTheDocumentSize) {
  // Plain lists as large as a real document may be, with no alias.
  std::string long_list = "filepaths:\n";
  // Each entry spends at least 14 bytes on one value, about 349 kB in all, so the values grow only
  // in step with the text.
  for (int i = 0; i < 20000; ++i) long_list += "  - src/f" + std::to_string(i) + ".ts\n";
  std::string shared_list =
      "common: &c [src/a.ts, src/b.ts, src/c.ts]\nfirst: {filepaths: *c}\nsecond: {filepaths: "
      "*c}\n";
  struct Case {
    std::string name, yaml;
    bool accepted;
  } cases[] = {
      {"large document without aliases", long_list, true},
      {"a list shared through aliases", shared_list, true},
      // 8^5 = 32768 values from about 200 bytes.
      {"moderate alias chain", AliasChain(5, 8), false},
      // 4^9 values (the expansion that once cost tens of MiB) from 500 bytes.
      {"nine nested aliases", AliasChain(9, 4), false},
  };
  for (const Case& c : cases) {
    auto got = ParseYAML(c.yaml);
    EXPECT_EQ(got.ok(), c.accepted) << c.name << " (" << c.yaml.size() << " bytes)"
                                    << (got.ok() ? "" : ": " + got.err.Message());
    if (!c.accepted && !got.ok()) {
      EXPECT_NE(got.err.Message().find("once aliases are expanded"), std::string::npos)
          << got.err.Message();
    }
  }
}

// Values whose strings look like other kinds; writing and reading must keep them.
json TrickyValue() {
  // RoundTripKeepsKinds reads the numbers by position, 0 at index 0 and 42.0 at index 2, so new
  // entries belong at the end of that list. 42.0 is there because a writer that drops the fraction
  // would turn it into an integer.
  return {{"strings",
           {"1", "true", "False", "null", "~", "", "0x10", "1.5", ".inf", "1e3", " lead", "trail ",
            "a: b", "#c", "- x", "multi\nline", "quote\"s", "ünïcode", "yes"}},
          {"numbers", {0, -3, 42.0, 1.25, std::numeric_limits<uint64_t>::max()}},
          {"bools", {true, false}},
          {"nothing", nullptr},
          {"nested", {{"empty object", json::object()}, {"empty array", json::array()}}},
          {"123", "numeric-looking key"},
          {"true", "bool-looking key"}};
}

TEST(EmitYAMLTest, RoundTripKeepsKinds) {
  json v = TrickyValue();
  std::string text = EmitYAML(v);
  auto back = ParseYAML(text);
  ASSERT_TRUE(back.ok()) << back.err.Message() << "\n" << text;
  EXPECT_EQ(back.value, v) << text;
  EXPECT_TRUE(back.value["numbers"][2].is_number_float()) << text;
  EXPECT_TRUE(back.value["numbers"][0].is_number_integer()) << text;
}

TEST(JsonToYamlTest, RoundTripThroughYamlCppEmitter) {
  json v = TrickyValue();
  YAML::Emitter e;
  e << JsonToYaml(v);
  ASSERT_TRUE(e.good()) << e.GetLastError();
  auto back = ParseYAML(e.c_str());
  ASSERT_TRUE(back.ok()) << back.err.Message() << "\n" << e.c_str();
  EXPECT_EQ(back.value, v) << e.c_str();
  // And directly, without text in between.
  auto direct = YamlToJson(JsonToYaml(v));
  // No text is involved here, so the node tree alone must tell the string "1" from a number.
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct.value, v);
}

TEST(EmitYAMLTest, BinaryRoundTrip) {
  // Four bytes do not fill a whole number of base64 triples, so padding is exercised along with
  // the extreme byte values 0 and 255.
  json v = {{"b", json::binary({0, 1, 2, 255})}};
  auto back = ParseYAML(EmitYAML(v));
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_EQ(back.value, v);
}

TEST(ParseJSONTest, ReportsInvalidText) {
  auto ok = ParseJSON(R"({"a": [1, "x"]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value["a"][1], "x");
  auto bad = ParseJSON("{");
  ASSERT_FALSE(bad.ok());
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(bad.err.Message().rfind("invalid JSON: ", 0), 0u) << bad.err.Message();
}

struct Inner {
  std::vector<std::string> names;
};
// The json library finds this overload by argument-dependent lookup, so it has to stay in the
// namespace of Inner.
void from_json(const json& j, Inner& v) { ReadField(j, "names", v.names); }

// count and small differ in width so that the 64-bit and 32-bit range checks are tested apart.
struct Outer {
  std::string text;
  int64_t count = 0;
  int32_t small = 0;
  bool flag = false;
  std::optional<int64_t> maybe;
  std::map<std::string, Inner> inner;
};
void from_json(const json& j, Outer& v) {
  ReadField(j, "text", v.text);
  ReadField(j, "count", v.count);
  ReadField(j, "small", v.small);
  ReadField(j, "flag", v.flag);
  ReadField(j, "maybe", v.maybe);
  ReadField(j, "inner", v.inner);
}

TEST(DecodeTest, LenientScalars) {
  auto got = UnmarshalYAML<Outer>("text: 123\ncount: 3.0\nsmall: -5\nflag: true\nmaybe: 0\n");
  ASSERT_TRUE(got.ok()) << got.err.Message();
  EXPECT_EQ(got.value.text, "123");
  EXPECT_EQ(got.value.count, 3);
  EXPECT_EQ(got.value.small, -5);
  EXPECT_TRUE(got.value.flag);
  ASSERT_TRUE(got.value.maybe.has_value());
  EXPECT_EQ(*got.value.maybe, 0);

  // An unknown key is ignored, a null leaves the optional empty, and a missing key leaves the
  // field at its default.
  auto absent = UnmarshalYAML<Outer>("other: x\nmaybe: ~\n");
  ASSERT_TRUE(absent.ok()) << absent.err.Message();
  EXPECT_FALSE(absent.value.maybe.has_value());
  EXPECT_EQ(absent.value.text, "");
}

// Messages are compared whole here. The path joins keys with dots and counts list positions from
// zero, so the second name under a is inner.a.names[1]; a mismatch at the root has no path in
// front. The out-of-range numbers are 2^63 and 2^31, each one more than its field can hold.
TEST(DecodeTest, MismatchesNameThePath) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"text: [1]\n", "text: expected string, got array"},
      {"count: 1.5\n", "count: expected integer, got 1.5"},
      {"count: 9223372036854775808\n", "count: integer 9223372036854775808 out of range"},
      {"small: 2147483648\n", "small: integer 2147483648 out of range"},
      {"flag: \"yes\"\n", "flag: expected boolean, got string"},
      {"inner: {a: {names: [x, {y: 1}]}}\n", "inner.a.names[1]: expected string, got object"},
      {"inner: [1]\n", "inner: expected object, got array"},
      {"- 1\n", "expected object, got array"},
  };
  for (const Case& c : cases) {
    auto got = UnmarshalYAML<Outer>(c.yaml);
    ASSERT_FALSE(got.ok()) << c.yaml;
    EXPECT_EQ(got.err.Message(), c.want) << c.yaml;
  }
}

}  // namespace
}  // namespace codec
