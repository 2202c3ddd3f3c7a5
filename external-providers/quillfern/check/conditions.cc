/*
 * Turns --pattern words and the entries of a YAML rules file into Condition values, and stops at
 * the first thing that is not allowed. CollectConditions handles the patterns first; then
 * ReadRulesFile passes the file's text to ParseRules, which calls ReadEntry for one entry after
 * another. Both sources go through CheckPattern before a condition is returned. One Place is
 * shared by the checks of a file: SetEntry must run before an entry is read and SetID once its id
 * is known, because the error texts are built from that state.
 */
#include "external-providers/quillfern/check/conditions.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/file.h"
#include "base/regex_matches.h"
#include "base/text.h"
#include "external-providers/quillfern/pkg/quillfern/search_rules.h"

namespace quillfern::check {
namespace {

// Also true for an empty text, since there is no character to find.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Where an error is: the file, the line, the entry and the field.
class Place {
 public:
  Place(const std::string& file) : file_(file) {}

  base::Error At(const YAML::Node& node, const std::string& what) const {
    std::string text = file_;
    if (node && node.Mark().line >= 0) text += ":" + std::to_string(node.Mark().line + 1);
    text += ": ";
    if (entry_ > 0) {
      text += "entry " + std::to_string(entry_);
      if (!id_.empty()) text += " (id " + base::Quote(id_) + ")";
      text += ": ";
    }
    return base::Error::New(text + what);
  }
  base::Error Field(const YAML::Node& node, const std::string& field,
                    const std::string& what) const {
    return At(node, "field " + base::Quote(field) + ": " + what);
  }

  void SetEntry(int entry, const YAML::Node& node) {
    entry_ = entry;
    // Without this, an error found before the new entry's id is read would name the id of the
    // entry before it.
    id_.clear();
    entryNode_ = node;
  }
  void SetID(const std::string& id) { id_ = id; }
  const YAML::Node& EntryNode() const { return entryNode_; }

 private:
  std::string file_;
  // 0 means that no entry has been started, so errors about the whole file leave the entry out.
  int entry_ = 0;
  std::string id_;
  YAML::Node entryNode_;
};

// Fails unless node is a list of texts.
base::Error CheckTextList(const Place& at, const YAML::Node& node, const std::string& field) {
  // A key with nothing after it counts as not given. A null inside the list is still refused,
  // because it is not a scalar.
  if (node.IsNull()) return {};
  if (!node.IsSequence()) return at.Field(node, field, "must be a list of texts");
  for (size_t i = 0; i < node.size(); ++i) {
    if (!node[i].IsScalar()) {
      // The index counts from 0, unlike entry numbers: the second item of filepaths is reported as
      // filepaths[1].
      return at.Field(node[i], field + "[" + std::to_string(i) + "]", "must be a text");
    }
  }
  return {};
}

// The template has two levels: the outer keys are free, while the mapping under each may hold just
// three known names. What stands inside extras is not looked at.
base::Error CheckTemplate(const Place& at, const YAML::Node& node) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return at.Field(node, "template", "must be a mapping");
  for (const auto& kv : node) {
    // A key that is not a text makes as() throw a YAML exception, which ParseRules catches and
    // reports for the current entry.
    std::string key = kv.first.as<std::string>();
    std::string field = "template." + key;
    const YAML::Node& value = kv.second;
    if (value.IsNull()) continue;
    if (!value.IsMap()) return at.Field(value, field, "must be a mapping");
    for (const auto& inner : value) {
      std::string name = inner.first.as<std::string>();
      if (name == "filepaths" || name == "excludedPaths") {
        if (base::Error e = CheckTextList(at, inner.second, field + "." + name)) return e;
      } else if (name == "extras") {
        if (!inner.second.IsNull() && !inner.second.IsMap()) {
          return at.Field(inner.second, field + ".extras", "must be a mapping");
        }
      } else {
        return at.Field(inner.first, field + "." + name,
                        "unknown field (expected filepaths, excludedPaths or extras)");
      }
    }
  }
  return {};
}

// A non-empty text field of the report metadata.
base::Result<std::string> OneText(const Place& at, const YAML::Node& node,
                                  const std::string& field) {
  // A null is not a scalar, so a key with no value is an error here, while CheckTextList lets it
  // pass. Blanks around the text are kept in the result.
  if (!node.IsScalar() || Blank(node.Scalar()))
    return at.Field(node, field, "must be a non-empty text");
  return node.Scalar();
}

// An absolute URI: a scheme, ":" and something after it, with no spaces.
bool AbsoluteURI(const std::string& s) {
  size_t colon = s.find(':');
  // Needs at least one character on each side of the first colon: "docs/money.html" has no colon
  // and "https:" has nothing after it, so both fail.
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
  // The cast matters: isalpha is undefined for negative values, which a plain char can have for
  // bytes outside ASCII.
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
  }
  return s.find_first_of(" \t\r\n") == std::string::npos;
}

