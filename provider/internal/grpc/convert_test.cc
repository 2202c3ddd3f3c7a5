/*
 * Pins down the conversions declared in convert.h by building small inputs, converting them and
 * comparing the outcome with expected messages, records or error texts. It starts with the
 * registered schema that the conversions rely on, goes on to text repair and the Struct rules,
 * then covers messages read into records and records written to messages. Table-driven tests run
 * rows through one loop and name the row on failure. An Error tests true when it holds a failure,
 * so ASSERT_FALSE around a conversion means success. The tests share no state, but several reuse
 * one message or record for successive conversions, so statement order inside a test matters.
 */
#include "provider/internal/grpc/convert.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "provider/internal/grpc/library.grpc.pb.h"

namespace provider::convert {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;
using nlohmann::json;

// ---- the schema as registered ----

TEST(SchemaTest, RegisteredUnderItsFileNameAndPackage) {
  // Generated code registers its descriptor under the path given to protoc, and the pool is
  // searched by that exact path. Moving the proto file or generating it from another root makes
  // this lookup return null.
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "provider/internal/grpc/library.proto");
  // ASSERT ends the test here on null; EXPECT would carry on and dereference the pointer on the
  // next line.
  ASSERT_NE(file, nullptr);
  // The package, not the C++ namespace, goes into the full service names below, and gRPC builds
  // its request paths from those names. Renaming it would cut off peers that still use the old
  // paths.
  EXPECT_EQ(file->package(), "provider");
  // Only top-level messages are counted; nested ones, such as the entry types protobuf creates for
  // map fields, are not. Adding or removing a top-level message means updating this number.
  EXPECT_EQ(file->message_type_count(), 33);
  EXPECT_EQ(file->enum_type_count(), 1);
  // Must stop the test on a mismatch, since indexes 0 to 2 are read next. The indexes follow
  // declaration order, so reordering the services in the proto file fails the checks below
  // although the wire format stays the same.
  ASSERT_EQ(file->service_count(), 3);
  EXPECT_EQ(file->service(0)->full_name(), "provider.ProviderCodeLocationService");
  EXPECT_EQ(file->service(1)->full_name(), "provider.ProviderDependencyLocationService");
  EXPECT_EQ(file->service(2)->full_name(), "provider.ProviderService");
  const auto* stream = file->service(2)->FindMethodByName("StreamPrepareProgress");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->server_streaming());

  // Peers identify the field by its number, so 9 has to stay. Presence is what lets a missing
  // level differ from level 0, and InitConfigFromMessage relies on it to leave LogLevel without a
  // value.
  const auto* log_level = pb::Config::descriptor()->FindFieldByName("logLevel");
  ASSERT_NE(log_level, nullptr);
  EXPECT_EQ(log_level->number(), 9);
  EXPECT_TRUE(log_level->has_presence());
  // Without presence, a zero in either field would look the same as no value, and the rule that a
  // present zero stays present, tested in IncidentPresenceRules, could not hold.
  for (const char* name : {"Effort", "LineNumber"}) {
    const auto* f = pb::IncidentContext::descriptor()->FindFieldByName(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_TRUE(f->has_presence()) << name;
  }
}

// The two byte strings can match only if PREPARE is the field's default and the field has no
// presence, because such a default is left out when serialising. A receiver therefore sees the
// same bytes whether or not the sender set the type.
TEST(SchemaTest, PrepareEventTypeIsNotOnTheWire) {
  pb::ProgressEvent e;
  e.set_type(pb::PREPARE);
  e.set_providername("n");
  pb::ProgressEvent named_only;
  named_only.set_providername("n");
  EXPECT_EQ(e.SerializeAsString(), named_only.SerializeAsString());
}

// ---- Struct rules ----

Value NumberValue(double d) {
  Value v;
  v.set_number_value(d);
  return v;
}

Value StringValue(const std::string& s) {
  Value v;
  v.set_string_value(s);
  return v;
}

