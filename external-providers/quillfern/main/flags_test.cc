/*
 * Checks the flag parser and the usage text purely through their public functions, with no process
 * or server started. Most cases sit in tables of argument lists with the expected outcome, run in
 * a loop that names the first argument when a row fails. Error messages and usage text are
 * compared literally, so rewording one in the parser means changing it here as well.
 */
#include "external-providers/quillfern/main/flags.h"

#include <gtest/gtest.h>

namespace quillfern::main {
namespace {

// An empty argument list is a success and leaves the initial values of Flags in place.
TEST(ParseFlags, Defaults) {
  ParseOutcome out = ParseFlags({});
  ASSERT_EQ(out.kind, ParseOutcome::kOk);
  EXPECT_EQ(out.flags.port, 0);
  EXPECT_EQ(out.flags.socket, "");
  EXPECT_EQ(out.flags.log_level, 5);
  EXPECT_EQ(out.flags.name, "nodejs");
}

// Every row states all three fields, so a row also shows that flags it does not mention keep their
// defaults.
TEST(ParseFlags, Syntax) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    std::string socket;
    int64_t log_level;
  } cases[] = {
      {{"-port", "8080"}, 8080, "", 5},
      {{"--port", "8080"}, 8080, "", 5},
      {{"-port=8080"}, 8080, "", 5},
      {{"--port=8080"}, 8080, "", 5},
      {{"-socket=/tmp/a=b"}, 0, "/tmp/a=b", 5},  // only the first "=" splits
      {{"-socket", "-port"}, 0, "-port", 5},     // a value may start with a dash
      {{"-log-level", "-1"}, 0, "", -1},
      {{"-log-level=0x10"}, 0, "", 16},
      {{"-port", "1", "-port", "2"}, 2, "", 5},           // the last one wins
      {{"-port", "1", "serve", "-port", "2"}, 1, "", 5},  // stop at the first non-flag
      {{"-port", "1", "-", "-port", "2"}, 1, "", 5},      // "-" is not a flag
      {{"-port", "1", "--", "-port", "2"}, 1, "", 5},     // "--" ends the flags
      {{"-socket="}, 0, "", 5},
  };
  for (const Case& c : cases) {
    ParseOutcome out = ParseFlags(c.args);
    // Stops the whole test at the first row that fails to parse, since its flags would be defaults
    // and the comparisons below would only add noise.
    ASSERT_EQ(out.kind, ParseOutcome::kOk) << c.args[0] << ": " << out.message;
    EXPECT_EQ(out.flags.port, c.port) << c.args[0];
    EXPECT_EQ(out.flags.socket, c.socket) << c.args[0];
    EXPECT_EQ(out.flags.log_level, c.log_level) << c.args[0];
  }
}

// Each flag gets a different value, so a setter wired to the wrong field shows up. The arguments
// also mix one and two dashes, and "=" with a separate value.
TEST(ParseFlags, StringFlags) {
  ParseOutcome out =
      ParseFlags({"-name", "ts", "-certFile", "c.pem", "--keyFile=k.pem", "-secretKey", "s",
                  "-secretKeyFile", "/run/secret", "-address", "127.0.0.1"});
  ASSERT_EQ(out.kind, ParseOutcome::kOk);
  EXPECT_EQ(out.flags.name, "ts");
  EXPECT_EQ(out.flags.cert_file, "c.pem");
  EXPECT_EQ(out.flags.key_file, "k.pem");
  EXPECT_EQ(out.flags.secret_key, "s");
  EXPECT_EQ(out.flags.secret_key_file, "/run/secret");
  EXPECT_EQ(out.flags.address, "127.0.0.1");
}

TEST(ParseFlags, AllowProgramCollectsEveryValue) {
  ParseOutcome out = ParseFlags(
      {"-allow-program", "/a", "--allow-program=/b/", "-port", "1", "-allow-program", "/a"});
  ASSERT_EQ(out.kind, ParseOutcome::kOk);
  // Order and duplicates are kept: "/a" appears twice because it was given twice, and the -port
  // between the values does not disturb the list.
  EXPECT_EQ(out.flags.allow_programs, (std::vector<std::string>{"/a", "/b/", "/a"}));
  EXPECT_TRUE(ParseFlags({}).flags.allow_programs.empty());
  // 0x1000000 is 16777216, the same as 16 << 20, so this also covers a hexadecimal value given as
  // a separate argument.
  EXPECT_EQ(ParseFlags({"-max-message-size", "0x1000000"}).flags.max_message_size, 16 << 20);
  EXPECT_EQ(ParseFlags({}).flags.unclaimed_client_timeout, 600);
  // Zero is the lowest value the range check lets through, and it must replace the default of 600.
  EXPECT_EQ(ParseFlags({"-unclaimed-client-timeout", "0"}).flags.unclaimed_client_timeout, 0);
}

