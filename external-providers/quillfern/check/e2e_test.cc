// End to end: the built program's `check` command with each real language
// server scripts/setup installs (the default typescript-language-server over
// TypeScript 5.9's tsserver, and TypeScript 7's native server given with
// --lsp), on a copy of the example project (its own code,
// an npm package under node_modules, a file in a directory whose name holds a
// space). Checks the exact incidents in text, JSON and SARIF, the exit
// statuses, --server against a running provider, and --watch: an edit on disk
// reported as an added and a removed incident, and a clean stop on SIGINT
// that leaves no language server and no temporary directory behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "test_support/proc.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Places = std::set<std::string>;

// "path:line:column  condition" for every incident of the example's rules.
const Places kRuleIncidents = {
    "src/cart.ts:1:10  deprecated-formatPrice",
    "src/cart.ts:15:21  deprecated-formatPrice",
    "src/gift-card.js:1:10  deprecated-formatPrice",
    "src/gift-card.js:4:31  deprecated-formatPrice",
    "src/order history/receipt.ts:1:10  deprecated-formatPrice",
    "src/order history/receipt.ts:6:10  deprecated-formatPrice",
    "src/order history/receipt.ts:6:42  deprecated-formatPrice",
    "src/cart.ts:2:10  legacy-tax",
    "src/cart.ts:15:41  legacy-tax",
    "src/order history/receipt.ts:2:10  legacy-tax",
    "src/order history/receipt.ts:6:54  legacy-tax",
    "src/tax.ts:2:17  legacy-tax",
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// ---- processes ----

using test_support::Descendants;
using test_support::Processes;
using test_support::ProcInfo;

bool Alive(int pid, const ProcInfo& was) {
  std::map<int, ProcInfo> now = Processes();
  auto it = now.find(pid);
  return it != now.end() && it->second.start == was.start && it->second.state != 'Z';
}

// One run of the program, its output in files.
class Process {
 public:
  Process(const fs::path& dir, const std::string& name, const std::vector<std::string>& args,
          const fs::path& tmpdir) {
    out_ = dir / (name + ".out");
    err_ = dir / (name + ".err");
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      setenv("TMPDIR", tmpdir.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(QF_PROGRAM));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QF_PROGRAM, argv.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or -1 when it has not ended within the bound.
  int Wait(std::chrono::seconds bound = std::chrono::seconds(240)) {
    auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Waits until standard output holds text (true) or the bound passes.
  bool WaitForOutput(const std::string& text, std::chrono::seconds bound) {
    auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  int pid() const { return pid_; }
  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  fs::path out_, err_;
};

// The language server of a run: the default one (no --lsp), or a program.
struct Server {
  std::string name;
  std::string lsp;  // "" for the default
};

const Server kServers[] = {{"tsserver", ""}, {"native", QF_NATIVE_TSC}};

class CheckEndToEnd : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    if (!GetParam().lsp.empty()) {
      ASSERT_EQ(access(GetParam().lsp.c_str(), X_OK), 0)
          << GetParam().lsp << ": run scripts/setup (it installs both language servers)";
    }
    dir_ = fs::temp_directory_path() / ("qf-check-e2e-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    project_ = dir_ / "my shop";
    tmpdir_ = dir_ / "tmp";
    fs::create_directories(project_);
    fs::create_directories(tmpdir_);
    fs::copy(QF_EXAMPLE_DIR, project_, fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Outcome {
    int status;
    std::string out, err;
  };

  // The words after "check", with this run's server unless they name one.
  std::vector<std::string> WithServer(std::vector<std::string> args) const {
    if (!GetParam().lsp.empty() && std::find(args.begin(), args.end(), "--lsp") == args.end()) {
      args.insert(args.begin(), {"--lsp", GetParam().lsp});
    }
    return args;
  }

  Outcome Check(std::vector<std::string> args) {
    args = WithServer(std::move(args));
    args.insert(args.begin(), "check");
    Process p(dir_, "run" + std::to_string(++runs_), args, tmpdir_);
    int status = p.Wait();
    return {status, p.Out(), p.Err()};
  }

  std::vector<std::string> Rules() {
    return {"--rules", (project_ / "rules.yaml").string(), project_.string()};
  }

  // Places of a JSON document's incidents.
  static Places FromJSON(const std::string& text) {
    Places out;
    json doc = json::parse(text);
    for (const json& i : doc["incidents"]) {
      out.insert(i["path"].get<std::string>() + ":" + std::to_string(i["line"].get<int>()) + ":" +
                 std::to_string(i["startCharacter"].get<int>() + 1) + "  " +
                 i["conditionId"].get<std::string>());
    }
    return out;
  }

  std::vector<std::string> OwnTempEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmpdir_)) out.push_back(e.path().filename());
    return out;
  }

  fs::path dir_, project_, tmpdir_;
  int runs_ = 0;
};

// The "path:line:column  id" header of every incident block of a text report.
Places TextHeaders(const std::string& out) {
  Places found;
  std::regex header(R"(^(\S.*:\d+:\d+  [\w-]+)$)");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, header)) found.insert(m[1]);
  }
  return found;
}

