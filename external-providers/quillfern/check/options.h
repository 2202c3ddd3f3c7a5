// The command line of `quillfern check`: what a rule author asks for.
//
// ParseOptions turns the arguments after "check" into Options or tells the
// caller to exit (help, version, or a usage error with status 2). It reads no
// file and starts nothing; the checks that need the file system (does the
// project exist, can the rules file be read) come later, in the run.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "external-providers/quillfern/check/conditions.h"

namespace quillfern::check {

inline constexpr const char* kVersion = "0.1.0";

enum class Format { kText, kJSON, kSARIF };

struct Options {
  std::vector<std::string> patterns;  // --pattern, in order
  std::string rulesFile;              // --rules
  std::string lsp;                    // --lsp; empty: found by FindLanguageServer
  std::vector<std::string> lspArgs;   // --lsp-arg; empty: "--stdio"
  // --lsp-init-options: a JSON object merged over the initialization options
  // the check sends (a merge patch: objects merge key by key, null removes a
  // key); empty: the defaults alone. Checked to be an object when parsed.
  std::string lspInitOptions;
  std::vector<std::string> includes;           // --include (the "includedPaths" key)
  std::vector<std::string> dependencyFolders;  // --dependency-folder; empty: node_modules
  Format format = Format::kText;
  std::string output;  // --output; empty: standard output
  bool quiet = false;
  bool watch = false;
  bool allowEmpty = false;  // --allow-empty: a project with no file to analyse is not an error
  std::string server;       // --server host:port or unix:PATH; empty: in-process
  std::string cert;         // --cert: PEM of the server's certificate authority (TLS)
  std::string token;        // --token: bearer token sent with every call
  int logLevel = -1;        // --log-level; below 0: no provider log at all
  // --fail-on: the least severity of an incident that makes the exit status
  // 1; unset: any incident does.
  std::optional<Severity> failOn;
  std::string project = ".";
};

struct ParseOutcome {
  std::optional<Options> options;  // set when the run goes on
  int exitStatus = 0;              // otherwise: 0 after help/version, 2 on bad usage
};

// args are the words after "check" (no program name). Help and version go to
// out, usage errors to err.
ParseOutcome ParseOptions(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace quillfern::check