// Every string field, however deep (lists, nested messages, Struct maps and
// their keys), comes out valid UTF-8 and serialisable; valid text is kept.
TEST(WireTextTest, MakeStringsValidUTF8Everywhere) {
  // The bad bytes sit at different depths and are ill-formed in different ways: 0xff and 0xfe
  // occur nowhere in UTF-8, 0xc3 opens a two-byte sequence that never finishes, and 0xe9 is é in
  // Latin-1 but a lead byte here. The valid é in the template context checks that good text is not
  // touched.
  pb::ProviderEvaluateResponse r;
  pb::IncidentContext* inc = r.add_incidentcontexts();
  inc->set_fileuri("file:///a\xff.js");
  inc->add_links()->set_url("https://x/\xc3");
  (*inc->mutable_variables()->mutable_fields())["k\xfe"].set_string_value("caf\xe9");
  (*r.mutable_templatecontext()->mutable_fields())["ok"].set_string_value("é");
  // The receiving end refuses such text (the sender may only log it).
  auto arrives = [](const pb::ProviderEvaluateResponse& m) {
    std::string wire;
    pb::ProviderEvaluateResponse back;
    return m.SerializeToString(&wire) && back.ParseFromString(wire);
  };
  // Shows that the input really is refused before the repair; otherwise the same check after
  // MakeStringsValidUTF8 would prove nothing.
  ASSERT_FALSE(arrives(r));
  MakeStringsValidUTF8(&r);
  ASSERT_TRUE(arrives(r));
  EXPECT_EQ(r.incidentcontexts(0).fileuri(), "file:///a\uFFFD.js");
  EXPECT_EQ(r.incidentcontexts(0).links(0).url(), "https://x/\uFFFD");
  const auto& vars = r.incidentcontexts(0).variables().fields();
  // Repairing a map key means that the entry has to be found under a new key. The count is
  // asserted first because at() on a protobuf map aborts the program when the key is missing.
  ASSERT_EQ(vars.count("k\uFFFD"), 1u);
  EXPECT_EQ(vars.at("k\uFFFD").string_value(), "caf\uFFFD");
  EXPECT_EQ(r.templatecontext().fields().at("ok").string_value(), "é");

  EXPECT_EQ(ReplyErrorText(base::Error::New("bad \xff")), "bad \uFFFD");
  // The input is 1048576 bytes against a limit of 65536. The limit covers the whole result, so the
  // mark left by the cut has to fit inside it too. The status text below has the same input and a
  // limit of 4096.
  EXPECT_LE(ReplyErrorText(base::Error::New(std::string(1 << 20, 'x'))).size(),
            kMaxReplyErrorBytes);
  EXPECT_LE(StatusMessageText(std::string(1 << 20, 'x')).size(), kMaxStatusMessageBytes);
}

TEST(MapToStructTest, EachKindConverts) {
  // Some rows sit on an edge. 2^53 = 9007199254740992 is the point up to which a double holds each
  // integer exactly. The bytes 68 69 21 ff become "aGkh" for the first three and "/w==" for the
  // last; the slash belongs to the standard base64 alphabet, not the URL-safe one. In the string
  // row, \303\251 is the text format's octal spelling of the two bytes of é.
  struct Case {
    std::string name;
    json in;
    std::string want;  // the Value in protobuf text format
  } cases[] = {
      {"null", nullptr, "null_value: NULL_VALUE"},
      {"bool", true, "bool_value: true"},
      {"int", 42, "number_value: 42"},
      {"negative int", -7, "number_value: -7"},
      {"unsigned", uint64_t{1} << 53, "number_value: 9007199254740992"},
      {"float", 2.5, "number_value: 2.5"},
      {"string", "héllo", "string_value: \"h\\303\\251llo\""},
      {"bytes", json::binary({'h', 'i', '!', 0xff}), "string_value: \"aGkh/w==\""},
      {"bytes padding 2", json::binary({'a'}), "string_value: \"YQ==\""},
      {"empty bytes", json::binary({}), "string_value: \"\""},
      {"nested map",
       {{"k", 1}},
       R"(struct_value { fields { key: "k" value { number_value: 1 } } })"},
      {"empty map", json::object(), "struct_value { }"},
      {"list", json::array({1, "a", nullptr}),
       R"(list_value { values { number_value: 1 } values { string_value: "a" } )"
       R"(values { null_value: NULL_VALUE } })"},
      {"empty list", json::array(), "list_value { }"},
  };
  for (const Case& c : cases) {
    Value got;
    ASSERT_FALSE(ToValue(c.in, &got)) << c.name;
    Value want;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.want, &want)) << c.name;
    // The kind of a Value is a oneof, so the comparison tells a set but empty or zero kind from no
    // kind at all. An empty byte string must therefore set string_value to "", and null must set
    // null_value explicitly.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want))
        << c.name << ": got " << got.ShortDebugString();
  }
}

