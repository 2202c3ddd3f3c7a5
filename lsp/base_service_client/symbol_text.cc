/*
 * Encodes symbols one at a time through the protocol's marshaller, so one failure leaves the
 * others' text intact.
 */
#include "lsp/base_service_client/symbol_text.h"

namespace base_service_client {

std::string SymbolText(const protocol::WorkspaceSymbol& s) {
  base::Result<std::string> m = protocol::Marshal(s);
  return m.ok() ? m.value : s.Name;
}

std::string SymbolsText(const std::vector<protocol::WorkspaceSymbol>& list) {
  std::string out = "[";
  // The comma goes before each symbol except the first; an empty list gives [].
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + SymbolText(list[i]);
  return out + "]";
}

}  // namespace base_service_client