TEST(ParseFlags, HelpAndErrors) {
  // "-h=1" shows that a value attached to the help flag is ignored, and the last list that help is
  // still recognised after a valid flag.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"-h=1"}, {"-port", "1", "-h"}}) {
    EXPECT_EQ(ParseFlags(args).kind, ParseOutcome::kHelp) << args[0];
  }
  // The rows cover each way a flag can be refused: unknown name, missing value, malformed number,
  // number too large for 64 bits, bad dashes, and a value just outside either end of a flag's own
  // range.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "eighty"}, "invalid value \"eighty\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"---port", "1"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-unclaimed-client-timeout", "-1"},
       "invalid value \"-1\" for flag -unclaimed-client-timeout: value out of range (0 to "
       "315360000 seconds)"},
      {{"-unclaimed-client-timeout", "315360001"},
       "invalid value \"315360001\" for flag -unclaimed-client-timeout: value out of range (0 "
       "to 315360000 seconds)"},
  };
  for (const Case& c : cases) {
    ParseOutcome out = ParseFlags(c.args);
    ASSERT_EQ(out.kind, ParseOutcome::kError) << c.args[0];
    // The whole message is compared here, unlike in the test of mistyped words, which compares
    // only the beginning.
    EXPECT_EQ(out.message, c.message);
  }
}

// Compares the complete text, including order, tabs and line breaks. Adding, renaming or rewording
// a flag in the table makes this fail until the expected string is updated. Flags with an empty
// default text show none added after their help; a default written inside the help itself appears
// as part of it.
TEST(Usage, ListsEveryFlagWithHelpAndDefault) {
  EXPECT_EQ(Usage("quillfern"),
            "Usage of quillfern:\n"
            "  -address string\n    \tAddress the port listens on (an IP address or host name; "
            "default every address)\n"
            "  -allow-program string\n    \tProgram Init may start, or a directory of such "
            "programs; repeatable (default any program)\n"
            "  -certFile string\n    \tPath to the cert file\n"
            "  -keyFile string\n    \tPath to the key file\n"
            "  -log-level int\n    \tLevel to log (default 5)\n"
            "  -max-message-size int\n    \tLargest gRPC message received or sent, in bytes "
            "(default 8 MiB; under TLS 4 MiB received)\n"
            "  -name string\n    \tLSP server name advertised to the analyzer (default "
            "\"nodejs\")\n"
            "  -port int\n    \tPort must be set\n"
            "  -secretKey string\n    \tSecret Key value\n"
            "  -secretKeyFile string\n    \tFile holding the secret key (safer than "
            "-secretKey)\n"
            "  -socket string\n    \tSocket to be used\n"
            "  -unclaimed-client-timeout int\n    \tSeconds an analysis client started by Init "
            "may wait for the first call that names it before it is stopped; 0 keeps it until "
            "Stop (default 600)\n"
            "\n"
            "quillfern check [options] [PROJECT] checks a project from the command line; run "
            "\"quillfern check --help\" for its options.\n");
}

// What a person types instead of flags.
TEST(ParseFlags, WordsAndVersion) {
  // The message needs to be only the beginning of the real one, so most rows leave out the common
  // ending. The "serve" row runs on to "the provider" to prove that no hint was inserted before
  // the colon.
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string message;  // for kError
  } cases[] = {
      {{"help"}, ParseOutcome::kHelp, ""},
      {{"-version"}, ParseOutcome::kVersion, ""},
      {{"--version"}, ParseOutcome::kVersion, ""},
      {{"chek", "--rules", "r.yaml"},
       ParseOutcome::kError,
       "unknown command \"chek\" (did you mean \"check\"?): the provider takes flags only, and "
       "\"check\" checks a project"},
      {{"cehck"}, ParseOutcome::kError, "unknown command \"cehck\" (did you mean \"check\"?)"},
      {{"serve", "-port", "1"}, ParseOutcome::kError, "unknown command \"serve\": the provider"},
      {{"version"},
       ParseOutcome::kError,
       "unknown command \"version\" (did you mean \"--version\"?)"},
      {{"verison"},
       ParseOutcome::kError,
       "unknown command \"verison\" (did you mean \"--version\"?)"},
      // After the flags a word still ends them, as before.
      {{"-port", "1", "serve"}, ParseOutcome::kOk, ""},
  };
  for (const Case& c : cases) {
    ParseOutcome out = ParseFlags(c.args);
    EXPECT_EQ(out.kind, c.kind) << c.args[0];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // An empty expected message matches anything, which leaves the kind as the real check for
    // those rows.
    EXPECT_EQ(out.message.rfind(c.message, 0), 0u) << out.message;
  }
}

}  // namespace
}  // namespace quillfern::main