TEST(MapToStructTest, FailuresNameTheOffendingText) {
  // This is the kind of value nlohmann's parser returns for malformed input when exceptions are
  // turned off. It stands for no JSON value, so there is nothing to map it to.
  json discarded(json::value_t::discarded);
  // The literal in the first row is split because a hex escape takes in every hex digit that
  // follows, and "\xffb" would be read as one escape. The byte sequences are a stray 0xff, a
  // cut-off two-byte sequence, an encoded surrogate (ed a0 80) and an overlong slash (c0 af). The
  // expected message quotes the text: readable characters such as é stay, quotes and newlines get
  // a backslash, and bad bytes appear as \x and two hex digits.
  struct Case {
    std::string name;
    AnyMap in;
    std::string want;
  } cases[] = {
      {"bad string",
       {{"k",
         "a\xff"
         "b"}},
       R"(invalid UTF-8 in string: "a\xffb")"},
      {"bad key", {{"k\xc3", 1}}, R"(invalid UTF-8 in string: "k\xc3")"},
      {"bad nested key",
       {{"k", {{"\xed\xa0\x80", 1}}}},
       R"(invalid UTF-8 in string: "\xed\xa0\x80")"},
      {"overlong", {{"k", json::array({"\xc0\xaf"})}}, R"(invalid UTF-8 in string: "\xc0\xaf")"},
      {"escapes kept readable", {{"k", "é\"\n\xfe"}}, R"(invalid UTF-8 in string: "é\"\n\xfe")"},
      {"discarded", {{"k", discarded}}, "invalid type: discarded"},
  };
  for (const Case& c : cases) {
    Struct s;
    base::Error err = MapToStruct(c.in, &s);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

TEST(MapToStructTest, AbsentMapGivesEmptyStruct) {
  // Starts with an entry in place, so that a count of zero proves the conversion clears the Struct
  // instead of merely adding nothing to it.
  Struct s;
  (*s.mutable_fields())["stale"] = NumberValue(1);
  ASSERT_FALSE(MapToStruct(std::optional<AnyMap>(), &s));
  EXPECT_EQ(s.fields_size(), 0);
}

TEST(StructToMapTest, EachKindComesBack) {
  Struct s;
  auto& f = *s.mutable_fields();
  f["null"].set_null_value(google::protobuf::NULL_VALUE);
  f["unset"];  // a Value with no kind reads as null as well
  // A false that was set is still a kind, so it must come back as false and not as null like the
  // entry above.
  f["bool"].set_bool_value(false);
  f["number"] = NumberValue(42);
  f["string"] = StringValue("x");
  (*f["nested"].mutable_struct_value()->mutable_fields())["n"] = NumberValue(1.5);
  f["list"].mutable_list_value()->add_values()->set_bool_value(true);
  AnyMap got = StructToMap(s);
  AnyMap want = {{"null", nullptr},
                 {"unset", nullptr},
                 {"bool", false},
                 {"number", 42.0},
                 {"string", "x"},
                 {"nested", {{"n", 1.5}}},
                 {"list", json::array({true})}};
  // nlohmann compares numbers by value, so this would also pass if 42 had come back as an integer.
  // That is why the kind is checked separately below.
  EXPECT_EQ(got, want);
  // Integers sent as numbers come back as floating-point numbers.
  EXPECT_TRUE(got["number"].is_number_float());
  EXPECT_TRUE(StructToMap(Struct()).empty());
}

TEST(StructRoundTripTest, MapSurvivesExceptForNumberKinds) {
  // Mixes an object, a list and an empty string, which must come back as "" and not as null. The
  // integer 1 travels as a double and returns as 1.0.
  AnyMap in = {{"a", {{"b", json::array({1, "two", false, nullptr})}}}, {"c", ""}};
  Struct s;
  ASSERT_FALSE(MapToStruct(in, &s));
  EXPECT_EQ(StructToMap(s), in);  // json equality compares 1 and 1.0 as equal
}

// ---- Config in ----

TEST(InitConfigFromMessageTest, Rules) {
  // A row with want_error set is checked for its message alone, and want_mode stays empty there.
  // want_initialized follows from the pipe: a pipe path gives true, while the message's own
  // initialized flag gives false.
  struct Case {
    std::string name;
    std::string text;  // pb::Config in text format
    std::string want_error;
    std::string want_mode;
    bool want_initialized = false;
  } cases[] = {
      {"empty mode is full", "", "", "full"},
      {"full", R"(analysisMode: "full")", "", "full"},
      {"source-only", R"(analysisMode: "source-only")", "", "source-only"},
      {"letter case matters", R"(analysisMode: "Full")", "invalid Analysis Mode", ""},
      {"unknown mode", R"(analysisMode: "partial")", "invalid Analysis Mode", ""},
      {"pipe means initialized", R"(languageServerPipe: "/tmp/ls.sock")", "", "full", true},
      {"initialized flag is not read", "initialized: true", "", "full", false},
  };
  for (const Case& c : cases) {
    pb::Config msg;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, &msg)) << c.name;
    auto got = InitConfigFromMessage(msg);
    // Failing rows leave the loop body here, because the value of a failed result is not meant to
    // be looked at.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.err.Message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err.Message();
    EXPECT_EQ(got.value.AnalysisMode, c.want_mode) << c.name;
    EXPECT_EQ(got.value.Initialized, c.want_initialized) << c.name;
    // Compared with the message itself, so rows that set no pipe also check that the name stays
    // empty.
    EXPECT_EQ(got.value.PipeName, msg.languageserverpipe()) << c.name;
    EXPECT_EQ(got.value.RPC, nullptr) << c.name;
  }
}