// "help: text" or "help: {text: ..., uri: ...}" (either or both).
base::Error ReadHelp(const Place& at, const YAML::Node& node, Condition& c) {
  // The short form sets the text alone and leaves helpURI empty.
  if (node.IsScalar()) {
    base::Result<std::string> text = OneText(at, node, "help");
    if (!text.ok()) return text.err;
    c.helpText = text.value;
    return {};
  }
  if (!node.IsMap()) return at.Field(node, "help", "must be a text or a mapping of text and uri");
  for (const auto& kv : node) {
    std::string name = kv.first.as<std::string>();
    if (name == "text") {
      base::Result<std::string> text = OneText(at, kv.second, "help.text");
      if (!text.ok()) return text.err;
      c.helpText = text.value;
    } else if (name == "uri") {
      base::Result<std::string> uri = OneText(at, kv.second, "help.uri");
      if (!uri.ok()) return uri.err;
      if (!AbsoluteURI(uri.value)) {
        return at.Field(kv.second, "help.uri", "must be an absolute URI such as https://...");
      }
      c.helpURI = uri.value;
    } else {
      return at.Field(kv.first, "help." + name, "unknown field (expected text or uri)");
    }
  }
  // Each field that is present has already been checked as non-empty, so this is reached with both
  // empty just for an empty mapping.
  if (c.helpText.empty() && c.helpURI.empty()) {
    return at.Field(node, "help", "must have a text or a uri");
  }
  return {};
}

