/*
 * Checks what the records write and read back, how a rule's path scope is found, and how sample
 * condition types become capabilities. A record is written with MarshalYAML or MarshalJSON, read
 * with the matching Unmarshal call, and mostly compared as JSON, because the records declare no
 * equality of their own. Expected YAML, JSON and error texts are matched exactly, so a change to
 * key names, key order or wording shows up here. The capability tests pass small types with a
 * static JSONSchema through ToProviderCap and look at both the result and the captured log.
 */
#include "provider/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "test_support/capture_sink.h"

namespace provider {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

// Each proxy is given in the order HTTPProxy, HTTPSProxy, NoProxy. Whole maps are compared, so an
// entry with an empty value would fail just as a missing one would. The comma-separated
// "localhost,.corp" must come through as one unsplit value.
TEST(ProxyTest, ToEnvVarsHasOneEntryPerSetField) {
  struct Case {
    Proxy proxy;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{}, {}},
      {{"", "", "localhost,.corp"}, {{"no_proxy", "localhost,.corp"}}},
      {{"http://p:3128", "", ""}, {{"http_proxy", "http://p:3128"}}},
      {{"http://a", "https://b", "c"},
       {{"http_proxy", "http://a"}, {"https_proxy", "https://b"}, {"no_proxy", "c"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.proxy.ToEnvVars(), c.want);
}

// Sets Template even when t is empty, unlike a default ProviderContext, where it is absent; the
// other fields keep their defaults.
ProviderContext WithTemplate(std::map<std::string, engine::ChainTemplate> t) {
  ProviderContext ctx;
  ctx.Template = std::move(t);
  return ctx;
}

// Templates are written in the order Filepaths, Extras, ExcludedPaths. The "other keys only" case
// does hold paths, a.ts and b.ts, but under a different key, so both results must be empty: only
// the entry under PathScopeTemplateKey counts.
TEST(ProviderContextTest, GetScopedFilepaths) {
  const std::string key(PathScopeTemplateKey);
  struct Case {
    std::string name;
    ProviderContext ctx;
    std::vector<std::string> included, excluded;
  } cases[] = {
      {"no template", {}, {}, {}},
      {"other keys only", WithTemplate({{"other", {{"a.ts"}, {}, {"b.ts"}}}}), {}, {}},
      {"excluded only",
       WithTemplate({{key, {{}, {}, {"node_modules", "dist"}}}}),
       {},
       {"node_modules", "dist"}},
      {"both",
       WithTemplate({{key, {{"src/a.ts", "src/b.ts"}, {}, {"src/gen"}}}}),
       {"src/a.ts", "src/b.ts"},
       {"src/gen"}},
  };
  for (const Case& c : cases) {
    auto [included, excluded] = c.ctx.GetScopedFilepaths();
    EXPECT_EQ(included, c.included) << c.name;
    EXPECT_EQ(excluded, c.excluded) << c.name;
  }
}

// A condition record the way a language layer builds one: its own keys plus
// the provider context, read from the same document.
struct TestCondition : ProviderContext {
  // Found one level down, under "referenced", while the keys of the base sit at the top of the
  // document.
  std::string Pattern;
};
// Works because the context reader ignores keys it does not know, so both readers can share one
// document. The cast selects the ProviderContext overload; passing v itself would choose this
// function again and recurse without end.
void from_json(const json& j, TestCondition& v) {
  from_json(j, static_cast<ProviderContext&>(v));
  json referenced;
  ReadField(j, "referenced", referenced);
  ReadField(referenced, "pattern", v.Pattern);
}

TEST(ProviderContextTest, ReadFromConditionDocument) {
  // The quotes in the document matter: in YAML a plain value cannot start with "@", and a leading
  // "!" would be taken as a tag. The unquoted 2 under tags is there to arrive as a number, not as
  // the string "2".
  auto got = UnmarshalYAML<TestCondition>(R"(
referenced:
  pattern: "@scope/pkg#getUser"
tags:
  lang: typescript
  count: 2
template:
  tarnwick.io/path-scope:
    filepaths: [src/a.ts]
    excludedPaths: [src/gen]
  earlier:
    extras: {matched: true}
ruleID: rule-001
depLabelSelector: "!konveyor.io/dep-source=open-source"
unknownKey: ignored
)");
  ASSERT_TRUE(got.ok()) << got.err.Message();
  const TestCondition& c = got.value;
  EXPECT_EQ(c.Pattern, "@scope/pkg#getUser");
  EXPECT_EQ(c.Tags, (AnyMap{{"lang", "typescript"}, {"count", 2}}));
  EXPECT_EQ(c.RuleID, "rule-001");
  EXPECT_EQ(c.DepLabelSelector, "!konveyor.io/dep-source=open-source");
  ASSERT_TRUE(c.Template.has_value());
  EXPECT_EQ(c.Template->at("earlier").Extras, (AnyMap{{"matched", true}}));
  // Holds only while PathScopeTemplateKey equals the "tarnwick.io/path-scope" key spelled out in
  // the document above.
  auto [included, excluded] = c.GetScopedFilepaths();
  EXPECT_EQ(included, std::vector<std::string>{"src/a.ts"});
  EXPECT_EQ(excluded, std::vector<std::string>{"src/gen"});
}

// The error path joins the nested keys with dots, including the map key: field "filepaths" of
// entry "x" in "template" gives template.x.filepaths, followed by the expected and the actual
// kind.
TEST(ProviderContextTest, ReadErrorsNameTheKey) {
  auto got = UnmarshalYAML<ProviderContext>("template:\n  x:\n    filepaths: {a: 1}\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err.Message(), "template.x.filepaths: expected array, got object");
}

TEST(ProviderContextTest, WriteAndReadBack) {
  ProviderContext ctx = WithTemplate({{"t", {{"a"}, {{"k", "v"}}, {"b"}}}});
  ctx.Tags = {{"x", 1}};
  ctx.RuleID = "r";
  json j = ctx;
  EXPECT_FALSE(j.contains("depLabelSelector"));
  auto back = UnmarshalYAML<ProviderContext>(MarshalYAML(ctx));
  ASSERT_TRUE(back.ok()) << back.err.Message();
  // Comparing the JSON forms covers every written key at once, the template entry included.
  EXPECT_EQ(json(back.value), j);
}

// A template with nothing set must become an empty object, not null. The second half fills all
// three fields and compares them one by one after a YAML round trip.
TEST(ChainTemplateTest, OmitsEmptyFields) {
  EXPECT_EQ(json(engine::ChainTemplate{}), json::object());
  engine::ChainTemplate t{{"a.ts"}, {{"n", 1}}, {"b"}};
  EXPECT_EQ(json(t),
            (json{{"filepaths", {"a.ts"}}, {"extras", {{"n", 1}}}, {"excludedPaths", {"b"}}}));
  auto back = UnmarshalYAML<engine::ChainTemplate>(MarshalYAML(t));
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_EQ(back.value.Filepaths, t.Filepaths);
  EXPECT_EQ(back.value.Extras, t.Extras);
  EXPECT_EQ(back.value.ExcludedPaths, t.ExcludedPaths);
}

// Exists only to give InitConfig a non-null RPC member. Call returns a null handle, so it cannot
// serve a test that waits for a reply.
class FakeRPC : public RPCClient {
 public:
  std::shared_ptr<AsyncCall> Call(const base::Context&, std::string_view, const json&) override {
    return nullptr;
  }
  base::Error Notify(const base::Context&, std::string_view, const json&) override { return {}; }
  base::Error Close() override { return {}; }
};

TEST(InitConfigTest, MinimalYamlKeepsAlwaysWrittenKeys) {
  InitConfig c;
  c.AnalysisMode = std::string(FullAnalysisMode);
  c.ProviderSpecificConfig = AnyMap{};  // present but empty counts as empty
  c.Proxy = Proxy{};                    // likewise a proxy with no field set
  // The handle is set on purpose: leaving out a null one would not show that RPC is skipped even
  // when present.
  c.RPC = std::make_shared<FakeRPC>();
  std::string yaml = MarshalYAML(c);
  // Keys come out in alphabetical order, not in the order of the struct's fields, and there is no
  // newline at the end. The empty pipe name is still written, as a quoted empty string.
  EXPECT_EQ(yaml, "analysisMode: full\ninitialized: false\npipeName: \"\"");
  EXPECT_THAT(MarshalJSON(c), Not(HasSubstr("RPC")));
  EXPECT_THAT(MarshalJSON(c), Not(HasSubstr("proxyConfig")));
}

TEST(InitConfigTest, RoundTripYamlAndJson) {
  InitConfig c;
  c.Location = "/work/app";
  c.DependencyPath = "/work/app/node_modules";
  c.AnalysisMode = std::string(SourceOnlyAnalysisMode);
  c.ProviderSpecificConfig = AnyMap{{"lspServerPath", "/bin/ls"},
                                    {"lspServerArgs", {"--stdio"}},
                                    {"port", "8080"},
                                    {"nested", {{"deep", {1, 2.5, nullptr}}}}};
  // HTTPSProxy is left empty, so the expected proxyConfig below has two keys, not three.
  c.Proxy = Proxy{"http://a", "", "localhost"};
  c.PipeName = "/tmp/ls.sock";
  c.Initialized = true;
  c.LogLevel = 3;

  json want = {{"location", "/work/app"},
               {"dependencyPath", "/work/app/node_modules"},
               {"analysisMode", "source-only"},
               {"providerSpecificConfig", *c.ProviderSpecificConfig},
               {"proxyConfig", {{"httpProxy", "http://a"}, {"noProxy", "localhost"}}},
               {"pipeName", "/tmp/ls.sock"},
               {"initialized", true},
               {"logLevel", 3}};
  EXPECT_EQ(json(c), want);

  // Both formats must lead back to the same JSON, since the record uses the same keys in each.
  for (bool yaml : {true, false}) {
    auto back = yaml ? UnmarshalYAML<InitConfig>(MarshalYAML(c))
                     : UnmarshalJSON<InitConfig>(MarshalJSON(c));
    ASSERT_TRUE(back.ok()) << back.err.Message();
    EXPECT_EQ(json(back.value), want) << (yaml ? "yaml" : "json");
    // The string "8080" must not come back as a number.
    EXPECT_TRUE(back.value.ProviderSpecificConfig->at("port").is_string());
  }
}

// An absent optional has to stay distinguishable from one given as empty, so the test checks
// has_value rather than contents. A value of the wrong kind is an error, not treated as missing.
TEST(InitConfigTest, ReadingLeavesMissingFieldsAbsent) {
  auto got = UnmarshalYAML<InitConfig>("location: /src\n");
  ASSERT_TRUE(got.ok()) << got.err.Message();
  EXPECT_EQ(got.value.Location, "/src");
  EXPECT_FALSE(got.value.ProviderSpecificConfig.has_value());
  EXPECT_FALSE(got.value.Proxy.has_value());
  EXPECT_FALSE(got.value.LogLevel.has_value());

  auto bad = UnmarshalYAML<InitConfig>("providerSpecificConfig: [a]\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.Message(), "providerSpecificConfig: expected object, got array");
}

TEST(IncidentContextTest, OmitRules) {
  IncidentContext bare;
  bare.FileURI = "file:///a.ts";
  // The dependency flag is written even when false, whereas the absent optionals and empty
  // collections leave no key.
  EXPECT_EQ(json(bare), (json{{"fileURI", "file:///a.ts"}, {"IsDependencyIncident", false}}));

  IncidentContext full;
  full.FileURI = "file:///a.ts";
  full.Effort = 0;  // present zero is written
  full.LineNumber = 12;
  full.Variables = {{"file", "file:///a.ts"}};
  full.Links = {{"https://x", "X"}};
  full.CodeLocation = Location{{12, 4}, {12, 11}};
  full.IsDependencyIncident = true;
  // nlohmann compares numbers by value across integer and floating types, so 12.0 here also equals
  // a 12 read back from YAML.
  json want = {{"fileURI", "file:///a.ts"},
               {"effort", 0},
               {"lineNumber", 12},
               {"variables", {{"file", "file:///a.ts"}}},
               {"externalLink", {{{"url", "https://x"}, {"title", "X"}}}},
               {"location",
                {{"startPosition", {{"line", 12.0}, {"character", 4.0}}},
                 {"endPosition", {{"line", 12.0}, {"character", 11.0}}}}},
               {"IsDependencyIncident", true}};
  EXPECT_EQ(json(full), want);
  auto back = UnmarshalYAML<IncidentContext>(MarshalYAML(full));
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_EQ(json(back.value), want);
}

TEST(ProviderEvaluateResponseTest, WritesAllKeys) {
  ProviderEvaluateResponse empty;
  // Unlike an incident's variables, empty collections here are written out, as [] and {}.
  EXPECT_EQ(MarshalYAML(empty), "incidents: []\nmatched: false\ntemplateContext: {}");

  ProviderEvaluateResponse r;
  r.Matched = true;
  // The fields in order: no effort, line number 3, no variables, links or location, and not a
  // dependency incident.
  r.Incidents.push_back(IncidentContext{"file:///a.ts", std::nullopt, 3, {}, {}, {}, false});
  r.TemplateContext = {{"k", "v"}};
  auto back = UnmarshalYAML<ProviderEvaluateResponse>(MarshalYAML(r));
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_TRUE(back.value.Matched);
  ASSERT_EQ(back.value.Incidents.size(), 1u);
  EXPECT_EQ(back.value.Incidents[0].LineNumber, 3);
  EXPECT_EQ(back.value.TemplateContext, r.TemplateContext);
}

// The first document ends in a newline and the second does not; both must survive unchanged. In
// the raw string below, \n is a backslash and an n, the JSON escape for that newline.
TEST(ConditionsByCapTest, JsonCarriesDocumentsAsText) {
  ConditionsByCap c{"referenced", {"referenced:\n  pattern: a\n", "b: 1"}};
  EXPECT_EQ(MarshalJSON(c),
            R"({"cap":"referenced","conditions":["referenced:\n  pattern: a\n","b: 1"]})");
  auto back = UnmarshalJSON<ConditionsByCap>(MarshalJSON(c));
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_EQ(back.value.Cap, c.Cap);
  EXPECT_EQ(back.value.Conditions, c.Conditions);
}

// ---- capabilities ----

using test_support::CaptureSink;

struct NoKeysCondition {
  static json JSONSchema() { return {{"type", "object"}}; }
};

// Each property exercises one rewrite for OpenAPI 3.0: "examples" to "example", "const" to a
// one-entry "enum", a type list with "null" to "nullable", a numeric exclusive bound to a flag,
// and a local reference to the inlined definition.
struct PatternCondition {
  static json JSONSchema() {
    return {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
            {"type", "object"},
            {"properties",
             {{"pattern", {{"type", "string"}, {"examples", {"getUser"}}}},
              {"kind", {{"const", "referenced"}}},
              {"limit", {{"type", {"integer", "null"}}, {"exclusiveMinimum", 0}}},
              {"scope", {{"$ref", "#/$defs/Scope"}}}}},
            {"$defs", {{"Scope", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
  }
};

// Uses the other return type that JSONSchemaProvider accepts, a Result, which lets a type report
// that it has no schema.
struct BrokenCondition {
  static base::Result<json> JSONSchema() { return base::Error::New("no schema for this type"); }
};

// Node refers to itself through "next", so inlining its references could never finish and must end
// in an error.
struct RecursiveCondition {
  static json JSONSchema() {
    return {
        {"$ref", "#/$defs/Node"},
        {"$defs",
         {{"Node", {{"type", "object"}, {"properties", {{"next", {{"$ref", "#/$defs/Node"}}}}}}}}}};
  }
};

TEST(ToProviderCapTest, ObjectWithoutKeys) {
  OpenAPISchemaReflector r("3.0.3");
  auto cap = ToProviderCap(r, base::Logger(), NoKeysCondition{}, "referenced");
  ASSERT_TRUE(cap.ok()) << cap.err.Message();
  EXPECT_EQ(cap.value.Name, "referenced");
  EXPECT_EQ(cap.value.Input, (json{{"type", "object"}}));
  EXPECT_TRUE(cap.value.Output.is_null());
}

TEST(ToProviderCapTest, ConvertsJsonSchemaToOpenAPI30) {
  OpenAPISchemaReflector r("3.0.3");
  auto cap = ToProviderCap(r, base::Logger(), PatternCondition{}, "referenced");
  ASSERT_TRUE(cap.ok()) << cap.err.Message();
  // For "limit", the list of integer and null becomes type integer plus nullable, and
  // exclusiveMinimum 0 becomes minimum 0 with exclusiveMinimum true. "$schema" and "$defs" are
  // gone, as the Scope definition now stands directly under "scope".
  json want = {
      {"type", "object"},
      {"properties",
       {{"pattern", {{"type", "string"}, {"example", "getUser"}}},
        {"kind", {{"enum", {"referenced"}}}},
        {"limit",
         {{"type", "integer"}, {"nullable", true}, {"minimum", 0}, {"exclusiveMinimum", true}}},
        {"scope", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
  EXPECT_EQ(cap.value.Input, want);

  // OpenAPI 3.1 schemas are JSON Schema: kept as they are, minus "$schema".
  auto v31 = OpenAPISchemaReflector("3.1.0").Reflect(PatternCondition{});
  ASSERT_TRUE(v31.ok());
  EXPECT_FALSE(v31.value.contains("$schema"));
  // The definitions must stay in 3.1 output, because its references are not inlined and still
  // point to them.
  EXPECT_TRUE(v31.value.contains("$defs"));
}

TEST(ToProviderCapTest, FailureLogsFixItAndReturnsEmptyCapability) {
  struct Case {
    std::string name;
    // ToProviderCap is a template over the sample type, so each case wraps its own call in a
    // lambda; that lets different condition types share one table.
    std::function<base::Result<Capability>(const base::Logger&)> run;
    std::string want;
  } cases[] = {
      {"generation fails",
       [](const base::Logger& log) {
         return ToProviderCap(OpenAPISchemaReflector(), log, BrokenCondition{}, "referenced");
       },
       "no schema for this type"},
      {"recursive reference",
       [](const base::Logger& log) {
         // Relies on the reflector's default version, 3.0.3: references are inlined only for
         // 3.0.x, and that is where the recursion is detected.
         return ToProviderCap(OpenAPISchemaReflector(), log, RecursiveCondition{}, "referenced");
       },
       "invalid JSON schema: recursive reference \"#/$defs/Node\""},
  };
  for (const Case& c : cases) {
    // A new sink for each case, so the single record expected below can only come from that case's
    // run.
    auto sink = std::make_shared<CaptureSink>(/*threshold=*/10);
    auto cap = c.run(base::Logger(sink));
    ASSERT_FALSE(cap.ok()) << c.name;
    EXPECT_EQ(cap.err.Message(), c.want) << c.name;
    EXPECT_EQ(cap.value.Name, "") << c.name;
    EXPECT_TRUE(cap.value.Input.is_null()) << c.name;
    std::vector<CaptureSink::Record> records = sink->Records();
    // Stops the test here if the count is wrong, before records[0] is read from what may be an
    // empty vector.
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].severity, 2u);
    EXPECT_EQ(records[0].msg, "fix it");
    // The log entry carries the same error text that the caller receives.
    EXPECT_EQ(records[0].Field("error"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace provider
