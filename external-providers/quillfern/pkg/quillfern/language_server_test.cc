/*
 * Checks the way from a server program to its initialize options: the kind is told from the
 * program's package or from the lspServerKind setting, the options of that kind are merged into
 * the user's, and the server's own answer is compared with the kind afterwards. The steps are
 * tested separately, mostly by a table of cases run in a loop whose failure text says which case
 * broke. The tests that start from a program build small package trees in scratch directories; the
 * others work on plain values, the last one with a sink that captures the log.
 */
#include "external-providers/quillfern/pkg/quillfern/language_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "test_support/capture_sink.h"
#include "test_support/scratch_dir.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::CaptureSink;
using test_support::ScratchDir;

// npm's layout: a package under node_modules, its program linked from
// node_modules/.bin.
std::string Link(const ScratchDir& d, const std::string& target, const std::string& name) {
  fs::create_directories(d.path() + "/node_modules/.bin");
  const std::string bin = d.path() + "/node_modules/.bin/" + name;
  // A relative target is resolved from the link's own folder, not from the working directory:
  // "../typescript/bin/tsc" in node_modules/.bin leads to node_modules/typescript/bin/tsc.
  // Creating the link does not check the target, so a mistyped one would only show up as kind
  // other.
  fs::create_symlink(target, bin);
  return bin;
}

// The answer must come from the manifest above the program's real location. The programs are empty
// files, so neither their content nor a successful start can play a part.
TEST(ServerKindOfProgram, ReadsThePackageTheProgramBelongsTo) {
  struct Case {
    std::string name;
    std::function<std::string(const ScratchDir&)> program;  // makes the tree, returns the path
    ServerKind want;
  } cases[] = {
      {"typescript-language-server through its npm link",
       [](const ScratchDir& d) {
         d.Write("node_modules/typescript-language-server/package.json",
                 R"({"name":"typescript-language-server","version":"5.3.0"})");
         d.Write("node_modules/typescript-language-server/lib/cli.mjs", "");
         return Link(d, "../typescript-language-server/lib/cli.mjs", "typescript-language-server");
       },
       ServerKind::tsserver},
      {"TypeScript 7 under an npm alias (the manifest keeps its own name)",
       [](const ScratchDir& d) {
         // The folder is called typescript-7 but the manifest says typescript, so a check on
         // folder names would miss this case. Version 7.1.2 reaches the required major version 7.
         d.Write("node_modules/typescript-7/package.json",
                 R"({"name":"typescript","version":"7.1.2","type":"module"})");
         return d.Write("node_modules/typescript-7/bin/tsc", "");
       },
       ServerKind::native},
      {"TypeScript 7's native program in its platform package",
       [](const ScratchDir& d) {
         d.Write("node_modules/@typescript/typescript-linux-x64/package.json",
                 R"({"name":"@typescript/typescript-linux-x64","version":"7.1.2"})");
         return d.Write("node_modules/@typescript/typescript-linux-x64/lib/tsc", "");
       },
       ServerKind::native},
      {"a nameless package.json in between is passed over",
       [](const ScratchDir& d) {
         d.Write("node_modules/typescript-language-server/package.json",
                 R"({"name":"typescript-language-server"})");
         // This manifest is nearer to cli.mjs but has no name. Stopping at it would give other;
         // the search has to go on to the package root, whose name gives tsserver.
         d.Write("node_modules/typescript-language-server/lib/package.json",
                 R"({"type":"module"})");
         return d.Write("node_modules/typescript-language-server/lib/cli.mjs", "");
       },
       ServerKind::tsserver},
      {"TypeScript 5's tsc is no language server",
       [](const ScratchDir& d) {
         // Same package name as in the TypeScript 7 case, so only the version separates them: 5 is
         // below 7, hence other.
         d.Write("node_modules/typescript/package.json",
                 R"({"name":"typescript","version":"5.9.3"})");
         d.Write("node_modules/typescript/bin/tsc", "");
         return Link(d, "../typescript/bin/tsc", "tsc");
       },
       ServerKind::other},
      {"a program of another package",
       [](const ScratchDir& d) {
         // The file name matches a known server, but the package is my-wrapper. The name of the
         // program alone must not decide.
         d.Write("package.json", R"({"name":"my-wrapper","version":"1.0.0"})");
         return d.Write("bin/typescript-language-server", "");
       },
       ServerKind::other},
      {"no package at all",
       [](const ScratchDir& d) { return d.Write("typescript-language-server", ""); },
       ServerKind::other},
      {"a package.json that is not JSON",
       [](const ScratchDir& d) {
         d.Write("package.json", "{not json");
         return d.Write("bin/tsc", "");
       },
       ServerKind::other},
      {"a program that does not exist",
       [](const ScratchDir& d) { return d.path() + "/missing/tsc"; }, ServerKind::other},
      {"a name not on PATH", [](const ScratchDir&) { return std::string("qf-no-such-server"); },
       ServerKind::other},
  };
  for (const Case& c : cases) {
    // A new scratch directory for every case, since a manifest left by one case could be found
    // from the program of another and change its answer.
    ScratchDir d;
    EXPECT_EQ(ServerKindOfProgram(c.program(d)), c.want) << c.name;
  }
}