// Checks one entry and returns its condition.
base::Result<Condition> ReadEntry(Place& at, const YAML::Node& entry) {
  if (!entry.IsMap()) return at.At(entry, "expected a mapping with an id and a condition");
  // The id is looked up before the loop over the keys, so errors in other fields can name it even
  // when it is written last in the entry.
  YAML::Node id = entry["id"];
  if (!id) return at.Field(entry, "id", "missing");
  if (!id.IsScalar() || Blank(id.Scalar())) return at.Field(id, "id", "must be a non-empty text");
  Condition c;
  c.id = id.Scalar();
  at.SetID(c.id);

  // Collects the keys that go into the condition document. A branch below that ends in continue
  // keeps its key out of it.
  YAML::Node doc(YAML::NodeType::Map);
  for (const auto& kv : entry) {
    if (!kv.first.IsScalar()) return at.At(kv.first, "keys must be texts");
    std::string key = kv.first.Scalar();
    const YAML::Node& value = kv.second;
    if (key == "id") continue;
    if (key == "referenced") {
      if (!value.IsMap()) return at.Field(value, "referenced", "must be a mapping with a pattern");
      // Unknown names are looked for before a missing pattern, so {patern: x} is reported as an
      // unknown field and points at the misspelt key.
      for (const auto& inner : value) {
        std::string name = inner.first.as<std::string>();
        if (name != "pattern") {
          return at.Field(inner.first, "referenced." + name, "unknown field (expected pattern)");
        }
      }
      YAML::Node pattern = value["pattern"];
      if (!pattern) return at.Field(value, "referenced.pattern", "missing");
      if (!pattern.IsScalar() || Blank(pattern.Scalar())) {
        return at.Field(pattern, "referenced.pattern", "must be a non-empty text");
      }
      c.pattern = pattern.Scalar();
      // CheckPattern does not know where the pattern came from; the line, entry and field are
      // added here.
      if (base::Error e = CheckPattern(c.pattern)) {
        return at.Field(pattern, "referenced.pattern", e.Message());
      }
    } else if (key == "filepaths") {
      if (base::Error e = CheckTextList(at, value, "filepaths")) return e;
    } else if (key == "template") {
      if (base::Error e = CheckTemplate(at, value)) return e;
    } else if (key == "tags") {
      if (!value.IsNull() && !value.IsMap()) return at.Field(value, "tags", "must be a mapping");
    } else if (key == "ruleID" || key == "depLabelSelector") {
      if (!value.IsNull() && !value.IsScalar()) return at.Field(value, key, "must be a text");
    } else if (key == "message" || key == "description") {
      base::Result<std::string> text = OneText(at, value, key);
      if (!text.ok()) return text.err;
      (key == "message" ? c.message : c.description) = text.value;
      continue;
    } else if (key == "severity") {
      std::optional<Severity> level;
      // level stays unset for a list or mapping as well as for an unknown word, so one message
      // covers both.
      if (value.IsScalar()) level = ParseSeverity(value.Scalar());
      if (!level) return at.Field(value, key, "must be error, warning or note");
      c.severity = level;
      continue;
    } else if (key == "help") {
      if (base::Error e = ReadHelp(at, value, c)) return e;
      continue;
    } else {
      return at.Field(kv.first, key,
                      "unknown field (expected id, referenced, filepaths, template, tags, ruleID, "
                      "depLabelSelector, message, severity, description or help)");
    }
    // Reached by referenced, filepaths, template, tags, ruleID and depLabelSelector. A new field
    // that is meant for reports needs a continue in its branch, or it ends up in the document.
    doc[key] = value;
  }
  // A referenced mapping always leaves a non-blank pattern behind, so an empty one means the entry
  // has no referenced key at all.
  if (c.pattern.empty()) return at.Field(entry, "referenced.pattern", "missing");
  YAML::Emitter out;
  out << doc;
  c.document = std::string(out.c_str()) + "\n";
  return c;
}

}  // namespace

const char* SeverityName(Severity s) {
  switch (s) {
    case Severity::kNote:
      return "note";
    case Severity::kWarning:
      return "warning";
    case Severity::kError:
      return "error";
  }
  // Covers a value outside the enum and agrees with the default of Condition::Level.
  return "warning";
}

std::optional<Severity> ParseSeverity(const std::string& text) {
  // Compares with the names from SeverityName, so the two cannot drift apart, but a new level has
  // to be added to this list too. The match is exact: "Error" names no level.
  for (Severity s : {Severity::kNote, Severity::kWarning, Severity::kError}) {
    if (text == SeverityName(s)) return s;
  }
  return std::nullopt;
}

base::Error CheckPattern(const std::string& pattern) {
  parsedQuery q = parseQuery(pattern);
  if (!q.Query) return base::Error::New("no symbol name after \"#\"");
  // A plain name has nothing to compile.
  if (!hasRegexMeta(*q.Query)) return {};
  // The text search uses the expression as written, the symbol match without
  // regard to case; both must compile.
  for (const std::string& expr : {*q.Query, "(?i:" + *q.Query + ")"}) {
    base::Result<std::shared_ptr<const RE2>> re = base::CompileRegex(expr);
    if (!re.ok()) {
      return base::Error::New("not a valid regular expression: " + re.err.Message());
    }
  }
  return {};
}

