/*
 * Tests the fake server at two levels: by calling Handle directly, and through ServeStdio running
 * on a thread with pipes in place of standard input and output. The small builders at the top make
 * the JSON-RPC messages that the tests send. A table covers behaviour that shows in a single final
 * reply, with a fresh server for each row. The tests after it cover what a row cannot hold:
 * messages and raw bytes sent on "initialized", an exit rule, and the order in which delayed and
 * immediate replies arrive.
 */
#include "test_support/fake_language_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_support/fake_language_server_stdio.h"
#include "test_support/lsp_frame.h"
#include "test_support/scratch_dir.h"

namespace test_support {
namespace {

using nlohmann::json;
using nlohmann::literals::operator""_json;

json Request(int id, const std::string& method, json params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}
json Notification(const std::string& method, json params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}
// Line and character count from zero, so At(uri, 1, 5) points into the second line. The didClose
// cases pass the same object as their params, where only the URI matters.
json At(const std::string& uri, int line, int character) {
  return {{"textDocument", {{"uri", uri}}},
          {"position", {{"line", line}, {"character", character}}}};
}
json Open(const std::string& uri, const std::string& text) {
  return Notification("textDocument/didOpen", {{"textDocument", {{"uri", uri}, {"text", text}}}});
}

// Tracking is switched on along with the two answers that are worked out from the open text, so
// cases using this also count violations for documents opened or closed out of turn.
Behaviour Documents() {
  Behaviour b;
  b.track_documents = true;
  b.document_symbols = Behaviour::Symbols::kWholeFile;
  b.definition = Behaviour::Definition::kWordAt;
  return b;
}

// Each case sends its messages in order; the last one's answer is judged
// (null: no answer at all).
struct Case {
  const char* name;
  json script;
  Behaviour behaviour;
  std::vector<json> messages;
  json want;  // the whole reply, as sent
  // Total over all messages of the case, not just the last. The default of 0 makes every other
  // case check that its messages cause no violation.
  size_t violations = 0;
};

TEST(FakeLanguageServerTest, AnswersAsRulesAndBehaviourSay) {
  // The order of the rules matters here. Params {"a": {"b": 1, "c": 2}} contain the first rule's
  // match and get "deep"; with "b": 2 that rule is passed over and "once" answers. Two requests
  // without "a" get "once" and then "always", since the second rule may fire one time only.
  const json kTwoRules = R"({"rules": [
      {"method": "x/y", "match": {"a": {"b": 1}}, "result": "deep"},
      {"method": "x/y", "times": 1, "result": "once"},
      {"method": "x/y", "result": "always"}]})"_json;
  // Documents are not tracked here, so the definition case can ask about a URI that was never
  // opened and still get a location.
  Behaviour bench;
  bench.unknown_is_error = true;
  bench.document_symbols = Behaviour::Symbols::kFarAway;
  bench.definition = Behaviour::Definition::kSelf;
  const std::string uri = "file:///a.ts";

  const Case cases[] = {
      {"a nested match wins over a later rule",
       kTwoRules,
       {},
       {Request(1, "x/y", {{"a", {{"b", 1}, {"c", 2}}}})},
       R"({"jsonrpc": "2.0", "id": 1, "result": "deep"})"_json},
      {"a match that differs falls through to the next rule",
       kTwoRules,
       {},
       {Request(1, "x/y", {{"a", {{"b", 2}}}})},
       R"({"jsonrpc": "2.0", "id": 1, "result": "once"})"_json},
      {"a rule used up gives way",
       kTwoRules,
       {},
       {Request(1, "x/y"), Request(2, "x/y")},
       R"({"jsonrpc": "2.0", "id": 2, "result": "always"})"_json},
      {"a notification uses a rule up too",
       R"({"rules": [{"method": "x/y", "times": 1, "result": 1}]})"_json,
       {},
       {Notification("x/y"), Request(2, "x/y")},
       R"({"jsonrpc": "2.0", "id": 2, "result": null})"_json},
      {"an error reply",
       R"({"rules": [{"method": "x/y", "error": {"code": -32000, "message": "no"}}]})"_json,
       {},
       {Request(3, "x/y")},
       R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32000, "message": "no"}})"_json},
      {"a raw result is sent as written, under the ID the rule gives",
       R"({"rules": [{"method": "x/y", "rawResult": "[1,2]", "replyId": 9}]})"_json,
       {},
       {Request(3, "x/y")},
       R"({"jsonrpc": "2.0", "id": 9, "result": [1, 2]})"_json},
      {"noReply says nothing",
       R"({"rules": [{"method": "x/y", "noReply": true}]})"_json,
       {},
       {Request(3, "x/y")},
       nullptr},
      {"default initialize",
       json::object(),
       {},
       {Request(1, "initialize")},
       R"({"jsonrpc": "2.0", "id": 1, "result": {
            "capabilities": {"definitionProvider": true, "documentSymbolProvider": true},
            "serverInfo": {"name": "fake", "version": "1"}}})"_json},
      {"an unknown request answers null by default",
       json::object(),
       {},
       {Request(1, "x/y")},
       R"({"jsonrpc": "2.0", "id": 1, "result": null})"_json},
      {"or method not found when asked",
       json::object(),
       bench,
       {Request(1, "x/y")},
       R"({"jsonrpc": "2.0", "id": 1,
           "error": {"code": -32601, "message": "method not found: x/y"}})"_json},
      {"shutdown is never unknown",
       json::object(),
       bench,
       {Request(1, "shutdown")},
       R"({"jsonrpc": "2.0", "id": 1, "result": null})"_json},
      {"self definition",
       json::object(),
       bench,
       {Request(1, "textDocument/definition", At(uri, 3, 4))},
       R"({"jsonrpc": "2.0", "id": 1, "result": [{"uri": "file:///a.ts", "range": {
            "start": {"line": 3, "character": 4}, "end": {"line": 3, "character": 4}}}]})"_json},
      {"the word ending at the position",
       json::object(),
       Documents(),
       {Open(uri, "let a = 1;\nfoo_1(a);\n"), Request(1, "textDocument/definition", At(uri, 1, 5))},
       R"({"jsonrpc": "2.0", "id": 1, "result": {"uri": "file:///a.ts", "range": {
            "start": {"line": 1, "character": 0}, "end": {"line": 1, "character": 5}}}})"_json},
      {"no word at the position",
       json::object(),
       Documents(),
       {Open(uri, "a ( b"), Request(1, "textDocument/definition", At(uri, 0, 3))},
       R"({"jsonrpc": "2.0", "id": 1, "result": null})"_json},
      {"a symbol over the whole text",
       json::object(),
       Documents(),
       {Open(uri, "ab\ncde"), Request(1, "textDocument/documentSymbol", At(uri, 0, 0))},
       R"j({"jsonrpc": "2.0", "id": 1, "result": [{"name": "(file)", "kind": 1,
            "range": {"start": {"line": 0, "character": 0}, "end": {"line": 1, "character": 3}},
            "selectionRange": {"start": {"line": 0, "character": 0},
                               "end": {"line": 0, "character": 0}}}]})j"_json},
      {"asking before didOpen is a violation and an error",
       json::object(),
       Documents(),
       {Request(1, "textDocument/documentSymbol", At(uri, 0, 0))},
       R"({"jsonrpc": "2.0", "id": 1,
           "error": {"code": -32602, "message": "document not open: file:///a.ts"}})"_json,
       1},
      {"asking after didClose likewise",
       json::object(),
       Documents(),
       {Open(uri, "a"), Notification("textDocument/didClose", At(uri, 0, 0)),
        Request(1, "textDocument/definition", At(uri, 0, 0))},
       R"({"jsonrpc": "2.0", "id": 1,
           "error": {"code": -32602, "message": "document not open: file:///a.ts"}})"_json,
       1},
      {"opening twice and closing twice are violations",
       json::object(),
       Documents(),
       {Open(uri, "a"), Open(uri, "b"), Notification("textDocument/didClose", At(uri, 0, 0)),
        Notification("textDocument/didClose", At(uri, 0, 0))},
       nullptr,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLanguageServer server(c.script, c.behaviour);
    Outcome last;
    // Each Outcome replaces the one before, so replies to earlier messages go unchecked; those
    // messages only set up state such as open documents or used-up rules.
    for (const json& m : c.messages) last = server.Handle(m);
    EXPECT_FALSE(last.exit);
    // A null here means that no reply was made at all. A reply whose result is null is written in
    // the table as a whole object with "result": null.
    if (c.want.is_null()) {
      EXPECT_FALSE(last.reply);
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional; a failure ends
      // the whole test, and later cases do not run.
      ASSERT_TRUE(last.reply);
      // Comparing parsed JSON ignores spacing and key order, so the raw result "[1,2]" equals [1,
      // 2].
      EXPECT_EQ(json::parse(last.reply->Text()), c.want);
    }
    EXPECT_EQ(server.Violations().size(), c.violations);
  }
}