TEST(InitConfigFromMessageTest, CopiesFields) {
  pb::Config msg;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"(
    location: "/work/app"
    dependencyPath: "/work/deps"
    providerSpecificConfig {
      fields { key: "lspServerPath" value { string_value: "/bin/tsls" } }
      fields { key: "depth" value { number_value: 3 } }
    }
    proxy { HTTPProxy: "http://a" NoProxy: "localhost" }
    logLevel: 2
  )",
                                                            &msg));
  auto got = InitConfigFromMessage(msg);
  ASSERT_TRUE(got.ok()) << got.err.Message();
  const InitConfig& c = got.value;
  EXPECT_EQ(c.Location, "/work/app");
  EXPECT_EQ(c.DependencyPath, "/work/deps");
  ASSERT_TRUE(c.ProviderSpecificConfig.has_value());
  // The depth is expected as 3.0 because Struct numbers come back as doubles.
  EXPECT_EQ(*c.ProviderSpecificConfig, (AnyMap{{"lspServerPath", "/bin/tsls"}, {"depth", 3.0}}));
  ASSERT_TRUE(c.Proxy.has_value());
  EXPECT_EQ(c.Proxy->HTTPProxy, "http://a");
  EXPECT_EQ(c.Proxy->HTTPSProxy, "");
  EXPECT_EQ(c.Proxy->NoProxy, "localhost");
  // An optional without a value never equals 2, so this checks presence along with the number.
  EXPECT_EQ(c.LogLevel, 2);
}

