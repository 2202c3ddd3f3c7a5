// The answer's bytes written from the records against the message the
// conversion builds from the same records.
#include "provider/internal/grpc/answer_writer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "provider/internal/grpc/convert.h"
#include "provider/internal/grpc/test_util.h"

namespace provider::convert {
namespace {

using testing::RecordSource;

std::string converted(const ProviderEvaluateResponse& r) {
  pb::ProviderEvaluateResponse msg;
  base::Error err = ProviderEvaluateResponseToMessage(r, &msg);
  EXPECT_FALSE(err) << err.Message();
  return msg.SerializeAsString();
}

IncidentContext incident(std::string uri, double line, double start, double end) {
  IncidentContext i;
  i.FileURI = uri;
  i.LineNumber = static_cast<int64_t>(line);
  i.Variables.emplace("file", uri);
  i.CodeLocation = Location{{line, start}, {line, end}};
  return i;
}

TEST(AnswerWriter, WritesTheBytesOfTheConvertedMessage) {
  IncidentContext everything = incident("file:///w/a.ts", 12, 4, 11);
  everything.Effort = -3;  // negative varints take ten bytes
  everything.Links = {{"https://x", "X"}, {"", ""}, {"https://only-url", ""}};
  everything.IsDependencyIncident = true;
  IncidentContext zeros = incident("file:///w/b.ts", 0, 0, 0);  // zero doubles are left out
  zeros.LineNumber = 0;                                         // but a set zero is written
  IncidentContext oddNumbers = incident("file:///w/c.ts", 1, -0.0, 1e300);
  oddNumbers.CodeLocation->EndPosition.Line = std::numeric_limits<double>::quiet_NaN();
  IncidentContext bare;  // no URI, no location, no line, empty variables
  IncidentContext latin1 = incident("file:///w/caf\xe9.ts", 2, 0, 4);
  latin1.Variables["file"] = "file:///w/caf\xc3\xa9.ts";  // the variable itself must be UTF-8
  latin1.Links = {{"https://x/caf\xe9", "t\xff"}};
  IncidentContext longURI = incident("file:///" + std::string(300, 'p') + ".ts", 70000, 1, 2);
  IncidentContext emptyValue;
  emptyValue.Variables.emplace("", "");

  ProviderEvaluateResponse many;
  many.Matched = true;
  for (int i = 0; i < 1000; ++i) many.Incidents.push_back(incident("file:///w/m.ts", i, i, i + 5));

  struct {
    const char* name;
    ProviderEvaluateResponse resp;
  } cases[] = {
      {"empty, not matched", {}},
      {"matched without incidents", {true, {}, {}, nullptr}},
      {"every field", {true, {everything}, {}, nullptr}},
      {"zero numbers", {true, {zeros}, {}, nullptr}},
      {"negative zero, NaN and a large number", {true, {oddNumbers}, {}, nullptr}},
      {"an incident with nothing set", {true, {bare}, {}, nullptr}},
      {"ill-formed UTF-8 in the URI and the links", {true, {latin1}, {}, nullptr}},
      {"long lengths and a large line", {true, {longURI}, {}, nullptr}},
      {"an empty key and value", {true, {emptyValue}, {}, nullptr}},
      {"a template context", {true, {everything}, {{"k", "v"}}, nullptr}},
      {"a thousand incidents", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix";
    ASSERT_TRUE(AppendEvaluateResponseWire(c.resp, &out));
    ASSERT_EQ(out.substr(0, 6), "prefix");
    EXPECT_EQ(out.substr(6), converted(c.resp));
  }
}

// The fields of the schema's messages that no instance in msg sets, as
// "Message.field", walking every message of the schema msg holds. Struct and
// Value are protobuf's own, fixed types: not walked (which values the writer
// leaves to the conversion is tested below).
void collectFields(const google::protobuf::Message& msg, std::set<std::string>* all,
                   std::set<std::string>* set) {
  const google::protobuf::Descriptor* d = msg.GetDescriptor();
  if (d->file() != pb::ProviderEvaluateResponse::descriptor()->file()) return;
  const google::protobuf::Reflection* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    const std::string name = d->name() + "." + f->name();
    all->insert(name);
    const bool present = f->is_repeated() ? r->FieldSize(msg, f) > 0 : r->HasField(msg, f);
    if (present) set->insert(name);
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int j = 0; j < r->FieldSize(msg, f); ++j) {
        collectFields(r->GetRepeatedMessage(msg, f, j), all, set);
      }
    } else if (present) {
      collectFields(r->GetMessage(msg, f), all, set);
    }
  }
}