TEST_P(CheckEndToEnd, TextJSONAndSARIFCarryExactlyTheIncidents) {
  Outcome text = Check(Rules());
  ASSERT_EQ(text.status, 1) << text.err;
  Places fromText = TextHeaders(text.out);
  EXPECT_EQ(fromText, kRuleIncidents) << text.out;
  // Each incident shows its source line with the use marked.
  EXPECT_NE(text.out.find("   4 |   return \"Gift card worth \" + formatPrice(cents);\n"
                          "     | " +
                          std::string(30, ' ') + "^^^^^^^^^^^\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("12 incidents (deprecated-formatPrice: 7, legacy-tax: 5); 6 files "
                          "analysed in "),
            std::string::npos)
      << text.out;
  // The shop's own formatPrice is not the package's.
  EXPECT_EQ(text.out.find("checkout.ts"), std::string::npos);
  EXPECT_EQ(text.out.find("labels.ts"), std::string::npos);
  // Not a terminal: no colour, and progress as plain lines.
  EXPECT_EQ(text.out.find('\033'), std::string::npos);
  EXPECT_NE(text.err.find("6 files: 6 name a rule's symbol and need the language server, 0 do "
                          "not\n"),
            std::string::npos)
      << text.err;
  EXPECT_NE(text.err.find("Resolved 6 files in "), std::string::npos) << text.err;

  Outcome js = Check({"--format", "json", "--quiet", "--rules", (project_ / "rules.yaml").string(),
                      project_.string()});
  ASSERT_EQ(js.status, 1) << js.err;
  EXPECT_EQ(js.err, "");
  EXPECT_EQ(FromJSON(js.out), kRuleIncidents);
  json doc = json::parse(js.out);
  for (const json& i : doc["incidents"]) {
    std::string path = (project_ / i["path"].get<std::string>()).string();
    EXPECT_EQ(i["uri"], "file://" + std::regex_replace(path, std::regex(" "), "%20"));
    std::string want = i["conditionId"] == "legacy-tax" ? "legacyTax" : "formatPrice";
    EXPECT_EQ(i["text"], want);
    EXPECT_EQ(i["endCharacter"].get<int>() - i["startCharacter"].get<int>(), int(want.size()));
  }
  EXPECT_EQ(doc["conditions"].size(), 2u);

  fs::path sarifFile = dir_ / "out.sarif";
  Outcome sarif = Check({"--format=sarif", "--output", sarifFile.string(), "--rules",
                         (project_ / "rules.yaml").string(), project_.string()});
  ASSERT_EQ(sarif.status, 1) << sarif.err;
  EXPECT_EQ(sarif.out, "");
  json log = json::parse(ReadAll(sarifFile));
  EXPECT_EQ(log["version"], "2.1.0");
  ASSERT_EQ(log["runs"].size(), 1u);
  const json& run = log["runs"][0];
  EXPECT_EQ(run["tool"]["driver"]["name"], "quillfern");
  std::set<std::string> ruleIds;
  for (const json& r : run["tool"]["driver"]["rules"]) ruleIds.insert(r["id"]);
  EXPECT_EQ(ruleIds, (std::set<std::string>{"deprecated-formatPrice", "legacy-tax"}));
  Places fromSARIF;
  for (const json& r : run["results"]) {
    const json& loc = r["locations"][0]["physicalLocation"];
    EXPECT_EQ(loc["artifactLocation"]["uriBaseId"], "PROJECTROOT");
    std::string uri = loc["artifactLocation"]["uri"];
    fromSARIF.insert(std::regex_replace(uri, std::regex("%20"), " ") + ":" +
                     std::to_string(loc["region"]["startLine"].get<int>()) + ":" +
                     std::to_string(loc["region"]["startColumn"].get<int>()) + "  " +
                     r["ruleId"].get<std::string>());
  }
  EXPECT_EQ(fromSARIF, kRuleIncidents);
  EXPECT_EQ(run["originalUriBaseIds"]["PROJECTROOT"]["uri"],
            "file://" + std::regex_replace(project_.string(), std::regex(" "), "%20") + "/");
}

