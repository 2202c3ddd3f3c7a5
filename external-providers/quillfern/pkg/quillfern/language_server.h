// Which JavaScript/TypeScript language server a client speaks to, and what
// that server is asked for beyond the common initialize request.
//
// Two servers are known. typescript-language-server drives TypeScript's
// tsserver (TypeScript 5 and earlier); TypeScript 7 is a native program whose
// `tsc --lsp --stdio` is a language server of its own. Some steps only make
// sense for tsserver: the tsserver without diagnostics (quiet_tsserver.h),
// tsserver's preference against suggestion diagnostics and the switch that
// keeps it from downloading type packages. The native server gets none of
// them; it is asked to leave out its log messages, one per request, which
// nothing here reads, and (in its own words) not to download type packages. A server of neither
// kind gets no server-specific option at all and is spoken to as any language server.
//
// Those options travel in the initialize request, before the server has said
// what it is, so the kind is read first from the setting "lspServerKind" or,
// without it, from the program itself: the npm package it belongs to
// (typescript-language-server; typescript 7 or its platform package). After the handshake the
// initialize answer's serverInfo is compared with it, and a disagreement is logged
// (CheckServerInfo).
//
// Pure functions apart from reading the program's package.json; safe from any
// thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "lsp/protocol/tsprotocol.h"
#include "provider/provider.h"

namespace quillfern {

enum class ServerKind {
  other,     // not known: no server-specific option
  tsserver,  // typescript-language-server over TypeScript's tsserver
  native,    // TypeScript 7's own language server (tsc --lsp)
};

// "other", "typescript-language-server" or "typescript-native", for logs.
std::string_view ServerKindName(ServerKind kind);

// The kind of the program at lspServerPath (a path, or a name looked up on
// PATH), told by the nearest package.json with a name above its real
// location: "typescript-language-server"; "typescript" at version 7 or later
// (its bin/tsc), or one of TypeScript's platform packages
// ("@typescript/typescript-<platform>", whose lib/tsc is the native program).
// Anything else, or a program that can't be found, is other.
ServerKind ServerKindOfProgram(const std::string& lspServerPath);

// The kind of the server a client starts: the provider-specific key
// "lspServerKind" when it is given ("typescript-language-server",
// "typescript-native" or "other"; for a program whose package says nothing,
// such as a wrapper script), else ServerKindOfProgram(lspServerPath). Any
// other value fails with "lspServerKind %q: not one of ...".
base::Result<ServerKind> ServerKindOf(const std::optional<provider::AnyMap>& config,
                                      const std::string& lspServerPath);

// What the server says it is in its initialize answer: native for "typescript"
// at version 7 or later (and "typescript-go", its name before 7.1),
// tsserver for "typescript-language-server", other for any other name;
// nothing when it says nothing (typescript-language-server 5 sends no
// serverInfo).
std::optional<ServerKind> ServerKindOfInfo(
    const std::optional<protocol::PServerInfoMsg_initialize>& info);

// Adds the options of kind to the initialization options, each only when the
// user's options don't set it themselves; options that are not an object
// (null) are left alone. tsserver: "preferences": {"disableSuggestions": true}
// and "disableAutomaticTypingAcquisition": true; native: "logVerbosity": 0
// and "userPreferences": {"disableAutomaticTypeAcquisition": true}.
void AddServerOptions(nlohmann::json& options, ServerKind kind);

// Logs the server's own word next to the kind its program was taken for: at
// verbosity 0 "language server identified" when they agree, as a warning
// "language server is not the one its program looked like" when they
// don't (the options sent were then chosen for the wrong server).
void CheckServerInfo(ServerKind expected,
                     const std::optional<protocol::PServerInfoMsg_initialize>& info,
                     const base::Logger& log);

}  // namespace quillfern
