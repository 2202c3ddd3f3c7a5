/*
 * Plays the server side of the language server protocol without doing any I/O: each message goes
 * in through Handle, and the returned Outcome tells the caller what to send, after what delay, or
 * whether to exit. A matching script rule decides the reply; without one, the configured behaviour
 * does. Handle holds mu_ throughout, so the private helpers it calls use the counters, open
 * documents and random generator without locking. Protocol mistakes by the client are collected as
 * violations for the test to read afterwards.
 */
#include "test_support/fake_language_server.h"

#include <cctype>
#include <utility>

namespace test_support {

using nlohmann::json;

namespace {

// Error codes reserved by JSON-RPC 2.0.
constexpr int kInvalidParams = -32602;
constexpr int kMethodNotFound = -32601;

// Whether have holds everything want does: objects key by key, the rest equal.
bool Contains(const json& have, const json& want) {
  // Extra keys in have are ignored at every object level: {"a":{"b":1}} is held by
  // {"a":{"b":1,"c":2}}. An empty want object matches any object.
  if (want.is_object()) {
    if (!have.is_object()) return false;
    for (const auto& [k, v] : want.items()) {
      auto it = have.find(k);
      if (it == have.end() || !Contains(*it, v)) return false;
    }
    return true;
  }
  // Arrays are compared whole, so [1] is not held by [1,2].
  return have == want;
}

// A script message ({"method", "params", "id"}) as the message sent.
json ScriptMessage(const json& m) {
  json out = {{"jsonrpc", "2.0"}, {"method", m.at("method")}};
  if (m.contains("params")) out["params"] = m["params"];
  if (m.contains("id")) out["id"] = m["id"];
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // Takes two digits per byte, so "0d0a" gives two bytes; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

json Position(uint32_t line, uint32_t character) {
  return {{"line", line}, {"character", character}};
}

json Range(uint32_t l1, uint32_t c1, uint32_t l2, uint32_t c2) {
  return {{"start", Position(l1, c1)}, {"end", Position(l2, c2)}};
}

// Splits without the newlines. A final newline adds no empty line: "a\nb\n" gives "a" and "b",
// while "a\n\nb" gives three lines. The views point into text, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

json FarAwaySymbols() {
  json far = Range(10000000, 0, 10000000, 1);
  return json::array({json{{"name", "__benchFarAway"},
                           {"kind", 12},
                           {"range", far},
                           {"selectionRange", far},
                           {"children", json::array()}}});
}

json WholeFileSymbols(std::string_view text) {
  auto lines = Lines(text);
  // The range ends at the end of the last line: "ab\ncde" gives 0:0 to 1:3. Empty text gives an
  // empty range at 0:0.
  uint32_t last = lines.empty() ? 0 : static_cast<uint32_t>(lines.size() - 1);
  uint32_t width = lines.empty() ? 0 : static_cast<uint32_t>(lines.back().size());
  return json::array({{{"name", "(file)"},
                       {"kind", 1},
                       {"range", Range(0, 0, last, width)},
                       {"selectionRange", Range(0, 0, 0, 0)}}});
}

// The identifier that ends at (or contains) the position, in the same document.
json WordAt(const std::string& uri, std::string_view text, const json& position) {
  auto lines = Lines(text);
  uint32_t line = position.at("line").get<uint32_t>();
  if (line >= lines.size()) return nullptr;
  std::string_view l = lines[line];
  auto word = [&](size_t i) {
    // The bounds test lets callers probe any index, and the cast is needed because isalnum is
    // undefined for negative char values.
    return i < l.size() && (isalnum(static_cast<unsigned char>(l[i])) || l[i] == '_');
  };
  size_t at = position.at("character").get<uint32_t>();
  // A cursor just behind a word still counts as on it: in "foo(bar)", character 3 is the bracket,
  // so at steps back to 2 and the range becomes 0 to 3, end exclusive.
  if (!word(at) && at > 0 && word(at - 1)) --at;
  if (!word(at)) return nullptr;
  size_t b = at, e = at;
  while (b > 0 && word(b - 1)) --b;
  while (word(e)) ++e;
  return {{"uri", uri},
          {"range", Range(line, static_cast<uint32_t>(b), line, static_cast<uint32_t>(e))}};
}

json Error(int code, std::string message) {
  return {{"code", code}, {"message", std::move(message)}};
}

std::string DocumentURI(const json& params) {
  auto td = params.find("textDocument");
  if (td == params.end() || !td->is_object()) return "";
  return td->value("uri", "");
}

}  // namespace

std::string Reply::ResultText() const { return raw_result.empty() ? result.dump() : raw_result; }

// An error takes precedence over either kind of result, so a reply never carries both.
std::string Reply::Text() const {
  json head = {{"jsonrpc", "2.0"}, {"id", id}};
  if (!error.is_null()) {
    head["error"] = error;
    return head.dump();
  }
  if (raw_result.empty()) {
    head["result"] = result;
    return head.dump();
  }
  std::string text = head.dump();  // {"id":..,"jsonrpc":"2.0"}
  // Drops the closing brace so that raw_result can be spliced in byte for byte; parsing and
  // dumping it again could change its spacing or key order.
  text.pop_back();
  return text + ",\"result\":" + raw_result + "}";
}

// The initialisers build on one another: rules_ reads script_, used_ takes its size from rules_,
// and rng_ takes its seed from behaviour_. The members must therefore be declared in that order. A
// script that is not an object simply gives no rules.
FakeLanguageServer::FakeLanguageServer(json script, Behaviour behaviour)
    : script_(std::move(script)),
      rules_(script_.is_object() ? script_.value("rules", json::array()) : json::array()),
      behaviour_(std::move(behaviour)),
      used_(rules_.size(), 0),
      rng_(behaviour_.seed) {}

std::vector<json> FakeLanguageServer::StartMessages() const {
  std::vector<json> out;
  if (!script_.is_object()) return out;
  for (const auto& m : script_.value("atStart", json::array())) out.push_back(ScriptMessage(m));
  return out;
}

std::map<std::string, long> FakeLanguageServer::Counts() const {
  base::MutexLock lock(mu_);
  return counts_;
}

std::vector<std::string> FakeLanguageServer::Violations() const {
  base::MutexLock lock(mu_);
  return violations_;
}

Outcome FakeLanguageServer::Handle(const json& msg) {
  if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string()) {
    // The lock is confined to this branch because the other overload takes mu_ itself. Messages
    // without a method, such as the client's answers to server requests, are counted under the
    // empty name.
    base::MutexLock lock(mu_);
    ++counts_[""];
    return {};
  }
  auto id = msg.find("id");
  static const json kNoParams;
  auto params = msg.find("params");
  // A null id pointer marks a notification; an id that is present but JSON null still counts as a
  // request.
  return Handle(msg["method"].get_ref<const std::string&>(),
                params == msg.end() ? kNoParams : *params, id == msg.end() ? nullptr : &*id);
}

Outcome FakeLanguageServer::Handle(std::string_view method, const json& params, const json* id) {
  base::MutexLock lock(mu_);
  ++counts_[std::string(method)];
  Outcome out;
  const json* rule = MatchRule(method, params);
  // An exit rule ends the handling here: the call is counted, but no document is tracked and
  // nothing is sent.
  if (rule && rule->contains("exit")) {
    out.exit = (*rule)["exit"].get<int>();
    return out;
  }
  try {
    Notified(method, params, &out);
  } catch (const json::exception& e) {
    // A malformed notification: the client broke the protocol; nothing to answer.
    violations_.push_back(std::string(method) + " with malformed params: " + e.what());
  }
  // Without an id there is nothing to reply to, yet messages queued by Notified still go out.
  if (!id) return out;

  Reply reply;
  reply.id = *id;
  if (rule) {
    if (rule->value("noReply", false)) return out;
    if (rule->contains("replyId")) reply.id = (*rule)["replyId"];
    // When a rule has several of these, error wins over rawResult and rawResult over result. A
    // rule with none of them answers null.
    if (rule->contains("error")) {
      reply.error = (*rule)["error"];
    } else if (rule->contains("rawResult")) {
      reply.raw_result = (*rule)["rawResult"].get<std::string>();
    } else {
      reply.result = rule->value("result", json());
    }
    // The delay is only recorded for the caller; sleeping here would hold mu_ and block other
    // messages.
    reply.delay = std::chrono::milliseconds(rule->value("delayMs", 0));
    reply.wait_for_file = rule->value("waitForFile", "");
  } else {
    // Random delays apply only to requests no rule matched, drawn from 0 to max_delay_ms
    // inclusive.
    if (behaviour_.max_delay_ms > 0) {
      reply.delay = std::chrono::milliseconds(
          std::uniform_int_distribution<int>(0, behaviour_.max_delay_ms)(rng_));
    }
    // Missing or mistyped params make the json accessors throw, which becomes an error reply
    // rather than ending the fake.
    try {
      Answer(method, params, &reply);
    } catch (const json::exception& e) {
      reply.result = nullptr;
      reply.error = Error(kInvalidParams, "invalid params: " + std::string(e.what()));
    }
  }
  out.reply = std::move(reply);
  return out;
}

// The first rule that fits in script order wins, and only the winner's use is counted. With
// "times": 2, a rule serves two matching calls, after which later rules or the built-in behaviour
// take over.
const json* FakeLanguageServer::MatchRule(std::string_view method, const json& params) {
  for (size_t i = 0; i < rules_.size(); ++i) {
    const json& r = rules_[i];
    if (r.value("method", "") != method) continue;
    if (r.contains("match") && !Contains(params, r["match"])) continue;
    if (r.contains("times") && used_[i] >= r["times"].get<int>()) continue;
    ++used_[i];
    return &r;
  }
  return nullptr;
}

void FakeLanguageServer::Notified(std::string_view method, const json& params, Outcome* out) {
  if (method == "initialized" && script_.is_object()) {
    for (const auto& m : script_.value("afterInitialized", json::array())) {
      out->messages.push_back(ScriptMessage(m));
    }
    int flood = script_.value("floodDiagnostics", 0);
    json diag = {{"range", Range(0, 0, 0, 1)}, {"message", std::string(200, 'x')}};
    // Runs flood + 1 times, the extra message being the end marker: 3 gives 0.ts, 1.ts, 2.ts and
    // done.ts. Zero sends none.
    for (int i = 0; i <= flood && flood > 0; ++i) {
      std::string uri =
          "file:///flood/" + (i == flood ? std::string("done") : std::to_string(i)) + ".ts";
      out->messages.push_back(
          json{{"jsonrpc", "2.0"},
               {"method", "textDocument/publishDiagnostics"},
               {"params", {{"uri", uri}, {"diagnostics", json::array({diag})}}}});
    }
    for (const auto& r : script_.value("rawAfterInitialized", json::array())) {
      out->raw.push_back(r.contains("hex") ? FromHex(r["hex"]) : r.value("text", ""));
    }
  }
  if (!behaviour_.track_documents) return;
  if (method == "textDocument/didOpen") {
    const json& td = params.at("textDocument");
    std::string uri = td.at("uri").get<std::string>();
    // The violation is only noted; the new text still replaces the old.
    if (documents_.count(uri)) violations_.push_back("didOpen of an open document: " + uri);
    documents_[uri] = td.value("text", "");
  } else if (method == "textDocument/didClose") {
    std::string uri = DocumentURI(params);
    if (!documents_.erase(uri)) violations_.push_back("didClose of a closed document: " + uri);
  }
}

// On null, reply already holds the error and the caller must leave it alone. The pointer refers
// into documents_, so it is for use within the same Handle call, under mu_.
const std::string* FakeLanguageServer::OpenDocument(std::string_view method, const json& params,
                                                    Reply* reply) {
  std::string uri = DocumentURI(params);
  auto doc = documents_.find(uri);
  if (doc != documents_.end()) return &doc->second;
  violations_.push_back(std::string(method) + " before didOpen: " + uri);
  reply->error = Error(kInvalidParams, "document not open: " + uri);
  return nullptr;
}

json FakeLanguageServer::DocumentSymbols(const std::string* text) const {
  switch (behaviour_.document_symbols) {
    case Behaviour::Symbols::kNull:
      break;
    case Behaviour::Symbols::kFarAway:
      return FarAwaySymbols();
    case Behaviour::Symbols::kWholeFile:
      // Without tracked documents text is null, and the answer falls through to a JSON null.
      if (text) return WholeFileSymbols(*text);
      break;
  }
  return nullptr;
}

json FakeLanguageServer::Definition(const std::string* text, const json& params) const {
  switch (behaviour_.definition) {
    case Behaviour::Definition::kNull:
      break;
    // Echoes the requested position as an empty range, so it needs no document text.
    case Behaviour::Definition::kSelf: {
      const json& pos = params.at("position");
      return json::array({json{{"uri", params.at("textDocument").at("uri")},
                               {"range", {{"start", pos}, {"end", pos}}}}});
    }
    case Behaviour::Definition::kWordAt:
      if (text) return WordAt(DocumentURI(params), *text, params.at("position"));
      break;
  }
  return nullptr;
}

void FakeLanguageServer::Answer(std::string_view method, const json& params, Reply* reply) {
  if (method == "initialize") {
    reply->result = {{"capabilities", behaviour_.capabilities},
                     {"serverInfo", behaviour_.server_info}};
    return;
  }
  if (method == "shutdown") return;  // null
  const bool symbols = method == "textDocument/documentSymbol";
  if (symbols || method == "textDocument/definition") {
    // The open document's text, or null when the documents are not kept.
    const std::string* text = nullptr;
    // The assignment is intended: OpenDocument both fetches the text and, on failure, fills in the
    // error.
    if (behaviour_.track_documents && !(text = OpenDocument(method, params, reply))) return;
    reply->result = symbols ? DocumentSymbols(text) : Definition(text, params);
    return;
  }
  // Otherwise an unknown method gets an ordinary reply with the result left untouched.
  if (behaviour_.unknown_is_error) {
    reply->error = Error(kMethodNotFound, "method not found: " + std::string(method));
  }
}

}  // namespace test_support