TEST(InitConfigFromMessageTest, AbsentPartsAndUnknownFields) {
  // Field 3 is not declared; a sender that sets it must still be understood.
  pb::Config with_location;
  with_location.set_location("/src");
  std::string wire = with_location.SerializeAsString();
  // The tag byte is field number times 8 plus wire type: 3 * 8 + 2 = 26 = 0x1a. The next byte is
  // the length, 3, and the text follows, 5 bytes in all. Appending works because protobuf accepts
  // fields in any order, and the parser sets unknown ones aside.
  wire += std::string("\x1a\x03old", 5);  // field 3, length-delimited, "old"
  pb::Config msg;
  ASSERT_TRUE(msg.ParseFromString(wire));
  auto got = InitConfigFromMessage(msg);
  ASSERT_TRUE(got.ok()) << got.err.Message();
  EXPECT_EQ(got.value.Location, "/src");
  EXPECT_FALSE(got.value.ProviderSpecificConfig.has_value());
  ASSERT_TRUE(got.value.Proxy.has_value());  // an absent proxy gives three empty strings
  EXPECT_TRUE(got.value.Proxy->ToEnvVars().empty());
  EXPECT_FALSE(got.value.LogLevel.has_value());

  // A present but empty provider map stays present.
  msg.mutable_providerspecificconfig();
  // The mutable accessor above marks the field as set without adding an entry. Absent and empty
  // thus stay apart in the record: no value in the first case, an empty map in the second.
  got = InitConfigFromMessage(msg);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value.ProviderSpecificConfig.has_value());
  EXPECT_TRUE(got.value.ProviderSpecificConfig->empty());
}

// ---- other messages in ----

TEST(MessagesInTest, ConditionsAndFileChanges) {
  pb::PrepareRequest req;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"(
    conditions { cap: "referenced" conditionInfo: "a: 1" conditionInfo: "b: 2" }
    conditions { cap: "other" }
  )",
                                                            &req));
  auto conds = ConditionsFromMessage(req);
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[0].Cap, "referenced");
  // The repeated field's order is kept, and the condition texts are passed on as plain strings
  // without being parsed.
  EXPECT_EQ(conds[0].Conditions, (std::vector<std::string>{"a: 1", "b: 2"}));
  EXPECT_EQ(conds[1].Cap, "other");
  EXPECT_TRUE(conds[1].Conditions.empty());

  pb::NotifyFileChangesRequest changes;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"(
    changes { Uri: "file:///a.ts" Content: "x" Saved: true }
    changes { Uri: "file:///b.ts" }
  )",
                                                            &changes));
  auto files = FileChangesFromMessage(changes);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Path, "file:///a.ts");
  EXPECT_EQ(files[0].Content, "x");
  EXPECT_TRUE(files[0].Saved);
  EXPECT_EQ(files[1].Path, "file:///b.ts");
  EXPECT_FALSE(files[1].Saved);
  EXPECT_TRUE(FileChangesFromMessage(pb::NotifyFileChangesRequest()).empty());
}

TEST(MessagesInTest, EngineLocationTruncatesTowardZero) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Truncation differs from floor for negatives: -2.7 gives -2, not -3, and -0.5 gives 0. 1e30
  // lies far beyond the 64-bit maximum of about 9.2e18, so it ends at kMax, and -1e30 at kMin.
  // Casting such a double or a NaN directly is undefined behaviour in C++, so the range has to be
  // handled before the cast.
  struct Case {
    double line, character;
    int64_t want_line, want_character;
  } cases[] = {
      {3.9, 0.1, 3, 0},
      {-2.7, 7, -2, 7},
      {kNaN, 1e30, 0, kMax},
      {-1e30, -0.5, kMin, 0},
  };
  for (const Case& c : cases) {
    pb::Location msg;
    msg.mutable_startposition()->set_line(c.line);
    msg.mutable_startposition()->set_character(c.character);
    engine::Location got = EngineLocationFromMessage(msg);
    EXPECT_EQ(got.StartPosition.Line, c.want_line) << c.line;
    EXPECT_EQ(got.StartPosition.Character, c.want_character) << c.character;
    // The end position was never set: it counts as (0, 0).
    EXPECT_EQ(got.EndPosition.Line, 0);
    EXPECT_EQ(got.EndPosition.Character, 0);
  }
}

// ---- messages out ----

TEST(MessagesOutTest, BuiltinConfig) {
  InitConfig empty;
  empty.DependencyPath = "/ignored";
  empty.AnalysisMode = "full";
  empty.PipeName = "/p";
  // Zero bytes means that no field is set, so the dependency path is dropped along with the empty
  // location.
  EXPECT_EQ(BuiltinConfigToMessage(empty).ByteSizeLong(), 0u);

  // Mode and log level are filled in on purpose: they are missing from the expected message, so
  // copying either one would make the comparison fail.
  InitConfig c;
  c.Location = "/work/app";
  c.DependencyPath = "/work/deps";
  c.AnalysisMode = "source-only";
  c.LogLevel = 4;
  pb::Config want;
  want.set_location("/work/app");
  want.set_dependencypath("/work/deps");
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(BuiltinConfigToMessage(c), want));
}

