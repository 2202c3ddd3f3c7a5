// A fake language server for tests and benchmarks: decides what to answer to
// each message a client sends, from a script of rules and a few built-in
// behaviours. It does no I/O of its own; a front end carries the messages:
// ServeStdio (fake_language_server_stdio.h) over a process's standard input and
// output, InProcessServer (in_process_server.h) as an in-process client
// connection.
//
// The script is a JSON object:
//   "rules": list of {"method", "match" (object that must be contained in the
//            params), "result" | "error" {code, message} | "rawResult" (JSON
//            text sent as the result unchanged), "times" (how often the rule
//            may fire; unlimited when absent), "delayMs", "waitForFile" (reply
//            only once that path exists), "noReply" (never answer),
//            "exit" (exit with this status instead of answering),
//            "replyId" (answer under this ID instead of the request's)}.
//            The first rule that matches and still has uses answers.
//   "afterInitialized": messages sent to the client once "initialized" arrives
//            (objects with "method", "params" and optionally "id").
//   "atStart": messages sent before anything is read, in the same form.
//   "floodDiagnostics": after "initialized", publish one diagnostic for this
//            many distinct URIs (file:///flood/N.ts), then for
//            file:///flood/done.ts.
//   "rawAfterInitialized": byte strings written unchanged once "initialized"
//            arrives, each given as {"text": ...} or {"hex": ...}; the server
//            then goes on reading and answering as before.
//   "ignoreTerm": ignore SIGTERM, SIGINT and SIGHUP (read by the stdio front end).
//
// A request no rule answers gets the built-in answer the Behaviour chooses
// (see there); "shutdown" answers null.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace test_support {

// What the server answers where no rule of the script does.
struct Behaviour {
  // The "initialize" answer.
  nlohmann::json capabilities = {{"definitionProvider", true}, {"documentSymbolProvider", true}};
  nlohmann::json server_info = {{"name", "fake"}, {"version", "1"}};

  enum class Symbols {
    kNull,       // null
    kFarAway,    // one symbol far below any real line, so no text match lifts to it
    kWholeFile,  // one symbol "(file)" spanning the open document's text
  };
  Symbols document_symbols = Symbols::kNull;

  enum class Definition {
    kNull,    // null
    kSelf,    // a location at the asked position in the asked document
    kWordAt,  // the identifier that ends at (or contains) the position, in the open document
  };
  Definition definition = Definition::kNull;

  // Keeps the text of every document opened and not yet closed. Opening an open
  // document, closing a closed one, or asking about a document that is not open
  // is a protocol violation: it is counted (Violations), and such a request is
  // answered with an error. Needed by kWholeFile and kWordAt.
  bool track_documents = false;

  // A request nothing answers gets "method not found" instead of null.
  bool unknown_is_error = false;

  // Every answer not delayed by its rule waits a random 0..max_delay_ms,
  // drawn from a generator seeded with seed, so a run can be repeated.
  int max_delay_ms = 0;
  uint64_t seed = 0;
};

// The answer to one request.
struct Reply {
  nlohmann::json id;
  nlohmann::json result;   // used when error is null and raw_result is empty
  nlohmann::json error;    // {code, message}, or null
  std::string raw_result;  // JSON text sent as the result unchanged
  std::chrono::milliseconds delay{0};
  std::string wait_for_file;  // answer only once this path exists

  // The result as JSON text (raw_result, or result dumped).
  std::string ResultText() const;
  // The whole response message as JSON text.
  std::string Text() const;
};

// What to do after one message, in this order.
struct Outcome {
  std::optional<int> exit;               // end the process at once with this status
  std::vector<nlohmann::json> messages;  // messages to send to the client
  std::vector<std::string> raw;          // then these bytes, unchanged
  std::optional<Reply> reply;            // then this answer (none: say nothing)
};

class FakeLanguageServer {
 public:
  explicit FakeLanguageServer(nlohmann::json script = nlohmann::json::object(),
                              Behaviour behaviour = {});

  // Handles one message as it arrived (parsed JSON). A message that is not an
  // object with a method (a response to a message of ours) is only counted.
  Outcome Handle(const nlohmann::json& msg);
  // The same for a request (id given) or notification (id null) already taken apart.
  Outcome Handle(std::string_view method, const nlohmann::json& params, const nlohmann::json* id);

  // The script's "atStart" messages.
  std::vector<nlohmann::json> StartMessages() const;
  const nlohmann::json& Script() const { return script_; }

  // Messages handled so far by method ("" for those without one).
  std::map<std::string, long> Counts() const;
  // Protocol violations so far, as text, in order (see Behaviour::track_documents).
  std::vector<std::string> Violations() const;

 private:
  const nlohmann::json* MatchRule(std::string_view method, const nlohmann::json& params)
      REQUIRES(mu_);
  void Notified(std::string_view method, const nlohmann::json& params, Outcome* out) REQUIRES(mu_);
  void Answer(std::string_view method, const nlohmann::json& params, Reply* reply) REQUIRES(mu_);
  nlohmann::json DocumentSymbols(const std::string* text) const;
  nlohmann::json Definition(const std::string* text, const nlohmann::json& params) const;
  const std::string* OpenDocument(std::string_view method, const nlohmann::json& params,
                                  Reply* reply) REQUIRES(mu_);

  const nlohmann::json script_;
  const nlohmann::json rules_;
  const Behaviour behaviour_;

  mutable base::Mutex mu_;
  std::vector<int> used_ GUARDED_BY(mu_);  // per rule, how often it fired
  std::map<std::string, long> counts_ GUARDED_BY(mu_);
  std::map<std::string, std::string> documents_ GUARDED_BY(mu_);  // by URI
  std::vector<std::string> violations_ GUARDED_BY(mu_);
  std::mt19937_64 rng_ GUARDED_BY(mu_);
};

}  // namespace test_support
