// The whole check in this process against the scripted language server:
// what it prints while it prepares, what it sends the server, and what it
// says about patterns that cannot find anything.
#include "external-providers/quillfern/check/check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "external-providers/quillfern/check/run_check_for_test.h"
#include "test_support/scratch_dir.h"

namespace quillfern::check {
namespace {

using json = nlohmann::json;
using test_support::ScratchDir;

// The messages the scripted server received.
std::vector<json> Received(const ScratchDir& d) {
  std::vector<json> out;
  std::ifstream in(d.path() + "/server/log");
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.contains("msg")) out.push_back(j["msg"]);
  }
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A server slow to resolve: the progress names each phase in order, counts
// the files that name the pattern's symbol in code (a comment does not
// count) apart from those that do not, and the server received the
// initialization options merged over the defaults and exactly the files
// counted as needing it.
TEST(CheckProgress, PhasesCountsAndSettingsWithASlowServer) {
  ScratchDir d;
  d.Write("p/src/a.ts", "import { needle } from './lib';\nneedle();\n");
  d.Write("p/src/b.ts", "needle();\n");
  d.Write("p/src/lib.ts", "export function needle() {}\n");
  d.Write("p/src/c.ts", "const x = 1;\n");
  d.Write("p/src/d.ts", "// needle, in a comment only\n");
  json script = {
      {"rules", json::array({{{"method", "textDocument/definition"}, {"delayMs", 300}}})}};
  Ran r = RunCheck(Concat(FakeServer(d, script),
                          {"--pattern", "needle", "--format", "json", "--lsp-init-options",
                           R"({"maxTsServerMemory": 8192, "tsserver": {"logVerbosity": "off"}})",
                           d.path() + "/p"}),
                   std::chrono::milliseconds(20));
  ASSERT_LE(r.status, kExitIncidents) << r.err;

  const std::vector<std::string> phases = {
      "Listing the project's files...\n",
      "5 files: 3 name a rule's symbol and need the language server, 2 do not\n",
      "Starting the language server...",
      "Language server loading the project... ",
      "(3 files to resolve, 2 need nothing)\n",
      "Resolved 3 files in ",
  };
  size_t at = 0;
  for (const std::string& p : phases) {
    size_t found = r.err.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n" << r.err;
    at = found;
  }
  EXPECT_EQ(json::parse(r.out)["filesAnalysed"], 5);

  std::set<std::string> opened;
  json init;
  for (const json& m : Received(d)) {
    if (m.value("method", "") == "initialize") init = m["params"]["initializationOptions"];
    if (m.value("method", "") == "textDocument/didOpen") {
      std::string uri = m["params"]["textDocument"]["uri"];
      opened.insert(uri.substr(uri.rfind('/') + 1));
    }
  }
  EXPECT_EQ(opened, (std::set<std::string>{"a.ts", "b.ts", "lib.ts"}));
  EXPECT_EQ(init["maxTsServerMemory"], 8192) << init;
  EXPECT_EQ(init["tsserver"]["logVerbosity"], "off") << init;
  EXPECT_EQ(init["tsserver"]["useSyntaxServer"], "never") << "the default stays beside: " << init;
}

TEST(InitializationOptions, MergedOverTheDefaults) {
  struct Case {
    std::string extra;
    json want;  // null: refused
  } cases[] = {
      {"", {{"tsserver", {{"useSyntaxServer", "never"}}}}},
      {R"({"maxTsServerMemory":8192})",
       {{"tsserver", {{"useSyntaxServer", "never"}}}, {"maxTsServerMemory", 8192}}},
      {R"({"tsserver":{"useSyntaxServer":"auto","path":"/x"}})",
       {{"tsserver", {{"useSyntaxServer", "auto"}, {"path", "/x"}}}}},
      // null removes a default.
      {R"({"tsserver":{"useSyntaxServer":null}})", {{"tsserver", json::object()}}},
      {"[1]", nullptr},
      {"{nope", nullptr},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = InitializationOptions(c.extra);
    if (c.want.is_null()) {
      EXPECT_FALSE(got.ok()) << c.extra;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.extra << ": " << got.err.Message();
    EXPECT_EQ(json::parse(got.value), c.want) << c.extra;
  }
}

// Mistakes found from the project alone end the check with status 2 before
// any language server starts.
TEST(CheckRefuses, WhatTheProjectShowsBeforeTheServerStarts) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {"empty", {}, {}, "no file analysed in "},
      {"only dependencies",
       {"node_modules/x/index.ts", "dist/a.min.js"},
       {},
       "no file analysed in "},
      {"a missing --include",
       {"src/a.ts"},
       {"--include", "nosuchdir"},
       "--include nosuchdir: no such directory in "},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    std::filesystem::create_directories(d.path() + "/p/src");
    for (const std::string& f : c.files) d.Write("p/" + f, "export const a = 1;\n");
    Ran r = RunCheck(Concat(Concat(FakeServer(d, json::object()), c.extra),
                            {"--pattern", "a", d.path() + "/p"}));
    EXPECT_EQ(r.status, kExitUsage) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_FALSE(std::filesystem::exists(d.path() + "/server/log")) << c.name;
  }
}