TEST(MessagesOutTest, CapabilityCarriesTheNameOnly) {
  // The record carries a schema, so the missing template context below shows that it was left out,
  // not that there was none.
  Capability cap{"referenced", json{{"type", "object"}}, nullptr};
  pb::Capability msg = CapabilityToMessage(cap);
  EXPECT_EQ(msg.name(), "referenced");
  EXPECT_FALSE(msg.has_templatecontext());
}

TEST(MessagesOutTest, IncidentPresenceRules) {
  IncidentContext bare;
  bare.FileURI = "file:///a.ts";
  pb::IncidentContext msg;
  ASSERT_FALSE(IncidentContextToMessage(bare, &msg));
  EXPECT_EQ(msg.fileuri(), "file:///a.ts");
  EXPECT_FALSE(msg.has_linenumber());
  EXPECT_FALSE(msg.has_effort());
  EXPECT_FALSE(msg.has_codelocation());
  EXPECT_TRUE(msg.has_variables());  // present though empty
  EXPECT_EQ(msg.variables().fields_size(), 0);

  IncidentContext full;
  full.FileURI = "file:///b.ts";
  full.LineNumber = 0;  // present zero stays present
  full.Effort = 5;
  full.Variables = {{"file", "file:///b.ts"}, {"n", 42}, {"raw", json::binary({'h', 'i'})}};
  full.Links = {{"https://one", "One"}, {"https://two", "Two"}};
  // The record's positions hold doubles, so 4.5 must arrive unrounded. Truncation applies only to
  // engine locations read from a message.
  full.CodeLocation = Location{{12, 4.5}, {12, 11}};
  full.IsDependencyIncident = true;
  // Writes into the message that the bare incident filled before, so the checks below also show
  // that its earlier content does not get in the way.
  ASSERT_FALSE(IncidentContextToMessage(full, &msg));
  ASSERT_TRUE(msg.has_linenumber());
  EXPECT_EQ(msg.linenumber(), 0);
  ASSERT_TRUE(msg.has_effort());
  EXPECT_EQ(msg.effort(), 5);
  const auto& vars = msg.variables().fields();
  EXPECT_EQ(vars.at("n").number_value(), 42.0);
  EXPECT_EQ(vars.at("raw").string_value(), "aGk=");
  ASSERT_EQ(msg.links_size(), 2);
  EXPECT_EQ(msg.links(1).url(), "https://two");
  EXPECT_EQ(msg.links(1).title(), "Two");
  ASSERT_TRUE(msg.codelocation().has_startposition());
  ASSERT_TRUE(msg.codelocation().has_endposition());
  EXPECT_EQ(msg.codelocation().startposition().character(), 4.5);
  EXPECT_EQ(msg.codelocation().endposition().line(), 12.0);
  EXPECT_TRUE(msg.isdependencyincident());
}

