// A scripted language server for the client's tests.
//
//   fake_lsp_server --script FILE [--log FILE]
//
// Speaks Content-Length framed JSON-RPC on standard input and output and
// answers as the script says; the script's format is described in
// test_support/fake_language_server.h. Without a rule "initialize" answers
// with definition and document-symbol support, any other request answers null.
// With --log every message received is appended to FILE as one JSON line
// {"t_ns": steady-clock nanoseconds, "msg": ...}.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "test_support/fake_language_server.h"
#include "test_support/fake_language_server_stdio.h"

int main(int argc, char** argv) {
  std::string script_path;
  test_support::StdioOptions opts;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--script") script_path = argv[i + 1];
    if (a == "--log") opts.log_path = argv[i + 1];
  }
  nlohmann::json script = nlohmann::json::object();
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    script = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!in || script.is_discarded() || !script.is_object()) {
      std::fprintf(stderr, "fake_lsp_server: %s is not a JSON object\n", script_path.c_str());
      return 2;
    }
  }
  test_support::FakeLanguageServer server(std::move(script));
  return test_support::ServeStdio(server, opts);
}