// The SARIF multitool's validation with the rules of GitHub's code-scanning
// ingestion: every finding at warning or error level is a log that a
// dashboard would refuse or show badly.
TEST_P(CheckEndToEnd, SARIFPassesTheMultitoolWithGitHubRules) {
  if (!fs::exists(QF_SARIF_MULTITOOL)) {
    GTEST_SKIP() << "no SARIF multitool at " << QF_SARIF_MULTITOOL
                 << " (scripts/setup installs it)";
  }
  // A rule with every report field, and the example's bare ones.
  fs::path rules = dir_ / "rules.yaml";
  std::ofstream(rules) << ReadAll(project_ / "rules.yaml")
                       << "- id: to-cents\n"
                          "  referenced: {pattern: toCents}\n"
                          "  message: Amounts are whole cents already\n"
                          "  severity: note\n"
                          "  description: Since 2.0 every amount the money package returns is "
                          "in cents.\n"
                          "  help: {text: Drop the call., uri: 'https://example.com/money'}\n";
  fs::path sarifFile = dir_ / "validated.sarif";
  Outcome sarif = Check({"--quiet", "--format=sarif", "--output", sarifFile.string(), "--rules",
                         rules.string(), project_.string()});
  ASSERT_EQ(sarif.status, 1) << sarif.err;
  fs::path report = dir_ / "validation.sarif";
  std::string command = std::string("'") + QF_SARIF_MULTITOOL +
                        "' validate --rule-kind 'Gh;Sarif' --output '" + report.string() + "' '" +
                        sarifFile.string() + "' > '" + (dir_ / "validation.txt").string() +
                        "' 2>&1";
  int status = std::system(command.c_str());
  ASSERT_EQ(status, 0) << ReadAll(dir_ / "validation.txt");
  json findings = json::parse(ReadAll(report))["runs"][0]["results"];
  const bool hasPage =
      json::parse(ReadAll(sarifFile))["runs"][0]["tool"]["driver"].contains("informationUri");
  for (const json& f : findings) {
    // Without a public page the tool names none (SARIF makes it optional;
    // the code-scanning rules do not ask for it): the generic rules' advice
    // to give one is the only finding allowed then.
    if (!hasPage && f["message"].value("id", "") == "Warning_ProvideToolnformationUri") continue;
    std::string level = f.value("level", "warning");
    EXPECT_TRUE(level == "note" || level == "none") << f.dump();
  }
}