std::set<std::string> unsetFields(const pb::ProviderEvaluateResponse& msg) {
  std::set<std::string> all, set, unset;
  collectFields(msg, &all, &set);
  std::set_difference(all.begin(), all.end(), set.begin(), set.end(),
                      std::inserter(unset, unset.end()));
  return unset;
}

// Every field of every message of the answer is written: a field the schema
// gains fails here until the records, the conversion and this answer carry
// it, and then the writer's bytes must match the conversion's.
TEST(AnswerWriter, WritesEveryFieldOfTheSchema) {
  IncidentContext everything = incident("file:///w/a.ts", 12, 4, 11);
  everything.Effort = 3;
  everything.Links = {{"https://x", "X"}};
  everything.IsDependencyIncident = true;
  const ProviderEvaluateResponse resp{true, {everything}, {{"k", "v"}}, nullptr};

  pb::ProviderEvaluateResponse want;
  ASSERT_FALSE(ProviderEvaluateResponseToMessage(resp, &want));
  EXPECT_EQ(unsetFields(want), std::set<std::string>())
      << "the conversion of this answer leaves these fields out: set them in the answer above";

  std::string out;
  ASSERT_TRUE(AppendEvaluateResponseWire(resp, &out));
  pb::ProviderEvaluateResponse got;
  ASSERT_TRUE(got.ParseFromString(out));
  EXPECT_EQ(unsetFields(got), std::set<std::string>()) << "the writer leaves these fields out";
  EXPECT_EQ(out, want.SerializeAsString());
}

// Incidents handed out in place are written as the records they stand for
// would be, after the answer's own records.
TEST(AnswerWriter, WritesIncidentsOfASourceAsTheirRecords) {
  IncidentContext noLine = incident("file:///w/a.ts", 1, 2, 3);
  noLine.LineNumber.reset();
  noLine.CodeLocation.reset();
  IncidentContext latin1 = incident("file:///w/caf\xe9.ts", 2, 0, 4);
  latin1.Variables["file"] = "file:///w/caf\xc3\xa9.ts";
  IncidentContext twoVariables = incident("file:///w/b.ts", 5, 1, 2);
  twoVariables.Variables["a"] = "first";
  std::vector<IncidentContext> oneFile;  // views of one URI share its text
  for (int i = 0; i < 1000; ++i) oneFile.push_back(incident("file:///w/m.ts", i, i, i + 5));

  struct {
    const char* name;
    std::vector<IncidentContext> records;
    std::vector<IncidentContext> found;
  } cases[] = {
      {"no incidents", {}, {}},
      {"found only", {}, {incident("file:///w/a.ts", 3, 1, 9), incident("", 0, 0, 0)}},
      {"records first",
       {incident("file:///w/r.ts", 7, 0, 1)},
       {incident("file:///w/f.ts", 8, 2, 3)}},
      {"no line, no location", {}, {noLine}},
      {"ill-formed UTF-8 in the URI", {}, {latin1, incident("file:///w/z.ts", 1, 0, 1)}},
      {"two variables", {}, {twoVariables}},
      {"a thousand in one file", {}, oneFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderEvaluateResponse inPlace{true, c.records, {{"k", "v"}}, nullptr};
    inPlace.Found = std::make_shared<RecordSource>(c.found);
    ProviderEvaluateResponse asRecords = inPlace;
    asRecords.TakeFound();
    ASSERT_EQ(asRecords.Incidents.size(), c.records.size() + c.found.size());
    ASSERT_FALSE(asRecords.Found);

    std::string out = "prefix";
    ASSERT_TRUE(AppendEvaluateResponseWire(inPlace, &out));
    pb::ProviderEvaluateResponse got, want;
    ASSERT_TRUE(got.ParseFromString(out.substr(6)));
    ASSERT_FALSE(ProviderEvaluateResponseToMessage(asRecords, &want));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want))
        << got.DebugString() << "\nwant:\n"
        << want.DebugString();
    // Byte for byte where no map has several entries (their order is free).
    if (std::all_of(asRecords.Incidents.begin(), asRecords.Incidents.end(),
                    [](const IncidentContext& i) { return i.Variables.size() <= 1; })) {
      EXPECT_EQ(out.substr(6), converted(asRecords));
    }
  }
}

