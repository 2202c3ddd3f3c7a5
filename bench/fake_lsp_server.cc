// An instant language server for the provider's macro benchmarks: it answers
// over stdin/stdout at once, so a run measures the provider and not a real
// server. It knows only what discovery asks:
//
//   initialize           -> definition and document-symbol support
//   textDocument/documentSymbol -> one symbol far below any real line, so a
//                           text match never lifts to it and no retry happens
//   textDocument/definition -> with --definition=self, a location at the asked
//                           position in the asked file (every match becomes a
//                           cached pair); with --definition=none, null
//   shutdown, exit       -> the usual ending
//
// Other requests get "method not found"; notifications are read and dropped.
// With --stats FILE it writes the request counts there when it exits.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/lsp_frame.h"

namespace {

using nlohmann::json;

struct Options {
  bool definition_self = true;
  std::string stats_path;
};

bool ParseOptions(int argc, char** argv, Options* opts) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--definition=self") {
      opts->definition_self = true;
    } else if (arg == "--definition=none") {
      opts->definition_self = false;
    } else if (arg == "--stats" && i + 1 < argc) {
      opts->stats_path = argv[++i];
    } else if (arg == "--stdio") {
      // Accepted like a real server's transport flag.
    } else {
      std::fprintf(stderr, "fake_lsp_server: unknown argument %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

json Answer(const json& msg, const Options& opts, bool* known) {
  const std::string method = msg.value("method", "");
  *known = true;
  if (method == "initialize") {
    return json{{"capabilities",
                 {{"textDocumentSync", 1},
                  {"definitionProvider", true},
                  {"documentSymbolProvider", true},
                  {"referencesProvider", true}}},
                {"serverInfo", {{"name", "bench-fake"}}}};
  }
  if (method == "textDocument/documentSymbol") {
    json far = {{"start", {{"line", 10000000}, {"character", 0}}},
                {"end", {{"line", 10000000}, {"character", 1}}}};
    return json::array({json{{"name", "__benchFarAway"},
                             {"kind", 12},
                             {"range", far},
                             {"selectionRange", far},
                             {"children", json::array()}}});
  }
  if (method == "textDocument/definition") {
    if (!opts.definition_self) return nullptr;
    const json& params = msg.at("params");
    const json& pos = params.at("position");
    return json::array({json{{"uri", params.at("textDocument").at("uri")},
                             {"range", {{"start", pos}, {"end", pos}}}}});
  }
  if (method == "shutdown") return nullptr;
  *known = false;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!ParseOptions(argc, argv, &opts)) return 2;
  bench::FrameReader reader(STDIN_FILENO);
  std::map<std::string, long> counts;
  std::string body;
  int status = 0;
  while (reader.Read(&body)) {
    json msg = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (msg.is_discarded() || !msg.is_object()) continue;
    const std::string method = msg.value("method", "");
    ++counts[method];
    if (method == "exit") break;
    if (!msg.contains("id")) continue;  // a notification
    bool known = false;
    json result;
    try {
      result = Answer(msg, opts, &known);
    } catch (const json::exception&) {
      known = false;
    }
    json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    if (known) {
      reply["result"] = result;
    } else {
      reply["error"] = {{"code", -32601}, {"message", "method not found: " + method}};
    }
    if (!bench::WriteFrame(STDOUT_FILENO, reply.dump())) {
      status = 1;
      break;
    }
  }
  if (!opts.stats_path.empty()) {
    if (FILE* f = std::fopen(opts.stats_path.c_str(), "w")) {
      for (const auto& [method, n] : counts) std::fprintf(f, "%s %ld\n", method.c_str(), n);
      std::fclose(f);
    }
  }
  return status;
}
