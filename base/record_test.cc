/*
 * Tests the table-driven JSON codec by decoding and encoding small sample records. Each record is
 * described by a field table that pairs JSON keys with member pointers, and TestCodec combines
 * those tables with a policy. The decode tests run JSON text through the strict and lenient
 * policies and compare either the failure text or the resulting fields. The encode test goes the
 * other way and compares the dumped text exactly, so key order matters as well as content.
 */
#include "base/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace base::record {
namespace {

using nlohmann::json;

struct Inner {
  std::string Name;
  int32_t Count = 0;
};

struct Unit {
  static constexpr std::string_view kName = "Unit";
  // This text appears verbatim in the failure when no alternative fits: "unmarshal failed to match
  // one of [Inner bool]".
  static constexpr std::string_view kAlternatives = "Inner bool";
  // The monostate comes first, so a default-constructed Unit holds neither alternative.
  std::variant<std::monostate, Inner, bool> Value;
};

// A record whose table lives elsewhere: read through its own hook, with a
// path policy of its own.
struct Hooked {
  std::string Text;
};
constexpr auto kHookedFields = std::make_tuple(Opt("text", &Hooked::Text));
// nlohmann finds this hook by argument-dependent lookup, so it has to stay in Hooked's namespace.
// The hook returns void, so a decoding failure can leave it only as an exception.
void from_json(const json& j, Hooked& v) {
  if (Failure f = DecodeObject<Plain<kExactPath>>(j, v, kHookedFields, "Hooked")) throw *f;
}
// Templated on the JSON type because the encode test writes into ordered_json, while decoding uses
// plain json.
template <typename J>
void to_json(J& j, const Hooked& v) {
  (void)EncodeObject<Plain<kExactPath>>(v, j, kHookedFields);
}

struct Outer {
  std::string Title;
  std::optional<Inner> Child;
  std::vector<std::string> Tags;
  std::optional<Unit> Kind;
  std::optional<Hooked> Note;
  bool Flag = false;
};

// True means the flag is left out of the output. An empty Outer omits it, but with Tags = {"a"} a
// false Flag is still written as "flag":false.
bool noFlag(const Outer& o) { return !o.Flag && o.Tags.empty(); }

// The primary template stays undefined, so using a record without a specialization fails to
// compile.
template <typename T>
struct Tables;
template <>
struct Tables<Inner> {
  static constexpr std::string_view kName = "Inner";
  static auto Fields() {
    return std::make_tuple(Req("name", &Inner::Name), Opt("count", &Inner::Count));
  }
};
template <>
struct Tables<Outer> {
  static constexpr std::string_view kName = "Outer";
  // The order of entries here is the order of keys in the encoded text; reordering them breaks
  // EncodesInTableOrder.
  static auto Fields() {
    return std::make_tuple(Req("title", &Outer::Title), Opt("child", &Outer::Child),
                           Opt("tags", &Outer::Tags), Opt("kind", &Outer::Kind),
                           Opt("note", &Outer::Note), OptWhen("flag", &Outer::Flag, noFlag));
  }
};

template <Policy P>
using TestCodec = TableCodec<P, Tables>;

template <typename Codec>
std::string decodeError(const std::string& text, Outer& out) {
  // An engaged Failure means decoding failed. json::parse throws on malformed text, so every case
  // must be valid JSON.
  Failure f = Decode<Codec>(json::parse(text), out);
  return f ? f->what() : "";
}

// One table, read under each policy: what a language server's record and a
// person's configuration make of the same text.
TEST(RecordTest, DecodesUnderEachPolicy) {
  struct Case {
    const char* name;
    std::string text;
    std::string strict;   // the failure under kStrict ("" when it decodes)
    std::string lenient;  // under kLenient
  };
  // Strict messages name the record and member (Inner.count), lenient ones the path from the root
  // (child.count, tags[1]). The range case uses 3000000000 because it exceeds the int32 maximum of
  // 2147483647.
  const std::vector<Case> cases = {
      {"required member missing", R"({"child":{"count":2}})", "", ""},
      {"optional null", R"({"child":null,"kind":null})", "", ""},
      {"unknown keys", R"({"title":"t","extra":{"x":[1]}})", "", ""},
      {"scalar of another kind", R"({"title":5})",
       "json: cannot unmarshal number 5 into Outer.title of type string", ""},
      {"wrong kind deep inside", R"({"child":{"name":[1]}})",
       "json: cannot unmarshal array into Inner.name of type string",
       "child.name: expected string, got array"},
      {"wrong element", R"({"tags":["a",{}]})",
       "json: cannot unmarshal object into Outer.tags of type string",
       "tags[1]: expected string, got object"},
      {"integer out of range", R"({"child":{"count":3000000000}})",
       "json: cannot unmarshal number 3000000000 into Inner.count of type int32",
       "child.count: integer 3000000000 out of range"},
      {"whole float into an integer", R"({"child":{"count":2.0}})",
       "json: cannot unmarshal number 2.0 into Inner.count of type int32", ""},
      {"not an object", "[]", "json: cannot unmarshal array into value of type Outer",
       "expected object, got array"},
      {"no alternative fits", R"({"kind":"x"})", "unmarshal failed to match one of [Inner bool]",
       "kind: unmarshal failed to match one of [Inner bool]"},
      {"record with its own hook", R"({"note":{"text":1}})",
       // The hook reads under its own policy; only a lenient holder adds the path.
       "text: expected string, got number", "note.text: expected string, got number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh targets for each case and policy, so no decoded value carries over.
    Outer strict, lenient;
    EXPECT_EQ(decodeError<TestCodec<kStrict>>(c.text, strict), c.strict);
    EXPECT_EQ(decodeError<TestCodec<kLenient>>(c.text, lenient), c.lenient);
  }
}

TEST(RecordTest, KeepsWhatItCannotRead) {
  Outer o;
  o.Title = "kept";
  ASSERT_FALSE(Decode<TestCodec<kStrict>>(json::parse(R"({"child":{"name":"n","count":7}})"), o));
  EXPECT_EQ(o.Title, "kept");  // missing, though required
  ASSERT_TRUE(o.Child);
  EXPECT_EQ(o.Child->Count, 7);

  Outer l;
  // Lenient decoding turns the boolean into the string "true", and null leaves Flag at its
  // default.
  ASSERT_FALSE(Decode<TestCodec<kLenient>>(json::parse(R"({"title":true,"flag":null})"), l));
  EXPECT_EQ(l.Title, "true");
  EXPECT_FALSE(l.Flag);

  // A typed failure keeps its cause for matching.
  Outer u;
  // An array fits neither Inner nor bool, which forces the failure whose cause is checked below.
  Failure f = Decode<TestCodec<kStrict>>(json::parse(R"({"kind":[]})"), u);
  ASSERT_TRUE(f);
  EXPECT_NE(f->Cause().As<UnmarshalError>(), nullptr);
}

// Members are written in table order; optional ones only when they hold
// something, required ones always.
TEST(RecordTest, EncodesInTableOrder) {
  struct Case {
    Outer in;
    std::string want;
  };
  Outer full;
  full.Title = "t";
  // The zero count is expected to vanish from the output, leaving {"name":"n"}.
  full.Child = Inner{"n", 0};
  full.Tags = {"a"};
  full.Kind.emplace().Value = true;
  full.Note = Hooked{"h"};
  std::vector<Case> cases = {
      {Outer{}, R"({"title":""})"},
      {full, R"({"title":"t","child":{"name":"n"},"tags":["a"],"kind":true,"note":{"text":"h"},)"
             R"("flag":false})"},
  };
  for (const Case& c : cases) {
    // Plain json sorts its keys, which would put "child" before "title" and hide the table order;
    // ordered_json keeps insertion order.
    nlohmann::ordered_json out;
    ASSERT_FALSE(Encode<TestCodec<kStrict>>(c.in, out));
    EXPECT_EQ(out.dump(), c.want);
  }
}

}  // namespace
}  // namespace base::record