TEST(AnswerWriter, MapsWithSeveralEntriesGiveTheSameMessage) {
  IncidentContext i = incident("file:///w/a.ts", 3, 1, 2);
  i.Variables["b"] = "two";
  i.Variables["a"] = "one";
  ProviderEvaluateResponse r{true, {i}, {{"y", "1"}, {"x", "2"}}, nullptr};
  std::string out;
  ASSERT_TRUE(AppendEvaluateResponseWire(r, &out));
  pb::ProviderEvaluateResponse got, want;
  ASSERT_TRUE(got.ParseFromString(out));
  ASSERT_FALSE(ProviderEvaluateResponseToMessage(r, &want));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want))
      << got.DebugString() << "\nwant:\n"
      << want.DebugString();
}

// What the writer leaves to the conversion: values that are not strings
// (which it converts) and text that is not UTF-8 (which it refuses).
TEST(AnswerWriter, LeavesOtherMapsToTheConversion) {
  struct {
    const char* name;
    AnyMap variables;
    AnyMap templateContext;
  } cases[] = {
      {"a number", {{"count", 42}}, {}},
      {"an object", {{"o", nlohmann::json::object({{"k", "v"}})}}, {}},
      {"null", {{"n", nullptr}}, {}},
      {"a value that is not UTF-8", {{"file", "\xff"}}, {}},
      {"a key that is not UTF-8", {{"\xff", "x"}}, {}},
      {"in the template context", {}, {{"t", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IncidentContext i = incident("file:///w/a.ts", 1, 0, 1);
    for (const auto& [k, v] : c.variables) i.Variables[k] = v;
    ProviderEvaluateResponse r{
        true, {incident("file:///w/ok.ts", 1, 0, 1), i}, c.templateContext, nullptr};
    std::string out = "kept";
    EXPECT_FALSE(AppendEvaluateResponseWire(r, &out));
    EXPECT_EQ(out, "kept");
  }
}

// A source's variables are strings, but not always UTF-8: such an answer is
// left to the conversion too, which reports it.
TEST(AnswerWriter, LeavesASourceWithIllFormedVariablesToTheConversion) {
  IncidentContext badValue = incident("file:///w/a.ts", 1, 0, 1);
  badValue.Variables["file"] = "\xff";
  IncidentContext badKey = incident("file:///w/a.ts", 1, 0, 1);
  badKey.Variables["\xfe"] = "x";
  for (const IncidentContext& bad : {badValue, badKey}) {
    ProviderEvaluateResponse r{true, {incident("file:///w/ok.ts", 1, 0, 1)}, {}, nullptr};
    r.Found = std::make_shared<RecordSource>(
        std::vector<IncidentContext>{incident("file:///w/ok.ts", 2, 0, 1), bad});
    std::string out = "kept";
    EXPECT_FALSE(AppendEvaluateResponseWire(r, &out));
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace provider::convert
