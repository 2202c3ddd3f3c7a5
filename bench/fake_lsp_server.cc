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
// With --stats FILE it writes the message counts by method there when it exits.
#include <cstdio>
#include <string>

#include "test_support/fake_language_server.h"
#include "test_support/fake_language_server_stdio.h"

namespace {

using test_support::Behaviour;

bool ParseOptions(int argc, char** argv, Behaviour* b, test_support::StdioOptions* opts) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--definition=self") {
      b->definition = Behaviour::Definition::kSelf;
    } else if (arg == "--definition=none") {
      b->definition = Behaviour::Definition::kNull;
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

}  // namespace

int main(int argc, char** argv) {
  Behaviour b;
  b.capabilities = {{"textDocumentSync", 1},
                    {"definitionProvider", true},
                    {"documentSymbolProvider", true},
                    {"referencesProvider", true}};
  b.server_info = {{"name", "bench-fake"}};
  b.document_symbols = Behaviour::Symbols::kFarAway;
  b.definition = Behaviour::Definition::kSelf;
  b.unknown_is_error = true;
  test_support::StdioOptions opts;
  if (!ParseOptions(argc, argv, &b, &opts)) return 2;
  test_support::FakeLanguageServer server(nlohmann::json::object(), std::move(b));
  return test_support::ServeStdio(server, opts);
}