TEST_P(CheckEndToEnd, ExitStatuses) {
  Outcome none = Check({"--quiet", "--pattern", "noSuchSymbolAnywhere", project_.string()});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("No incidents"), std::string::npos) << none.out;

  // A bare name finds the shop's own formatPrice too.
  Outcome some = Check({"--quiet", "--format=json", "--pattern", "formatPrice", project_.string()});
  EXPECT_EQ(some.status, 1) << some.err;
  Places all = FromJSON(some.out);
  EXPECT_TRUE(all.count("src/labels.ts:2:17  formatPrice")) << some.out;
  EXPECT_TRUE(all.count("src/checkout.ts:6:27  formatPrice")) << some.out;

  fs::path bad = dir_ / "bad rules.yaml";
  std::ofstream(bad) << "- id: ok\n  referenced: {pattern: a}\n- id: broken\n  referenced: {}\n";
  Outcome usage = Check({"--rules", bad.string(), project_.string()});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find(bad.string() + ":4: entry 2 (id \"broken\"): field "
                                          "\"referenced.pattern\": missing"),
            std::string::npos)
      << usage.err;

  // A bad expression is refused before the language server starts (a server
  // that cannot start would otherwise turn it into status 3).
  Outcome badRegex =
      Check({"--quiet", "--lsp", "/bin/false", "--pattern", "format(Price", project_.string()});
  EXPECT_EQ(badRegex.status, 2);
  EXPECT_NE(badRegex.err.find("--pattern format(Price: not a valid regular expression"),
            std::string::npos)
      << badRegex.err;

  // A package part without "/" is dropped by the provider: said once per pattern.
  Outcome qualifier = Check({"--quiet", "--format=json", "--pattern", "money#formatPrice",
                             "--pattern", "money#formatPrice", project_.string()});
  EXPECT_EQ(qualifier.status, 1) << qualifier.err;
  EXPECT_TRUE(FromJSON(qualifier.out).count("src/labels.ts:2:17  money#formatPrice"));
  size_t warning = qualifier.err.find("warning: pattern \"money#formatPrice\": the package part");
  EXPECT_NE(warning, std::string::npos) << qualifier.err;
  EXPECT_EQ(qualifier.err.find("warning:", warning + 1), std::string::npos) << qualifier.err;

  // Nothing to analyse is not a clean result, unless asked for.
  fs::path empty = dir_ / "empty";
  fs::create_directories(empty / "node_modules" / "pkg");
  std::ofstream(empty / "node_modules" / "pkg" / "index.js") << "export const a = 1;\n";
  Outcome nothing = Check({"--quiet", "--pattern", "a", empty.string()});
  EXPECT_EQ(nothing.status, 2);
  EXPECT_NE(nothing.err.find("no file analysed in " + empty.string()), std::string::npos)
      << nothing.err;
  EXPECT_NE(nothing.err.find("--allow-empty"), std::string::npos) << nothing.err;
  EXPECT_EQ(nothing.out, "");
  Outcome allowed = Check({"--quiet", "--allow-empty", "--pattern", "a", empty.string()});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_NE(allowed.out.find("No incidents (a: 0); 0 files analysed"), std::string::npos)
      << allowed.out;

  Outcome noProject = Check({"--pattern", "a", (dir_ / "nowhere").string()});
  EXPECT_EQ(noProject.status, 2);
  EXPECT_NE(noProject.err.find("not a directory"), std::string::npos) << noProject.err;

  // A language server that exits at once: the analysis fails.
  Outcome failed = Check({"--quiet", "--lsp", "/bin/false", "--pattern", "a", project_.string()});
  EXPECT_EQ(failed.status, 3);
  EXPECT_NE(failed.err.find("analysis failed"), std::string::npos) << failed.err;
  EXPECT_EQ(OwnTempEntries(), std::vector<std::string>{});
}

TEST_P(CheckEndToEnd, ServerGivesTheSameIncidents) {
  std::string socket = (dir_ / "qf.sock").string();
  Process server(dir_, "server", {"-socket", socket, "-log-level", "4"}, tmpdir_);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!fs::exists(socket) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(socket)) << server.Out();
  Outcome remote = Check({"--server", "unix:" + socket, "--format", "json", "--rules",
                          (project_ / "rules.yaml").string(), project_.string()});
  ASSERT_EQ(remote.status, 1) << remote.err << server.Out();
  EXPECT_EQ(FromJSON(remote.out), kRuleIncidents);
  // Progress came through the server's stream.
  EXPECT_NE(remote.err.find("Resolved 6 files in "), std::string::npos) << remote.err;
  EXPECT_EQ(json::parse(remote.out)["filesAnalysed"], 6);
  // The check stopped its client: no language server is left under the server.
  auto gone = Clock::now() + std::chrono::seconds(20);
  while (!Descendants(server.pid()).empty() && Clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(Descendants(server.pid()).empty());
}