TEST(FakeLanguageServerTest, InitializedSendsWhatTheScriptSaysAndExitEndsAtOnce) {
  FakeLanguageServer server(R"({"afterInitialized": [{"method": "a/b", "id": 7}],
                                "floodDiagnostics": 2,
                                "rawAfterInitialized": [{"hex": "4142"}, {"text": "C"}],
                                "rules": [{"method": "x/y", "exit": 3, "times": 1}]})"_json);
  Outcome out = server.Handle(Notification("initialized"));
  ASSERT_EQ(out.messages.size(), 4u);  // a/b, then two flood URIs and the "done" one
  // The script entry has no "jsonrpc" member; the server adds it and keeps the given ID.
  EXPECT_EQ(out.messages[0], json({{"jsonrpc", "2.0"}, {"method", "a/b"}, {"id", 7}}));
  EXPECT_EQ(out.messages[3]["params"]["uri"], "file:///flood/done.ts");
  // Each entry stays a separate string in script order, and "4142" in hex is the two bytes of
  // "AB".
  EXPECT_EQ(out.raw, std::vector<std::string>({"AB", "C"}));
  EXPECT_FALSE(out.reply);

  out = server.Handle(Request(1, "x/y"));
  // Handle only reports the status and leaves ending the process to the front end, which is why
  // this test can go on using the same server.
  EXPECT_EQ(out.exit, 3);
  EXPECT_FALSE(out.reply);
  // The exit rule had one use, spent on request 1, so this request gets past it.
  EXPECT_FALSE(server.Handle(Request(2, "x/y")).exit);

  // Malformed params are an error answer, never a crash of the server.
  Behaviour self;
  self.definition = Behaviour::Definition::kSelf;
  // The params have a URI but no position. A separate temporary server takes this request, so it
  // does not appear in the counts checked below.
  out = FakeLanguageServer(json::object(), self)
            .Handle(Request(1, "textDocument/definition", {{"textDocument", {{"uri", "u"}}}}));
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(out.reply->error.value("code", 0), -32602);
  // Both "x/y" requests count, including the one that asked for an exit.
  EXPECT_EQ(server.Counts(), (std::map<std::string, long>{{"initialized", 1}, {"x/y", 2}}));
}