TEST(MessagesOutTest, EvaluateResponse) {
  ProviderEvaluateResponse resp;
  resp.Matched = true;
  resp.Incidents.resize(3);
  for (int i = 0; i < 3; ++i) resp.Incidents[i].FileURI = "file:///" + std::to_string(i);
  pb::ProviderEvaluateResponse msg;
  // resp is passed as an lvalue, which selects the copying overload. The incidents must survive,
  // as they are compared below and changed for the failing conversions.
  ASSERT_FALSE(ProviderEvaluateResponseToMessage(resp, &msg));
  EXPECT_TRUE(msg.matched());
  EXPECT_TRUE(msg.has_templatecontext());
  ASSERT_EQ(msg.incidentcontexts_size(), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(msg.incidentcontexts(i).fileuri(), resp.Incidents[i].FileURI);

  // A variable with no Struct form fails the whole conversion with its message.
  resp.Incidents[1].Variables = {{"bad", "\xff"}};
  base::Error err = ProviderEvaluateResponseToMessage(resp, &msg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(invalid UTF-8 in string: "\xff")");

  // So does the template context.
  resp.Incidents[1].Variables.clear();
  // The bad variable was cleared first, so the template context is now the only possible source of
  // the error. Here the bad text is a key rather than a value.
  resp.TemplateContext = {{"\xff", 1}};
  err = ProviderEvaluateResponseToMessage(resp, &msg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(invalid UTF-8 in string: "\xff")");
}

// The conversion that takes the record's strings gives the very message the
// copying one gives, text from the project made valid as it goes, and leaves
// no incident behind.
TEST(MessagesOutTest, EvaluateResponseTakenEqualsCopied) {
  ProviderEvaluateResponse resp;
  resp.Matched = true;
  resp.TemplateContext = {{"k", "v"}};
  IncidentContext& a = resp.Incidents.emplace_back();
  // The name is long so that the string owns heap memory; short strings usually sit inside the
  // string object, where taking one is no different from copying it. The Latin-1 é also makes this
  // string go through the repair. The variables below hold valid text, since bad text there is an
  // error and is not repaired.
  a.FileURI = "file:///src/caf\xe9-a-long-enough-name-to-live-on-the-heap.ts";
  a.LineNumber = 7;
  a.Variables = {{"file", "file:///src/a-long-enough-name-to-live-on-the-heap.ts"},
                 {"n", 1},
                 {"raw", json::binary({'h', 'i'})},
                 {"nested", {{"list", {"x", nullptr, true}}}}};
  a.Links = {{"https://x/\xc3", "title \xff"}};
  a.CodeLocation = Location{{7, 2}, {7, 9}};
  // Growing the list can invalidate references to earlier elements, so a has to be complete by now
  // and must not be used afterwards.
  IncidentContext& b = resp.Incidents.emplace_back();
  b.FileURI = "file:///src/b.ts";
  b.Effort = 3;
  b.IsDependencyIncident = true;

  pb::ProviderEvaluateResponse copied;
  // The copying conversion has to come first, because the taking one below empties resp.
  ASSERT_FALSE(ProviderEvaluateResponseToMessage(resp, &copied));
  google::protobuf::Arena arena;
  // The arena owns this message and frees it at the end of the test, so it must not be deleted by
  // hand.
  auto* taken = google::protobuf::Arena::CreateMessage<pb::ProviderEvaluateResponse>(&arena);
  ASSERT_FALSE(ProviderEvaluateResponseToMessage(std::move(resp), taken));
  // Reading resp after the move is deliberate: std::move is only a cast, and the conversion
  // promises to leave no incidents behind.
  EXPECT_TRUE(resp.Incidents.empty());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(copied, *taken));
  EXPECT_EQ(taken->incidentcontexts(0).fileuri(),
            "file:///src/caf\uFFFD-a-long-enough-name-to-live-on-the-heap.ts");
  EXPECT_EQ(taken->incidentcontexts(0).links(0).url(), "https://x/\uFFFD");
  EXPECT_EQ(taken->incidentcontexts(0).links(0).title(), "title \uFFFD");
  std::string wire;
  pb::ProviderEvaluateResponse back;
  ASSERT_TRUE(taken->SerializeToString(&wire));
  ASSERT_TRUE(back.ParseFromString(wire)) << "the message needs no further UTF-8 pass";

  // A variable with no Struct form fails the taking conversion as well.
  ProviderEvaluateResponse bad;
  bad.Incidents.emplace_back().Variables = {{"bad", "\xff"}};
  base::Error err = ProviderEvaluateResponseToMessage(std::move(bad), taken);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(invalid UTF-8 in string: "\xff")");
}

TEST(MessagesOutTest, EngineLocation) {
  pb::Location msg = EngineLocationToMessage({{3, 4}, {5, 6}});
  ASSERT_TRUE(msg.has_startposition());
  ASSERT_TRUE(msg.has_endposition());
  EXPECT_EQ(msg.startposition().line(), 3.0);
  EXPECT_EQ(msg.startposition().character(), 4.0);
  EXPECT_EQ(msg.endposition().line(), 5.0);
  EXPECT_EQ(msg.endposition().character(), 6.0);
  // Zero coordinates still give present positions.
  msg = EngineLocationToMessage({});
  EXPECT_TRUE(msg.has_startposition());
  EXPECT_TRUE(msg.has_endposition());
}

// Fills the fields with values that differ from one another, so a field that is dropped or swapped
// with another shows up in the round trip. indirect is a parameter because a single dependency
// keeps it while a tree clears it.
tarnwick::Dep MakeDep(const std::string& name, bool indirect) {
  tarnwick::Dep d;
  d.Name = name;
  d.Version = "1.0.0";
  d.Classifier = "c";
  d.Type = "npm";
  d.Indirect = indirect;
  d.ResolvedIdentifier = "sha";
  d.Extras = {{"k", 1}};
  d.Labels = {"l1", "l2"};
  d.FileURIPrefix = "file:///deps";
  return d;
}

TEST(DependencyTest, BothDirections) {
  tarnwick::Dep dep = MakeDep("left-pad", true);
  pb::Dependency msg;
  ASSERT_FALSE(DepToMessage(dep, &msg));
  EXPECT_EQ(msg.name(), "left-pad");
  EXPECT_EQ(msg.fileuriprefix(), "file:///deps");
  EXPECT_TRUE(msg.indirect());
  EXPECT_EQ(msg.labels_size(), 2);
  tarnwick::Dep back = DepFromMessage(msg);
  EXPECT_EQ(back.Name, dep.Name);
  EXPECT_EQ(back.Version, dep.Version);
  EXPECT_EQ(back.Classifier, dep.Classifier);
  EXPECT_EQ(back.Type, dep.Type);
  EXPECT_EQ(back.Indirect, dep.Indirect);
  EXPECT_EQ(back.ResolvedIdentifier, dep.ResolvedIdentifier);
  // The extra's integer 1 comes back as 1.0, which still compares equal.
  EXPECT_EQ(back.Extras, dep.Extras);
  EXPECT_EQ(back.Labels, dep.Labels);
  EXPECT_EQ(back.FileURIPrefix, dep.FileURIPrefix);

  // Empty extras still travel as a present Struct; an absent one reads empty.
  ASSERT_FALSE(DepToMessage(tarnwick::Dep{}, &msg));
  EXPECT_TRUE(msg.has_extras());
  EXPECT_TRUE(DepFromMessage(pb::Dependency()).Extras.empty());

  dep.Extras = {{"bad", "\xfe"}};
  base::Error err = DepToMessage(dep, &msg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(invalid UTF-8 in string: "\xfe")");
}

TEST(DependencyTest, TreeKeepsShapeOrderAndClearsIndirect) {
  // Builds a with children b and d, and c below b. All but d are marked indirect, so the false
  // flags expected below can only come from the conversion clearing them.
  tarnwick::DepDAGItem root{MakeDep("a", true), {}};
  root.AddedDeps.push_back({MakeDep("b", true), {{MakeDep("c", true), {}}}});
  root.AddedDeps.push_back({MakeDep("d", false), {}});
  pb::DependencyDAGItem msg;
  ASSERT_FALSE(DepDAGItemToMessage(root, &msg));
  EXPECT_EQ(msg.key().name(), "a");
  EXPECT_FALSE(msg.key().indirect());
  ASSERT_EQ(msg.addeddeps_size(), 2);
  EXPECT_EQ(msg.addeddeps(0).key().name(), "b");
  EXPECT_FALSE(msg.addeddeps(0).key().indirect());
  EXPECT_EQ(msg.addeddeps(1).key().name(), "d");
  ASSERT_EQ(msg.addeddeps(0).addeddeps_size(), 1);
  EXPECT_EQ(msg.addeddeps(0).addeddeps(0).key().name(), "c");
  EXPECT_FALSE(msg.addeddeps(0).addeddeps(0).key().indirect());
  // Extras must be converted at each depth, not just for the root; c is two levels down.
  EXPECT_EQ(msg.addeddeps(0).addeddeps(0).key().extras().fields().at("k").number_value(), 1.0);

  // Puts the bad key in c, the deepest item, so the error has to travel up through b to the call
  // on the root.
  root.AddedDeps[0].AddedDeps[0].Dep.Extras = {{"\xff", 1}};
  base::Error err = DepDAGItemToMessage(root, &msg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(invalid UTF-8 in string: "\xff")");
}

}  // namespace
}  // namespace provider::convert