TEST_P(CheckEndToEnd, WatchReportsChangesAndStopsCleanlyOnSIGINT) {
  std::vector<std::string> args =
      WithServer({"--watch", "--pattern", "legacyTax", project_.string()});
  args.insert(args.begin(), "check");
  Process watch(dir_, "watch", args, tmpdir_);
  ASSERT_TRUE(watch.WaitForOutput("5 incidents (legacyTax: 5)", std::chrono::seconds(120)))
      << watch.Out() << watch.Err();
  // The watch starts after the first result; give its message time to appear.
  auto ready = Clock::now() + std::chrono::seconds(30);
  while (watch.Err().find("watching") == std::string::npos && Clock::now() < ready) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(watch.Err().find("watching"), std::string::npos) << watch.Err();

  // One use removed from cart.ts, one added at the end of tax.ts.
  fs::path cart = project_ / "src/cart.ts";
  std::string text = ReadAll(cart);
  size_t use = text.find("cents + legacyTax(cents)");
  ASSERT_NE(use, std::string::npos);
  text.replace(use, 24, "cents");
  std::ofstream(cart) << text;
  std::ofstream(project_ / "src/tax.ts", std::ios::app)
      << "export const withTax = (c: number) => c + legacyTax(c);\n";

  ASSERT_TRUE(watch.WaitForOutput("now 5 incidents", std::chrono::seconds(120)))
      << watch.Out() << watch.Err();
  std::string out = watch.Out();
  EXPECT_NE(out.find("+ src/tax.ts:5:43  legacyTax\n"), std::string::npos) << out;
  EXPECT_NE(out.find("- src/cart.ts:15:41  legacyTax\n"), std::string::npos) << out;
  EXPECT_NE(out.find("1 added, 1 removed"), std::string::npos) << out;

  std::map<int, ProcInfo> children = Descendants(watch.pid());
  EXPECT_FALSE(children.empty());
  ASSERT_EQ(kill(watch.pid(), SIGINT), 0);
  EXPECT_EQ(watch.Wait(std::chrono::seconds(60)), 1) << watch.Err();
  // The language server's group was sent SIGKILL before the exit; the kernel
  // ends those processes on its own time, so give them a moment.
  auto anyAlive = [&] {
    for (const auto& [pid, p] : children) {
      if (Alive(pid, p)) return true;
    }
    return false;
  };
  auto gone = Clock::now() + std::chrono::seconds(10);
  while (anyAlive() && Clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& [pid, p] : children) EXPECT_FALSE(Alive(pid, p)) << pid;
  EXPECT_EQ(OwnTempEntries(), std::vector<std::string>{});
}