// The setting names the kind of a program that does not say it (a wrapper
// script, a counting proxy); without it the program decides.
TEST(ServerKindOf, TheSettingComesFirst) {
  // Two programs serve all cases: tsls lies inside a named package and yields tsserver by itself,
  // while wrapper.sh lies outside it and yields other. A result that differs from these must
  // therefore come from the setting.
  ScratchDir d;
  d.Write("node_modules/typescript-language-server/package.json",
          R"({"name":"typescript-language-server"})");
  const std::string tsls = d.Write("node_modules/typescript-language-server/lib/cli.mjs", "");
  const std::string script = d.Write("wrapper.sh", "");
  struct Case {
    std::optional<provider::AnyMap> config;
    std::string program;
    // An absent map, an empty map and a null value all fall back to the program. The value "other"
    // is a real choice and overrides tsls. "tsserver" is refused although the enumerator has that
    // name, because the setting takes "typescript-language-server"; the number 7 is refused too.
    std::optional<ServerKind> want;  // nothing: refused
  } cases[] = {
      {std::nullopt, tsls, ServerKind::tsserver},
      {provider::AnyMap{}, script, ServerKind::other},
      {provider::AnyMap{{"lspServerKind", "typescript-language-server"}}, script,
       ServerKind::tsserver},
      {provider::AnyMap{{"lspServerKind", "typescript-native"}}, script, ServerKind::native},
      {provider::AnyMap{{"lspServerKind", "other"}}, tsls, ServerKind::other},
      {provider::AnyMap{{"lspServerKind", nullptr}}, tsls, ServerKind::tsserver},
      {provider::AnyMap{{"lspServerKind", "tsserver"}}, tsls, std::nullopt},
      {provider::AnyMap{{"lspServerKind", 7}}, tsls, std::nullopt},
  };
  for (const Case& c : cases) {
    base::Result<ServerKind> got = ServerKindOf(c.config, c.program);
    const std::string what = c.config ? json(*c.config).dump() : "no map";
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << what;
      EXPECT_NE(got.err.Message().find("lspServerKind"), std::string::npos) << what;
      // A refused setting carries no kind to compare, so the checks below are left out for it.
      continue;
    }
    ASSERT_TRUE(got.ok()) << what << ": " << got.err.Message();
    EXPECT_EQ(got.value, *c.want) << what;
  }
}

// Nothing and other are different answers: a silent server gives nullopt, an unknown name gives
// other. The name typescript needs its version as well, so 7.1.2 is native and 5.9.3 is other.
TEST(ServerKindOfInfo, WhatTheServerSays) {
  using Info = protocol::PServerInfoMsg_initialize;
  EXPECT_EQ(ServerKindOfInfo(std::nullopt), std::nullopt);
  EXPECT_EQ(ServerKindOfInfo(Info{"typescript", "7.1.2"}), ServerKind::native);
  EXPECT_EQ(ServerKindOfInfo(Info{"typescript-go", "7.0.2"}), ServerKind::native);
  EXPECT_EQ(ServerKindOfInfo(Info{"typescript", "5.9.3"}), ServerKind::other);
  EXPECT_EQ(ServerKindOfInfo(Info{"typescript-language-server", "6.0.0"}), ServerKind::tsserver);
  EXPECT_EQ(ServerKindOfInfo(Info{"vtsls", "0.2"}), ServerKind::other);
}