// Package parts that make a pattern find nothing, in the three shapes met in
// real applications: a subpath whose types live elsewhere in the package, a
// package that re-exports another's type, and a package whose types come
// from @types. One warning each, saying where the definitions lie; the
// pattern that names the right package gets none; the provider logs the
// same at info level. The answers themselves are unchanged.
TEST(CheckWarns, PackagePartsThatNameTheWrongFolder) {
  ScratchDir d;
  const std::string app = d.Write("p/src/app.ts", "HttpClient;\nSxProps;\nuseState();\n");
  d.Write("p/node_modules/@angular/common/package.json", "{}");
  d.Write("p/node_modules/@angular/common/types/http.d.ts", "export class HttpClient {}\n");
  d.Write("p/node_modules/@mui/material/index.d.ts", "export {};\n");
  d.Write("p/node_modules/@mui/system/index.d.ts", "export type SxProps = {};\n");
  d.Write("p/node_modules/react/index.js", "\n");
  d.Write("p/node_modules/@types/react/index.d.ts", "export function useState(): void;\n");
  auto definition = [&](int line, const std::string& file, int from, int to) {
    return json{
        {"method", "textDocument/definition"},
        {"match", {{"textDocument", {{"uri", "file://" + app}}}, {"position", {{"line", line}}}}},
        {"result", json::array({{{"uri", d.URI("p/" + file)},
                                 {"range",
                                  {{"start", {{"line", 0}, {"character", from}}},
                                   {"end", {{"line", 0}, {"character", to}}}}}}})}};
  };
  json script = {
      {"rules", json::array({definition(0, "node_modules/@angular/common/types/http.d.ts", 13, 23),
                             definition(1, "node_modules/@mui/system/index.d.ts", 12, 19),
                             definition(2, "node_modules/@types/react/index.d.ts", 16, 24)})}};
  Ran r = RunCheck(
      Concat(FakeServer(d, script),
             {"--pattern", "@angular/common/http#HttpClient", "--pattern", "@mui/material#SxProps",
              "--pattern", "node_modules/react#useState", "--pattern", "@mui/system#SxProps",
              "--format", "json", "--log-level", "4", "-q", d.path() + "/p"}));
  ASSERT_EQ(r.status, kExitIncidents) << r.err;
  const std::string tail = ": name that folder's package in the pattern\n";
  const std::vector<std::string> warnings = {
      "warning: pattern \"@angular/common/http#HttpClient\": its package part names no folder "
      "under node_modules; its definitions lie in node_modules/@angular/common" +
          tail,
      "warning: pattern \"@mui/material#SxProps\": none of the definitions of SxProps seen in the "
      "project lies under @mui/material; its definitions lie in node_modules/@mui/system" +
          tail,
      "warning: pattern \"node_modules/react#useState\": none of the definitions of useState seen "
      "in the project lies under node_modules/react; its definitions lie in "
      "node_modules/@types/react" +
          tail,
  };
  for (const std::string& w : warnings) {
    EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
    EXPECT_EQ(r.err.find(w, r.err.find(w) + 1), std::string::npos) << "once: " << w;
  }
  EXPECT_EQ(r.err.find("@mui/system#SxProps\":"), std::string::npos) << r.err;
  size_t logged = 0;
  for (size_t p = r.err.find("package qualifier matches no definition"); p != std::string::npos;
       p = r.err.find("package qualifier matches no definition", p + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, 3u) << r.err;
  // Only the right package finds its use.
  json result = json::parse(r.out);
  ASSERT_EQ(result["incidents"].size(), 1u) << result.dump(1);
  EXPECT_EQ(result["incidents"][0]["conditionId"], "@mui/system#SxProps") << result.dump(1);
}

}  // namespace
}  // namespace quillfern::check