// A localized project (testdata/i18n): CJK comments, an emoji string and
// accented text before uses, lines where a use's byte offset read as UTF-16
// lands on another identifier or past the line's end, a package-qualified
// condition beside the project's own function of the same name, a
// documentation link Cart#total, and a file with old Mac line ends (a lone
// "\r"). Every use is found at its byte offsets and nothing else; the
// reports give the columns people's tools count.
TEST_P(CheckEndToEnd, UsesAfterNonASCIITextKeepTheirPlace) {
  fs::path project = dir_ / "boutique";
  fs::copy(QF_I18N_DIR, project, fs::copy_options::recursive);
  struct Use {
    std::string condition, path;
    int line, startByte, endByte, column, endColumn;
  };
  const std::vector<Use> uses = {
      {"widgets-debounce", "src/ui.ts", 1, 9, 17, 10, 18},
      {"widgets-debounce", "src/ui.ts", 12, 43, 51, 36, 44},  // after a CJK comment
      {"widgets-debounce", "src/ui.ts", 15, 65, 73, 54, 62},  // read as UTF-16: on "saved"
      {"widgets-debounce", "src/own.ts", 1, 9, 17, 10, 18},
      // src/own.ts:4 is the shop's own debounce, though read as UTF-16 its
      // offset lands on "later", the package's.
      {"format-price", "src/prices.ts", 2, 16, 27, 17, 28},
      {"format-price", "src/ui.ts", 2, 9, 20, 10, 21},
      {"format-price", "src/ui.ts", 8, 24, 35, 25, 36},
      {"format-price", "src/ui.ts", 13, 41, 52, 40, 51},  // after an emoji
      {"format-price", "src/ui.ts", 14, 41, 52, 40, 51},  // after accented text
      {"format-price", "src/ui.ts", 16, 85, 96, 40, 51},  // read as UTF-16: past the end
      // src/mac.ts ends its lines with a lone "\r", as the server counts them.
      {"format-price", "src/mac.ts", 1, 9, 20, 10, 21},
      {"format-price", "src/mac.ts", 3, 21, 32, 22, 33},  // after a // comment
      {"format-price", "src/mac.ts", 4, 30, 41, 30, 41},  // after accented text
      {"cart-total", "src/ui.ts", 5, 2, 7, 3, 8},
      {"cart-total", "src/ui.ts", 6, 43, 48, 43, 48},  // {@link Cart#total}
      {"cart-total", "src/ui.ts", 8, 41, 46, 42, 47},
      {"cart", "src/ui.ts", 4, 13, 17, 14, 18},
      {"cart", "src/ui.ts", 6, 38, 42, 38, 42},  // {@link Cart#total}
      {"cart", "src/ui.ts", 12, 62, 66, 55, 59},
  };
  Places bytes, columns, spans;
  for (const Use& u : uses) {
    std::string at = u.path + ":" + std::to_string(u.line) + ":";
    bytes.insert(at + std::to_string(u.startByte) + "-" + std::to_string(u.endByte) + "  " +
                 u.condition);
    columns.insert(at + std::to_string(u.column) + "  " + u.condition);
    spans.insert(at + std::to_string(u.column) + "-" + std::to_string(u.endColumn) + "  " +
                 u.condition);
  }
  std::vector<std::string> rules = {"--rules", (project / "rules.yaml").string(), project.string()};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), rules.begin(), rules.end());
    return args;
  };

  Outcome js = Check(with({"--format", "json", "--quiet"}));
  ASSERT_EQ(js.status, 1) << js.err;
  json doc = json::parse(js.out);
  Places gotBytes, gotSpans;
  for (const json& i : doc["incidents"]) {
    std::string at =
        i["path"].get<std::string>() + ":" + std::to_string(i["line"].get<int>()) + ":";
    gotBytes.insert(at + std::to_string(i["startCharacter"].get<int>()) + "-" +
                    std::to_string(i["endCharacter"].get<int>()) + "  " +
                    i["conditionId"].get<std::string>());
    gotSpans.insert(at + std::to_string(i["column"].get<int>()) + "-" +
                    std::to_string(i["endColumn"].get<int>()) + "  " +
                    i["conditionId"].get<std::string>());
    std::string name = i["conditionId"] == "widgets-debounce" ? "debounce"
                       : i["conditionId"] == "format-price"   ? "formatPrice"
                       : i["conditionId"] == "cart"           ? "Cart"
                                                              : "total";
    EXPECT_EQ(i["text"], name) << at;
  }
  EXPECT_EQ(gotBytes, bytes) << js.out;
  EXPECT_EQ(gotSpans, spans);

  Outcome text = Check(with({}));
  ASSERT_EQ(text.status, 1) << text.err;
  Places fromText = TextHeaders(text.out);
  EXPECT_EQ(fromText, columns) << text.out;
  // The marker stands under the use as a terminal shows the line: the four
  // CJK characters before it take two cells each.
  EXPECT_NE(text.out.find("  12 | /* \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE7\x89\x88 */ export "
                          "const onResize = debounce(() => new Cart().label(), 100);\n"
                          "     | " +
                          std::string(39, ' ') + "^^^^^^^^\n"),
            std::string::npos)
      << text.out;

  fs::path sarifFile = dir_ / "i18n.sarif";
  Outcome sarif = Check(with({"--format", "sarif", "--output", sarifFile.string()}));
  ASSERT_EQ(sarif.status, 1) << sarif.err;
  json log = json::parse(ReadAll(sarifFile));
  const json& run = log["runs"][0];
  EXPECT_EQ(run["columnKind"], "utf16CodeUnits");
  Places fromSARIF;
  for (const json& r : run["results"]) {
    const json& loc = r["locations"][0]["physicalLocation"];
    fromSARIF.insert(loc["artifactLocation"]["uri"].get<std::string>() + ":" +
                     std::to_string(loc["region"]["startLine"].get<int>()) + ":" +
                     std::to_string(loc["region"]["startColumn"].get<int>()) + "-" +
                     std::to_string(loc["region"]["endColumn"].get<int>()) + "  " +
                     r["ruleId"].get<std::string>());
  }
  EXPECT_EQ(fromSARIF, spans);
}

INSTANTIATE_TEST_SUITE_P(BothServers, CheckEndToEnd, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<Server>& p) { return p.param.name; });

}  // namespace