TEST(AddServerOptions, EachServerGetsOnlyItsOwn) {
  // What an empty object becomes for tsserver. It is also the expected result for "preferences":
  // null, which counts as not set and is replaced by an object.
  const json tsserverDefaults = {{"preferences", {{"disableSuggestions", true}}},
                                 {"disableAutomaticTypingAcquisition", true}};
  struct Case {
    ServerKind kind;
    // A braced list made up of pairs that begin with a string becomes a JSON object, so json{{"a",
    // 1}} is {"a":1}. A null input must stay null. With "preferences": "odd" the string is kept,
    // as nothing can be added inside it, and only the top-level option joins it.
    json in, want;
  } cases[] = {
      {ServerKind::tsserver, json::object(), tsserverDefaults},
      {ServerKind::tsserver, nullptr, nullptr},
      {ServerKind::tsserver, json{{"tsserver", {{"useSyntaxServer", "never"}}}},
       json{{"tsserver", {{"useSyntaxServer", "never"}}},
            {"preferences", {{"disableSuggestions", true}}},
            {"disableAutomaticTypingAcquisition", true}}},
      // Other preferences are kept beside it; the user's own choice wins.
      {ServerKind::tsserver, json{{"preferences", {{"quotePreference", "single"}}}},
       json{{"preferences", {{"quotePreference", "single"}, {"disableSuggestions", true}}},
            {"disableAutomaticTypingAcquisition", true}}},
      {ServerKind::tsserver,
       json{{"preferences", {{"disableSuggestions", false}}},
            {"disableAutomaticTypingAcquisition", false}},
       json{{"preferences", {{"disableSuggestions", false}}},
            {"disableAutomaticTypingAcquisition", false}}},
      {ServerKind::tsserver, json{{"preferences", nullptr}}, tsserverDefaults},
      {ServerKind::tsserver, json{{"preferences", "odd"}},
       json{{"preferences", "odd"}, {"disableAutomaticTypingAcquisition", true}}},
      // The native server has no tsserver and no such preferences.
      {ServerKind::native, json::object(),
       json{{"logVerbosity", 0}, {"userPreferences", {{"disableAutomaticTypeAcquisition", true}}}}},
      {ServerKind::native,
       json{{"logVerbosity", 2},
            {"userPreferences", {{"disableAutomaticTypeAcquisition", false}, {"a", 1}}}},
       json{{"logVerbosity", 2},
            {"userPreferences", {{"disableAutomaticTypeAcquisition", false}, {"a", 1}}}}},
      {ServerKind::native, json{{"userPreferences", {{"a", 1}}}},
       json{{"logVerbosity", 0},
            {"userPreferences", {{"a", 1}, {"disableAutomaticTypeAcquisition", true}}}}},
      {ServerKind::native, nullptr, nullptr},
      // A server not known gets nothing.
      {ServerKind::other, json::object(), json::object()},
      {ServerKind::other, json{{"a", 1}}, json{{"a", 1}}},
  };
  // The loop variable is not const because AddServerOptions changes c.in in place.
  for (Case& c : cases) {
    // Taken before the call, so that a failure shows the input and not the already merged options.
    const std::string was = c.in.dump();
    AddServerOptions(c.in, c.kind);
    EXPECT_EQ(c.in, c.want) << ServerKindName(c.kind) << " " << was;
  }
}

// Silence is judged by the expected kind: it agrees with tsserver and other, but not with native,
// which is expected to name itself. A named server is turned into a kind first, so typescript
// 7.1.2 disagrees with both tsserver and other, while vtsls agrees with other.
TEST(CheckServerInfo, LogsAgreementAndDisagreement) {
  using Info = protocol::PServerInfoMsg_initialize;
  struct Case {
    ServerKind expected;
    std::optional<Info> info;
    bool agree;
  } cases[] = {
      {ServerKind::native, Info{"typescript", "7.1.2"}, true},
      {ServerKind::tsserver, std::nullopt, true},
      {ServerKind::other, std::nullopt, true},
      {ServerKind::other, Info{"vtsls", "1"}, true},
      // Options were chosen for the wrong server: said, loudly.
      {ServerKind::tsserver, Info{"typescript", "7.1.2"}, false},
      {ServerKind::native, std::nullopt, false},
      {ServerKind::native, Info{"typescript-language-server", "6"}, false},
      {ServerKind::other, Info{"typescript", "7.1.2"}, false},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<CaptureSink>();
    CheckServerInfo(c.expected, c.info, base::Logger(sink));
    const std::string what = std::string(ServerKindName(c.expected)) + " / " +
                             (c.info ? c.info->Name : std::string("nothing"));
    // Exactly one record whatever the outcome. ASSERT ends the test here if there is none, before
    // the first record is read.
    ASSERT_EQ(sink->Records().size(), 1u) << what;
    const CaptureSink::Record r = sink->Records()[0];
    if (c.agree) {
      EXPECT_EQ(r.msg, "language server identified") << what;
      EXPECT_EQ(r.severity, 4u) << what;
      EXPECT_EQ(r.Field("server"), ServerKindName(c.expected)) << what;
    } else {
      EXPECT_EQ(r.msg, "language server is not the one its program looked like") << what;
      // The warning has severity 3, where the agreement above has 4.
      EXPECT_EQ(r.severity, 3u) << what;
      EXPECT_EQ(r.Field("expected"), ServerKindName(c.expected)) << what;
      // The hint has to name the setting with which a user can correct the kind.
      EXPECT_NE(r.Field("hint").find("lspServerKind"), std::string::npos) << what;
    }
    // Checked for both outcomes; a server that sent no information is logged with an empty name.
    EXPECT_EQ(r.Field("serverName"), c.info ? c.info->Name : "") << what;
  }
}

}  // namespace
}  // namespace quillfern
