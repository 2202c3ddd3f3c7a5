// The provider's command line: the flag values, their parser and the usage text.
//
// Syntax: "-name value", "-name=value", "--name value" or "--name=value".
// Parsing stops at the first argument that is not a flag (the arguments after
// it are ignored); a lone "--" ends the flags and is consumed. There are no
// boolean flags. "-h" and "-help" ask for the usage text, "-version" for the
// version. A first argument that is a word rather than a flag names a command
// (main() handles "check"): "help" asks for the usage, any other is an error. A repeatable flag
// (-allow-program) collects every value; for the others the last one wins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillfern::main {

struct Flags {
  int64_t port = 0;
  std::string address;  // interface of the port; empty: every address
  std::string socket;
  int64_t log_level = 5;
  std::string name = "nodejs";
  std::string cert_file;
  std::string key_file;
  std::string secret_key;
  std::string secret_key_file;
  std::vector<std::string> allow_programs;  // -allow-program, repeatable
  int64_t max_message_size = 0;             // 0: the server's defaults
  // Seconds a client kept by Init may go unused before it is stopped; 0: no limit.
  int64_t unclaimed_client_timeout = 600;
};

struct ParseOutcome {
  enum Kind { kOk, kHelp, kVersion, kError };
  Kind kind = kOk;
  Flags flags;
  // For kError: the parser's message, e.g. "flag provided but not defined: -foo".
  std::string message;
};

// Parses the arguments that follow the program name.
ParseOutcome ParseFlags(const std::vector<std::string>& args);

// "Usage of PROGRAM:" followed by every flag, its type, help text and default,
// and a pointer to the check command.
std::string Usage(const std::string& program);

}  // namespace quillfern::main
