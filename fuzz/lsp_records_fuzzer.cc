// LSP record decoding: the replies and notifications the client reads from a
// language server. Any bytes give a record or an error, never a crash; a
// record that decoded encodes, its encoding decodes again, and after one such
// trip the encoding no longer changes.
//
// The first byte picks the reply shape; the rest is the JSON text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "lsp/protocol/contract.h"
#include "lsp/protocol/tsprotocol.h"

namespace {

template <typename T>
void CheckDecode(std::string_view text) {
  // The client also parses some replies itself and decodes the parsed value;
  // that path must hold up just the same.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) (void)protocol::FromJSON<T>(parsed);

  auto rec = protocol::Unmarshal<T>(text);
  if (!rec.ok()) {
    FUZZ_CHECK(!rec.err.Message().empty());
    return;
  }
  auto enc = protocol::Marshal(rec.value);
  FUZZ_CHECK(enc.ok(), "a decoded record does not encode: " + enc.err.Message());
  // One trip may still change the text: a workspace symbol whose location
  // holds a bad range reads as the URI-only form, and that form reads back as
  // a location with a zero range. From then on nothing may change.
  std::string text2 = enc.value;
  for (int trip = 0; trip < 2; ++trip) {
    auto again = protocol::Unmarshal<T>(text2);
    FUZZ_CHECK(again.ok(), "an encoding does not decode: " + again.err.Message() + " in " + text2);
    auto next = protocol::Marshal(again.value);
    FUZZ_CHECK(next.ok(), "a decoded record does not encode: " + next.err.Message());
    if (trip == 1) {
      FUZZ_CHECK(next.value == text2, "encodings differ: " + text2 + " vs " + next.value);
    }
    text2 = next.value;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:  // textDocument/documentSymbol: hierarchical symbols ...
      CheckDecode<std::vector<protocol::DocumentSymbol>>(text);
      break;
    case 1:  // ... or flat symbol information
      CheckDecode<std::vector<protocol::SymbolInformation>>(text);
      break;
    case 2:  // textDocument/definition: links, one location, or a list of them
      CheckDecode<std::vector<protocol::LocationLink>>(text);
      CheckDecode<protocol::Location>(text);
      CheckDecode<std::vector<protocol::Location>>(text);
      break;
    case 3:  // textDocument/publishDiagnostics
      CheckDecode<protocol::PublishDiagnosticsParams>(text);
      break;
    case 4:  // workspace/symbol
      CheckDecode<std::vector<protocol::WorkspaceSymbol>>(text);
      break;
    case 5: {  // the initialize result, with every capability union
      CheckDecode<protocol::InitializeResult>(text);
      auto r = protocol::Unmarshal<protocol::InitializeResult>(text);
      if (r.ok()) {
        for (std::string_view m :
             {protocol::MethodWorkspaceSymbol, protocol::MethodTextDocumentDefinition,
              protocol::MethodTextDocumentDeclaration, protocol::MethodTextDocumentDocumentSymbol,
              protocol::MethodTextDocumentReferences}) {
          (void)r.value.Capabilities.Supports(m);
        }
      }
      break;
    }
  }
  return 0;
}