std::string IgnoredQualifierWarning(const std::string& pattern) {
  size_t hash = pattern.find('#');
  if (hash == std::string::npos) return "";
  std::string head = pattern.substr(0, hash);
  if (Blank(head)) return "";
  parsedQuery q = parseQuery(pattern);
  // A pattern without a symbol name is left to CheckPattern. With both a package and a scope the
  // package part is used, so there is nothing to warn about.
  if (!q.Query || (q.Package && q.Scope)) return "";
  std::string name = *q.Query;
  // The head is not blank, so a first character is always found and substr gets a valid position.
  // For "money#formatPrice" the head and the trimmed text are both "money".
  std::string trimmed = head.substr(head.find_first_not_of(" \t"));
  return "pattern " + base::Quote(pattern) + ": the package part " + base::Quote(trimmed) +
         " is ignored (it needs text on both sides of a \"/\"), so every " + name +
         " is reported; write @scope/name#" + name + " for a scoped package or node_modules/" +
         trimmed + "#" + name + " for an unscoped one";
}

Condition PatternCondition(const std::string& pattern) {
  YAML::Emitter out;
  // The double quotes keep texts such as "a: b" or one with " #" from being read as a mapping or a
  // comment.
  out << YAML::BeginMap << YAML::Key << "referenced" << YAML::Value << YAML::BeginMap << YAML::Key
      << "pattern" << YAML::Value << YAML::DoubleQuoted << pattern << YAML::EndMap << YAML::EndMap;
  // Fills id, pattern and document by position, so the order of these first three members in
  // Condition matters. The report fields keep their defaults.
  return Condition{pattern, pattern, std::string(out.c_str()) + "\n"};
}

base::Result<std::vector<Condition>> ParseRules(const std::string& fileName,
                                                const std::string& text) {
  Place at(fileName);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    std::string where = fileName;
    if (e.mark.line >= 0) where += ":" + std::to_string(e.mark.line + 1);
    return base::Error::New(where + ": not valid YAML: " + e.msg);
  }
  std::vector<Condition> out;
  // A file that is empty or holds nothing but comments is valid and gives no conditions.
  if (!root || root.IsNull()) return out;
  if (!root.IsSequence()) {
    return at.At(root, "expected a list of conditions (\"- id: ...\" entries)");
  }
  // Maps each id to the number, counted from 1, of the entry that used it first.
  std::map<std::string, size_t> seen;
  try {
    for (size_t i = 0; i < root.size(); ++i) {
      at.SetEntry(static_cast<int>(i + 1), root[i]);
      base::Result<Condition> c = ReadEntry(at, root[i]);
      if (!c.ok()) return c.err;
      // emplace leaves an existing element alone, so on a repeat it->second is still the first
      // entry's number. The id is copied into the map, which lets the condition be moved out
      // below.
      auto [it, fresh] = seen.emplace(c.value.id, i + 1);
      if (!fresh) {
        return at.Field(root[i]["id"], "id",
                        "repeats the id of entry " + std::to_string(it->second));
      }
      out.push_back(std::move(c.value));
    }
  } catch (const YAML::Exception& e) {
    // Conversions throw without knowing about entries; the node kept by SetEntry supplies the
    // line.
    return at.At(at.EntryNode(), std::string("unreadable: ") + e.msg);
  }
  return out;
}

base::Result<std::vector<Condition>> ReadRulesFile(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return base::Error::WrapWithText(path + ": cannot be read", text.err);
  return ParseRules(path, text.value);
}

base::Result<std::vector<Condition>> CollectConditions(const std::vector<std::string>& patterns,
                                                       const std::string& rulesFile) {
  std::vector<Condition> out;
  std::set<std::string> ids;
  for (const std::string& p : patterns) {
    if (base::Error e = CheckPattern(p)) return base::Error::Wrap("--pattern " + p, e);
    // A repeated pattern is dropped quietly, as it would give the same condition again.
    if (ids.insert(p).second) out.push_back(PatternCondition(p));
  }
  if (rulesFile.empty()) return out;
  base::Result<std::vector<Condition>> rules = ReadRulesFile(rulesFile);
  if (!rules.ok()) return rules.err;
  for (Condition& c : rules.value) {
    // ParseRules has already refused repeats within the file, so a clash here can only be with a
    // --pattern.
    if (!ids.insert(c.id).second) {
      return base::Error::New(rulesFile + ": id " + base::Quote(c.id) +
                              " is also given as a --pattern; ids must be unique");
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quillfern::check
