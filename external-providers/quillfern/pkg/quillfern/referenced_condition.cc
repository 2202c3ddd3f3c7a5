#include "external-providers/quillfern/pkg/quillfern/referenced_condition.h"

#include <yaml-cpp/yaml.h>

namespace quillfern {
namespace {

// A scalar read as text; null reads as empty. Anything else is a shape error.
std::string ScalarText(const YAML::Node& n, const char* what) {
  if (!n || n.IsNull()) return "";
  if (!n.IsScalar())
    throw YAML::Exception(n.Mark(), std::string("cannot read ") + what + " as text");
  return n.Scalar();
}

std::vector<std::string> TextList(const YAML::Node& n, const char* what) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence())
    throw YAML::Exception(n.Mark(), std::string("cannot read ") + what + " as a list");
  for (const YAML::Node& e : n) out.push_back(ScalarText(e, what));
  return out;
}

void RequireMapOrNull(const YAML::Node& n, const char* what) {
  if (n && !n.IsNull() && !n.IsMap()) {
    throw YAML::Exception(n.Mark(), std::string("cannot read ") + what + " as a mapping");
  }
}

nlohmann::json ToJSON(const YAML::Node& n) {
  if (!n || n.IsNull()) return nullptr;
  if (n.IsSequence()) {
    nlohmann::json a = nlohmann::json::array();
    for (const YAML::Node& e : n) a.push_back(ToJSON(e));
    return a;
  }
  if (n.IsMap()) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& kv : n) o[kv.first.as<std::string>()] = ToJSON(kv.second);
    return o;
  }
  return n.Scalar();
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>>
referencedCondition::GetScopedFilepaths() const {
  if (!Context.Template) return {};
  auto it = Context.Template->find(std::string(provider::PathScopeTemplateKey));
  if (it == Context.Template->end()) return {};
  return {it->second.Filepaths, it->second.ExcludedPaths};
}

base::Result<referencedCondition> ReadReferencedCondition(std::string_view document) {
  referencedCondition c;
  try {
    YAML::Node root = YAML::Load(std::string(document));
    if (!root || root.IsNull()) return c;
    RequireMapOrNull(root, "the condition");
    if (root.IsScalar())
      throw YAML::Exception(root.Mark(), "cannot read the condition as a mapping");
    YAML::Node ref = root["referenced"];
    RequireMapOrNull(ref, "referenced");
    if (ref && ref.IsMap()) c.Referenced.Pattern = ScalarText(ref["pattern"], "referenced.pattern");
    c.Filepaths = TextList(root["filepaths"], "filepaths");
    YAML::Node tags = root["tags"];
    RequireMapOrNull(tags, "tags");
    if (tags && tags.IsMap()) {
      for (const auto& kv : tags) c.Context.Tags[kv.first.as<std::string>()] = ToJSON(kv.second);
    }
    YAML::Node tmpl = root["template"];
    RequireMapOrNull(tmpl, "template");
    if (tmpl && tmpl.IsMap()) {
      c.Context.Template.emplace();
      for (const auto& kv : tmpl) {
        RequireMapOrNull(kv.second, "a template entry");
        engine::ChainTemplate t;
        if (kv.second && kv.second.IsMap()) {
          t.Filepaths = TextList(kv.second["filepaths"], "template filepaths");
          t.ExcludedPaths = TextList(kv.second["excludedPaths"], "template excludedPaths");
          YAML::Node extras = kv.second["extras"];
          RequireMapOrNull(extras, "template extras");
          if (extras && extras.IsMap()) {
            for (const auto& e : extras) t.Extras[e.first.as<std::string>()] = ToJSON(e.second);
          }
        }
        (*c.Context.Template)[kv.first.as<std::string>()] = std::move(t);
      }
    }
    c.Context.RuleID = ScalarText(root["ruleID"], "ruleID");
    c.Context.DepLabelSelector = ScalarText(root["depLabelSelector"], "depLabelSelector");
  } catch (const YAML::Exception& e) {
    return base::Error::New(std::string("yaml: ") + e.what());
  }
  return c;
}

}  // namespace quillfern