// The process front end: a delayed answer must not hold up later ones, every
// message is logged, and "exit" ends the loop with the counts written.
TEST(FakeLanguageServerTest, StdioAnswersAroundADelayedReplyAndLogs) {
  ScratchDir dir;
  int to_server[2], from_server[2];
  ASSERT_EQ(pipe(to_server), 0);
  ASSERT_EQ(pipe(from_server), 0);
  FakeLanguageServer server(R"({"rules": [{"method": "slow", "delayMs": 200, "result": 1}]})"_json);
  // The fields are filled in declaration order: the server reads from the first pipe, writes to
  // the second, then come the log path and the stats path.
  StdioOptions opts{to_server[0], from_server[1], dir.path() + "/log", dir.path() + "/stats"};
  int status = -1;
  std::thread serving([&] { status = ServeStdio(server, opts); });

  // All three messages are sent before any answer is read. "exit" can therefore end the server's
  // loop while the "slow" reply is still waiting out its 200 ms, and that reply must arrive all
  // the same.
  for (const json& m : {Request(1, "slow"), Request(2, "fast"), Notification("exit")}) {
    ASSERT_TRUE(WriteFrame(to_server[1], m.dump()));
  }
  FrameReader reader(from_server[0]);
  std::string body;
  std::vector<json> ids;
  // Stops at two replies because this process still holds the write end of the pipe open: a third
  // Read would block instead of seeing the end of input.
  for (int i = 0; i < 2 && reader.Read(&body); ++i) ids.push_back(json::parse(body)["id"]);
  // Joining makes status readable without a race and ensures the stats file is complete before it
  // is opened below.
  serving.join();
  EXPECT_EQ(status, 0);
  // IDs in order of arrival: "fast" overtakes "slow", though it was sent second.
  EXPECT_EQ(ids, std::vector<json>({2, 1}));

  std::ifstream log(dir.path() + "/log");
  std::vector<json> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(json::parse(line));
  // One "started" line and three messages, so index 2 is the second message sent. The server runs
  // on a thread of this process, hence the same pid.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["msg"]["started"], getpid());
  EXPECT_EQ(lines[2]["msg"]["method"], "fast");
  std::ifstream stats(dir.path() + "/stats");
  std::string all((std::istreambuf_iterator<char>(stats)), std::istreambuf_iterator<char>());
  // The counts come from a std::map, so the lines are sorted by method name and not by arrival.
  EXPECT_EQ(all, "exit 1\nfast 1\nslow 1\n");
  for (int fd : {to_server[0], to_server[1], from_server[0], from_server[1]}) close(fd);
}

}  // namespace
}  // namespace test_support
