/*
 * Turns the words after `quillfern check` into Options, or writes help, the version or a usage
 * error and returns the exit status instead. The words pass through three stages: a scan for
 * unknown options, the CLI11 parse that fills the variables bound to it, and checks on the parsed
 * values. A failure at one stage ends the call, so later stages can rely on earlier ones: the
 * format name, for instance, is known to be valid by the time it is looked up.
 */
#include "external-providers/quillfern/check/options.h"

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

namespace quillfern::check {
namespace {

constexpr const char* kDescription =
    "Finds where a JavaScript/TypeScript project uses the symbols that rule patterns name, "
    "the way the analysis engine would see them, and prints the incidents.\n\n"
    "Exit status: 0 no incident, 1 incidents found, 2 bad usage or configuration, "
    "3 the analysis failed.";

// Each occurrence of a repeatable option takes exactly one value, so a
// project directory after the option is never swallowed by it.
CLI::Option* Repeatable(CLI::App& app, const std::string& name, std::vector<std::string>& into,
                        const std::string& help) {
  // TakeAll keeps the values of repeated occurrences in command-line order: --include a --include
  // b gives {a, b}.
  return app.add_option(name, into, help)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

// The app holds references to o and to the local strings format and failOn, so these must stay in
// place until app.parse is done; o is moved out at the very end.
ParseOutcome ParseOptions(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  Options o;
  CLI::App app(kDescription, "quillfern check");
  app.get_formatter()->column_width(34);

  Repeatable(app, "--pattern", o.patterns,
             "Symbol pattern: a name, a regular expression, package#Symbol or "
             "@scope/name#Symbol (repeatable)")
      ->type_name("P");
  app.add_option("--rules", o.rulesFile,
                 "YAML list of conditions: each an id plus the condition document")
      ->type_name("FILE");
  app.add_option("--lsp", o.lsp,
                 "Language server program (default: the one scripts/setup installs for this "
                 "checkout, then typescript-language-server on PATH)")
      ->type_name("PATH");
  Repeatable(app, "--lsp-arg", o.lspArgs,
             "Argument for the language server, replacing the default --stdio (repeatable)")
      ->type_name("ARG");
  app.add_option("--lsp-init-options", o.lspInitOptions,
                 "Initialization options for the language server: a JSON object merged over the "
                 "defaults, e.g. '{\"maxTsServerMemory\":8192}' (null removes a default)")
      ->type_name("JSON");
  Repeatable(app, "--include", o.includes, "Directory to search within the project (repeatable)")
      ->type_name("DIR");
  Repeatable(app, "--dependency-folder", o.dependencyFolders,
             "Folder holding dependencies, never reported on (repeatable; default node_modules)")
      ->type_name("DIR");
  // Checked as names: a transform would also take the enumeration's numbers
  // and list them in its message.
  const std::map<std::string, Format> formats{
      {"text", Format::kText}, {"json", Format::kJSON}, {"sarif", Format::kSARIF}};
  // Bound as a string and turned into the enum after the parse; the preset stays when --format is
  // not given.
  std::string format = "text";
  app.add_option("--format", format, "Output format: text, json or sarif (default text)")
      ->check(CLI::IsMember(std::vector<std::string>{"text", "json", "sarif"}))
      ->type_name("FORMAT");
  // Still empty after the parse when --fail-on was absent, which leaves o.failOn unset.
  std::string failOn;
  app.add_option("--fail-on", failOn,
                 "Exit with status 1 only for incidents at least this severe: error, warning "
                 "or note (default: any incident)")
      ->check(CLI::IsMember(std::vector<std::string>{"error", "warning", "note"}))
      ->type_name("LEVEL");
  app.add_flag("--allow-empty", o.allowEmpty,
               "A project with no file to analyse is not an error (exit status 0)");
  app.add_option("--output", o.output, "Write the result to FILE instead of standard output")
      ->type_name("FILE");
  app.add_flag("-q,--quiet", o.quiet, "No progress on standard error");
  app.add_flag("--watch", o.watch,
               "After the first result, re-check on every change to the project and print what "
               "changed, until interrupted");
  app.add_option("--server", o.server,
                 "Run through a provider server at host:port or unix:PATH instead of in-process")
      ->type_name("ADDR");
  app.add_option("--cert", o.cert, "PEM certificate(s) to trust for TLS to the server")
      ->type_name("FILE");
  app.add_option("--token", o.token, "Bearer token for the server")->type_name("TOKEN");
  app.add_option("--log-level", o.logLevel,
                 "Write the provider's log records up to this severity to standard error "
                 "(4 info, 5 debug, more for detail; default none)")
      ->type_name("N");
  // A second bare word is a usage error instead of replacing the first; with none, o.project keeps
  // its default of ".".
  app.add_option("PROJECT", o.project, "Project directory (default: the current directory)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.set_version_flag("--version", std::string(kVersion));

  // An unknown option would otherwise be reported together with every word
  // after it, the project included, as "not expected".
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Words after -- are positional, so a leading dash there does not make an option.
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    // --frobnicate=1 is looked up, and reported, as --frobnicate without its value.
    std::string name = a.substr(0, a.find('='));
    const CLI::Option* opt = app.get_option_no_throw(name);
    if (!opt) {
      // The server's flags take one dash; these take two.
      std::string hint;
      // For -pattern the lookup fails, but one more dash gives --pattern, which exists and becomes
      // the hint.
      if (name[1] != '-' && app.get_option_no_throw("-" + name))
        hint = " (did you mean -" + name + "?)";
      std::fprintf(err,
                   "quillfern check: unknown option %s%s\nRun 'quillfern check --help' for "
                   "usage.\n",
                   name.c_str(), hint.c_str());
      return {std::nullopt, 2};
    }
    // Options that take a value have a type size above 0, flags have 0. In `--lsp-arg --stdio` the
    // second word is stepped over so that it is not looked up as an option; `--lsp-arg=--stdio`
    // carries its value in the same word, so nothing is skipped.
    if (opt->get_type_size() > 0 && name.size() == a.size()) ++i;  // its value
  }

  // CLI11's vector overload takes words from the back, so they go in last word first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The help and version exceptions derive from CLI::ParseError, so their handlers must stand
    // before its handler; otherwise --help would end as a usage error with status 2.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), out);
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help().c_str(), out);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion&) {
    std::fprintf(out, "quillfern check %s\n", kVersion);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    std::fprintf(err, "quillfern check: %s\nRun 'quillfern check --help' for usage.\n", e.what());
    return {std::nullopt, 2};
  }

