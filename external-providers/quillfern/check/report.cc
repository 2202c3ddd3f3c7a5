#include "external-providers/quillfern/check/report.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <tuple>

#include "base/columns.h"
#include "base/file.h"
#include "base/lines.h"
#include "base/uri.h"
#include "external-providers/quillfern/check/options.h"

namespace quillfern::check {
namespace {

// Keys in the order written here, so the documents read naturally.
using json = nlohmann::ordered_json;

// Where people read about the tool: a public web page, named by whoever builds
// the program. A path on the machine that wrote the log means nothing where
// the log is read (a code-scanning dashboard), so without a page the key is
// left out, which SARIF allows.
#ifdef QF_INFORMATION_URI
constexpr const char* kInformationURI = QF_INFORMATION_URI;
#else
constexpr const char* kInformationURI = "";
#endif

constexpr const char* kBold = "\033[1m";
constexpr const char* kRed = "\033[1;31m";
constexpr const char* kGreen = "\033[1;32m";
constexpr const char* kCyan = "\033[36m";
constexpr const char* kYellow = "\033[1;33m";
constexpr const char* kDim = "\033[2m";
constexpr const char* kReset = "\033[0m";

std::string Paint(const std::string& text, const char* code, TextStyle style) {
  if (!style.colour || text.empty()) return text;
  return code + text + kReset;
}

// The byte range of the use within its line, clamped to the line.
std::pair<size_t, size_t> Span(const Incident& i) {
  size_t len = i.sourceLine.size();
  size_t start = static_cast<size_t>(std::clamp<int64_t>(i.startCharacter, 0, int64_t(len)));
  size_t end =
      static_cast<size_t>(std::clamp<int64_t>(i.endCharacter, int64_t(start), int64_t(len)));
  return {start, end};
}

// The 1-based columns of the use as editors, tsc, ESLint and SARIF count
// them: UTF-16 code units of the line before it, plus one. Without the line
// (the file could not be read) the byte offsets are all there is.
std::pair<int64_t, int64_t> Columns(const Incident& i) {
  if (i.sourceLine.empty()) {
    return {i.startCharacter + 1, std::max(i.endCharacter, i.startCharacter) + 1};
  }
  auto [start, end] = Span(i);
  return {
      static_cast<int64_t>(base::UnitsBeforeByte(i.sourceLine, start, base::TextUnit::kUTF16)) + 1,
      static_cast<int64_t>(base::UnitsBeforeByte(i.sourceLine, end, base::TextUnit::kUTF16)) + 1};
}

// The source line with the use marked: the line itself (the use coloured on a
// terminal) and a caret line under it that keeps the line's tabs, so the
// carets line up however wide a tab is shown, and counts every other
// character in the cells a terminal gives it (two for CJK and most emoji).
void WriteSource(std::FILE* out, const Incident& i, TextStyle style) {
  if (i.sourceLine.empty()) return;
  auto [start, end] = Span(i);
  std::string number = std::to_string(i.line);
  std::string gutter = std::string(4 > number.size() ? 4 - number.size() : 0, ' ') + number;
  std::string line = i.sourceLine.substr(0, start) +
                     Paint(i.sourceLine.substr(start, end - start), kRed, style) +
                     i.sourceLine.substr(end);
  std::string pad;
  for (size_t k = 0; k < start;) {
    base::LineChar c = base::CharAt(i.sourceLine, k);
    if (c.codePoint == '\t') {
      pad += '\t';
    } else {
      pad.append(static_cast<size_t>(base::DisplayWidth(c.codePoint)), ' ');
    }
    k += c.bytes;
  }
  size_t carets = base::DisplayWidth(std::string_view(i.sourceLine).substr(start, end - start));
  std::fprintf(out, "%s %s\n", Paint(gutter + " |", kDim, style).c_str(), line.c_str());
  std::fprintf(out, "%s %s%s\n", Paint(std::string(gutter.size(), ' ') + " |", kDim, style).c_str(),
               pad.c_str(),
               Paint(std::string(std::max<size_t>(carets, 1), '^'), kRed, style).c_str());
}

std::string Where(const Incident& i) {
  return i.path + ":" + std::to_string(i.line) + ":" + std::to_string(Columns(i).first);
}

// What the rule says about an incident: "error: message", or either part
// alone; empty for a condition without report metadata.
std::string Note(const Condition* c, TextStyle style) {
  if (!c) return "";
  std::string text;
  if (c->severity) {
    const char* code = *c->severity == Severity::kError     ? kRed
                       : *c->severity == Severity::kWarning ? kYellow
                                                            : kDim;
    text = Paint(SeverityName(*c->severity), code, style);
    if (!c->message.empty()) text += ": ";
  }
  text += c->message;
  return text.empty() ? text : "  " + text;
}

void WriteBlock(std::FILE* out, const std::string& mark, const Incident& i, const Condition* c,
                TextStyle style) {
  std::fprintf(out, "%s%s  %s%s\n", mark.c_str(), Paint(Where(i), kBold, style).c_str(),
               Paint(i.conditionId, kCyan, style).c_str(), Note(c, style).c_str());
  WriteSource(out, i, style);
}

std::string Plural(int64_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string Summary(const CheckResult& r) {
  std::map<std::string, int64_t> per;
  for (const Incident& i : r.incidents) per[i.conditionId]++;
  std::string text = r.incidents.empty() ? "No incidents" : Plural(r.incidents.size(), "incident");
  if (!r.conditions.empty()) {
    text += " (";
    for (size_t k = 0; k < r.conditions.size(); ++k) {
      if (k) text += ", ";
      text += r.conditions[k].id + ": " + std::to_string(per[r.conditions[k].id]);
    }
    text += ")";
  }
  if (r.filesAnalysed >= 0) text += "; " + Plural(r.filesAnalysed, "file") + " analysed";
  char secs[32];
  std::snprintf(secs, sizeof secs, " in %.1f s", r.seconds);
  return text + secs;
}

json IncidentJSON(const Incident& i, const Condition* c) {
  auto [column, endColumn] = Columns(i);
  json j{{"conditionId", i.conditionId},
         {"uri", i.uri},
         {"path", i.path},
         {"line", i.line},
         {"column", column},
         {"endColumn", endColumn},
         {"startCharacter", i.startCharacter},
         {"endCharacter", i.endCharacter},
         {"text", i.text},
         {"severity", SeverityName(c ? c->Level() : Severity::kWarning)}};
  if (c && !c->message.empty()) j["message"] = c->message;
  return j;
}

json IncidentsJSON(const std::vector<Incident>& list, const CheckResult& r) {
  json out = json::array();
  for (const Incident& i : list) out.push_back(IncidentJSON(i, r.Find(i.conditionId)));
  return out;
}

// The short and full descriptions and the help of a SARIF rule. Code-scanning
// services refuse rules without them, so a condition without its own texts
// gets plain ones made from its pattern.
std::string ShortText(const Condition& c) {
  return c.message.empty() ? "Uses of " + c.pattern : c.message;
}
std::string FullText(const Condition& c) {
  if (!c.description.empty()) return c.description;
  return "Reports every use of " + c.pattern + " in the project's own source files.";
}
std::string HelpText(const Condition& c) {
  if (!c.helpText.empty()) return c.helpText;
  if (!c.helpURI.empty()) return "See " + c.helpURI;
  return FullText(c);
}

// The command line as one text, each word quoted for a POSIX shell when it
// needs it.
std::string ShellLine(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    bool plain = !w.empty() && w.find_first_not_of(
                                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU"
                                   "VWXYZ0123456789@%_+=:,./-") == std::string::npos;
    if (plain) {
      out += w;
      continue;
    }
    out += '\'';
    for (char ch : w) {
      if (ch == '\'') {
        out += "'\\''";
      } else {
        out += ch;
      }
    }
    out += '\'';
  }
  return out;
}

bool Outside(const Incident& i) { return !i.path.empty() && i.path[0] == '/'; }

// What the position fields of an incident count, stated in the JSON report.
const json kUnits = {
    {"line", "1-based"},
    {"column", "1-based, UTF-16 code units (as editors, tsc and ESLint count)"},
    {"endColumn", "1-based, exclusive, UTF-16 code units"},
    {"startCharacter", "0-based byte offset in the line's UTF-8 text (as the engine receives it)"},
    {"endCharacter", "0-based byte offset, exclusive"}};

}  // namespace

const Condition* CheckResult::Find(const std::string& conditionId) const {
  for (const Condition& c : conditions) {
    if (c.id == conditionId) return &c;
  }
  return nullptr;
}

bool CheckResult::AnyAtLeast(Severity level) const {
  for (const Incident& i : incidents) {
    const Condition* c = Find(i.conditionId);
    if ((c ? c->Level() : Severity::kWarning) >= level) return true;
  }
  return false;
}

std::string Incident::Key() const {
  return conditionId + '\0' + uri + '\0' + std::to_string(line) + ':' +
         std::to_string(startCharacter) + '-' + std::to_string(endCharacter);
}

bool operator<(const Incident& a, const Incident& b) {
  return std::tie(a.path, a.line, a.startCharacter, a.endCharacter, a.conditionId) <
         std::tie(b.path, b.line, b.startCharacter, b.endCharacter, b.conditionId);
}

const std::string& SourceLines::Line(const std::string& path, int64_t line) {
  static const std::string kEmpty;
  auto it = files_.find(path);
  if (it == files_.end()) {
    std::vector<std::string> lines;
    // A file that cannot be read (gone, a FIFO, too large) shows no snippet.
    base::Result<std::string> text = base::ReadFile(path);
    // Lines as the incidents count them (as the language server does).
    const std::string_view t = text.ok() ? std::string_view(text.value) : std::string_view();
    for (size_t from = 0; from < t.size();) {
      const base::LineSpan l = base::FindLineEnd(t, from);
      lines.emplace_back(t.substr(from, l.end - from));
      from = l.next;
    }
    it = files_.emplace(path, std::move(lines)).first;
  }
  if (line < 1 || line > int64_t(it->second.size())) return kEmpty;
  return it->second[line - 1];
}

std::vector<Incident> MakeIncidents(const std::string& projectRoot, const std::string& conditionId,
                                    const provider::ProviderEvaluateResponse& response,
                                    SourceLines& lines) {
  std::vector<Incident> out;
  for (const provider::IncidentContext& ic : response.Incidents) {
    Incident i;
    i.conditionId = conditionId;
    i.uri = ic.FileURI;
    base::Result<std::string> path = base::FileURIToPath(ic.FileURI);
    std::string file = path.ok() ? path.value : ic.FileURI;
    std::string prefix = projectRoot == "/" ? "/" : projectRoot + "/";
    i.path = file.rfind(prefix, 0) == 0 ? file.substr(prefix.size()) : file;
    if (ic.CodeLocation) {
      i.line = static_cast<int64_t>(ic.CodeLocation->StartPosition.Line);
      i.startCharacter = static_cast<int64_t>(ic.CodeLocation->StartPosition.Character);
      i.endCharacter = static_cast<int64_t>(ic.CodeLocation->EndPosition.Character);
    }
    if (ic.LineNumber) i.line = *ic.LineNumber;
    if (path.ok()) i.sourceLine = lines.Line(file, i.line);
    auto [start, end] = Span(i);
    i.text = i.sourceLine.substr(start, end - start);
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<Incident> Missing(const std::vector<Incident>& a, const std::vector<Incident>& b) {
  std::set<std::string> keys;
  for (const Incident& i : b) keys.insert(i.Key());
  std::vector<Incident> out;
  for (const Incident& i : a) {
    if (!keys.count(i.Key())) out.push_back(i);
  }
  return out;
}

void WriteText(std::FILE* out, const CheckResult& result, TextStyle style) {
  for (const Incident& i : result.incidents) {
    WriteBlock(out, "", i, result.Find(i.conditionId), style);
    std::fputc('\n', out);
  }
  std::fprintf(out, "%s\n", Summary(result).c_str());
}

std::string JSONDocument(const CheckResult& result, bool compact) {
  json conditions = json::array();
  std::map<std::string, int64_t> per;
  for (const Incident& i : result.incidents) per[i.conditionId]++;
  for (const Condition& c : result.conditions) {
    json entry{{"id", c.id}, {"pattern", c.pattern}, {"severity", SeverityName(c.Level())}};
    if (!c.message.empty()) entry["message"] = c.message;
    if (!c.description.empty()) entry["description"] = c.description;
    if (!c.helpText.empty()) entry["help"]["text"] = c.helpText;
    if (!c.helpURI.empty()) entry["help"]["uri"] = c.helpURI;
    entry["document"] = c.document;
    entry["incidents"] = per[c.id];
    conditions.push_back(std::move(entry));
  }
  json doc{{"project", result.projectRoot},
           {"units", kUnits},
           {"conditions", conditions},
           {"incidents", IncidentsJSON(result.incidents, result)},
           {"filesAnalysed", result.filesAnalysed >= 0 ? json(result.filesAnalysed) : json()},
           {"seconds", result.seconds}};
  return compact ? doc.dump() : doc.dump(2);
}

std::string SARIFDocument(const CheckResult& result) {
  json rules = json::array();
  std::map<std::string, size_t> ruleIndex;
  for (const Condition& c : result.conditions) {
    ruleIndex[c.id] = rules.size();
    json rule{{"id", c.id},
              {"shortDescription", {{"text", ShortText(c)}}},
              {"fullDescription", {{"text", FullText(c)}}},
              {"help", {{"text", HelpText(c)}}}};
    if (!c.helpURI.empty()) rule["helpUri"] = c.helpURI;
    rule["defaultConfiguration"] = {{"level", SeverityName(c.Level())}};
    rule["properties"] = {{"pattern", c.pattern}};
    rules.push_back(std::move(rule));
  }
  json results = json::array();
  for (const Incident& i : result.incidents) {
    json artifact;
    if (Outside(i)) {
      artifact = json{{"uri", i.uri}};
    } else {
      artifact = json{{"uri", base::PercentEncodePath(i.path)}, {"uriBaseId", "PROJECTROOT"}};
    }
    auto [column, endColumn] = Columns(i);
    json region{{"startLine", i.line}, {"startColumn", column}, {"endColumn", endColumn}};
    if (!i.text.empty()) region["snippet"] = json{{"text", i.text}};
    json physical{{"artifactLocation", artifact}, {"region", region}};
    if (!i.sourceLine.empty()) {
      physical["contextRegion"] =
          json{{"startLine", i.line}, {"snippet", {{"text", i.sourceLine}}}};
    }
    const Condition* c = result.Find(i.conditionId);
    auto it = ruleIndex.find(i.conditionId);
    std::string message = c && !c->message.empty()
                              ? c->message
                              : "'" + i.text + "' matches " + (c ? c->pattern : std::string());
    json r{{"ruleId", i.conditionId},
           {"level", SeverityName(c ? c->Level() : Severity::kWarning)},
           {"message", {{"text", message}}},
           {"locations", json::array({json{{"physicalLocation", physical}}})}};
    if (it != ruleIndex.end()) r["ruleIndex"] = it->second;
    results.push_back(std::move(r));
  }
  std::string root = base::PathToFileURI(result.projectRoot);
  if (root.empty() || root.back() != '/') root += '/';
  json invocation{{"executionSuccessful", true}};
  if (!result.arguments.empty()) {
    invocation["commandLine"] = ShellLine(result.arguments);
    invocation["arguments"] =
        json(std::vector<std::string>(result.arguments.begin() + 1, result.arguments.end()));
  }
  json driver{{"name", "quillfern"}, {"version", kVersion}, {"semanticVersion", kVersion}};
  if (*kInformationURI != '\0') driver["informationUri"] = kInformationURI;
  driver["rules"] = rules;
  json run{{"tool", {{"driver", driver}}}, {"invocations", json::array({invocation})}};
  if (!result.automationID.empty()) run["automationDetails"] = {{"id", result.automationID}};
  run["originalUriBaseIds"] = {{"PROJECTROOT", {{"uri", root}}}};
  // Regions count UTF-16 code units, SARIF's default, said outright.
  run["columnKind"] = "utf16CodeUnits";
  run["results"] = results;
  json log{{"$schema", "https://json.schemastore.org/sarif-2.1.0.json"},
           {"version", "2.1.0"},
           {"runs", json::array({run})}};
  return log.dump(2);
}

void WriteTextChanges(std::FILE* out, const std::vector<Incident>& added,
                      const std::vector<Incident>& removed, const CheckResult& now,
                      TextStyle style) {
  for (const Incident& i : added) {
    WriteBlock(out, Paint("+ ", kGreen, style), i, now.Find(i.conditionId), style);
  }
  for (const Incident& i : removed) {
    // The line on disk has changed; the removed use is shown without it.
    std::fprintf(out, "%s%s  %s\n", Paint("- ", kRed, style).c_str(),
                 Paint(Where(i), kBold, style).c_str(), Paint(i.conditionId, kCyan, style).c_str());
  }
  std::fprintf(out, "%s added, %s removed; now %s\n", std::to_string(added.size()).c_str(),
               std::to_string(removed.size()).c_str(), Summary(now).c_str());
}

std::string JSONChanges(const std::vector<Incident>& added, const std::vector<Incident>& removed,
                        const CheckResult& now) {
  json doc{{"added", IncidentsJSON(added, now)},
           {"removed", IncidentsJSON(removed, now)},
           {"incidents", now.incidents.size()},
           {"seconds", now.seconds}};
  return doc.dump();
}

}  // namespace quillfern::check
