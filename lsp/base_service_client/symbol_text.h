// The JSON text of workspace symbols, as log records carry them.
#pragma once

#include <string>
#include <vector>

#include "lsp/protocol/tsprotocol.h"

namespace base_service_client {

// The symbol as JSON text; its name alone when it cannot be encoded.
std::string SymbolText(const protocol::WorkspaceSymbol& s);
// A JSON array of SymbolText of each symbol.
std::string SymbolsText(const std::vector<protocol::WorkspaceSymbol>& list);

}  // namespace base_service_client