  // at() finds its key here: format is either the preset or a name that IsMember let through.
  o.format = formats.at(format);
  if (!failOn.empty()) o.failOn = ParseSeverity(failOn);

  auto usage = [&](const std::string& msg) {
    std::fprintf(err, "quillfern check: %s\nRun 'quillfern check --help' for usage.\n",
                 msg.c_str());
    return ParseOutcome{std::nullopt, 2};
  };
  if (o.patterns.empty() && o.rulesFile.empty()) {
    return usage("nothing to look for: give --pattern P or --rules FILE");
  }
  for (const std::string& p : o.patterns) {
    // npos covers a zero-length pattern as well as one made of blanks and tabs.
    if (p.find_first_not_of(" \t") == std::string::npos) return usage("--pattern: empty pattern");
  }
  if (o.server.empty() && (!o.cert.empty() || !o.token.empty())) {
    return usage("--cert and --token are for --server only");
  }
  if (!o.lspInitOptions.empty()) {
    // With exceptions turned off, malformed JSON comes back as a discarded value. Valid JSON such
    // as [1] is refused too, because merging key by key needs an object. The parsed value is
    // dropped here; Options keeps the text.
    nlohmann::json j = nlohmann::json::parse(o.lspInitOptions, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return usage("--lsp-init-options: not a JSON object: " + o.lspInitOptions);
    }
  }
  // An omitted project is "." by now, so empty means that an empty word was given.
  if (o.project.empty()) return usage("PROJECT: empty path");
  return {std::move(o), 0};
}

}  // namespace quillfern::check
