#include "output/v1/tarnwick/violations.h"

#include <re2/re2.h>

#include <algorithm>
#include <string_view>
#include <tuple>

#include "base/decode_error.h"
#include "base/record.h"

namespace tarnwick {
namespace {

std::string joinLabels(const std::vector<std::string>& labels) {
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i];
  }
  return out;
}

// Plain scalars a YAML reader would resolve to something other than a string
// (YAML 1.2 core schema plus the 1.1 booleans yaml-cpp still accepts).
bool readsAsNonString(const std::string& s) {
  static const RE2 kNonString(
      "~|null|Null|NULL|"
      "true|True|TRUE|false|False|FALSE|y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF|"
      "[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|"
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|"
      "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  return s.empty() || RE2::FullMatch(s, kNonString);
}

constexpr const char* kStrTag = "tag:yaml.org,2002:str";

YAML::Node stringNode(const std::string& s) {
  YAML::Node n(s);
  if (readsAsNonString(s)) n.SetTag(kStrTag);
  return n;
}

YAML::Node jsonToYAML(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      YAML::Node n(YAML::NodeType::Map);
      for (const auto& [k, item] : v.items()) n[stringNode(k)] = jsonToYAML(item);
      return n;
    }
    case nlohmann::json::value_t::array: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& item : v) n.push_back(jsonToYAML(item));
      return n;
    }
    case nlohmann::json::value_t::string:
      return stringNode(v.get<std::string>());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return YAML::Node(YAML::NodeType::Null);
    default:
      return YAML::Node(v.dump());  // bool and numbers: their JSON text is their YAML text
  }
}

void setString(YAML::Node& n, const char* key, const std::string& v) {
  if (!v.empty()) n[key] = stringNode(v);
}

// The record with its lists as held (the callers sort first).
YAML::Node depNode(const Dep& d) {
  YAML::Node n(YAML::NodeType::Map);
  setString(n, "name", d.Name);
  setString(n, "version", d.Version);
  setString(n, "classifier", d.Classifier);
  setString(n, "type", d.Type);
  if (d.Indirect) n["indirect"] = true;
  setString(n, "resolvedIdentifier", d.ResolvedIdentifier);
  if (!d.Extras.empty()) {
    YAML::Node extras(YAML::NodeType::Map);
    for (const auto& [k, v] : d.Extras) extras[stringNode(k)] = jsonToYAML(v);
    n["extras"] = extras;
  }
  if (!d.Labels.empty()) {
    YAML::Node labels(YAML::NodeType::Sequence);
    for (const auto& l : d.Labels) labels.push_back(stringNode(l));
    n["labels"] = labels;
  }
  setString(n, "prefix", d.FileURIPrefix);
  return n;
}

bool isEmpty(const Dep& d) { return d == Dep{}; }

// Like yaml-cpp's own emitter, except that strings tagged as strings are
// written double-quoted instead of with a verbatim tag: same meaning, easier
// to read.
void emitNode(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emitNode(out, kv.first);
        out << YAML::Value;
        emitNode(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : n) emitNode(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      if (n.Tag() == kStrTag) out << YAML::DoubleQuoted;
      out << n.Scalar();
      break;
    default:
      out << YAML::Null;
  }
}

std::string emit(const YAML::Node& n) {
  YAML::Emitter out;
  emitNode(out, n);
  return out.c_str();
}

// The member tables. Both records are written by programs (the dependency
// listings of package managers), so a value must have its member's kind; a
// failure names the path of the value.
template <typename T>
struct DepTables;

template <>
struct DepTables<Dep> {
  static constexpr std::string_view kName = "Dep";
  static auto Fields() {
    using base::record::Opt;
    return std::make_tuple(
        Opt("name", &Dep::Name), Opt("version", &Dep::Version), Opt("classifier", &Dep::Classifier),
        Opt("type", &Dep::Type), Opt("indirect", &Dep::Indirect),
        Opt("resolvedIdentifier", &Dep::ResolvedIdentifier), Opt("extras", &Dep::Extras),
        Opt("labels", &Dep::Labels), Opt("prefix", &Dep::FileURIPrefix));
  }
};

template <>
struct DepTables<DepDAGItem> {
  static constexpr std::string_view kName = "DepDAGItem";
  static auto Fields() {
    return std::make_tuple(
        base::record::OptWhen("dep", &DepDAGItem::Dep,
                              [](const DepDAGItem& d) { return isEmpty(d.Dep); }),
        base::record::Opt("addedDep", &DepDAGItem::AddedDeps));
  }
};

using Codec = base::record::TableCodec<base::record::kExactPath, DepTables>;

// A record to decode: null gives the empty record, anything else must be an
// object.
template <typename T>
void decodeRecord(const nlohmann::json& j, T& out, std::string_view what) {
  out = T{};
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw base::DecodeError("", std::string(what) + " must be an object, not " + j.type_name());
  }
  if (base::record::Failure f =
          base::record::DecodeObject<Codec>(j, out, DepTables<T>::Fields(), DepTables<T>::kName)) {
    throw *f;
  }
}

// Labels in canonical order at every level, without moving an item: the items
// were ordered by the labels as held.
void sortLabels(DepDAGItem& d) {
  d.Dep.sortFields();
  for (DepDAGItem& item : d.AddedDeps) sortLabels(item);
}

template <typename T>
void encodeRecord(nlohmann::json& j, const T& sorted) {
  if (base::Error err = base::record::Encode<Codec>(sorted, j)) throw base::DecodeError(err);
}

}  // namespace

bool Dep::cmpLess(const Dep& other) const {
  if (Name != other.Name) return Name < other.Name;
  if (Version != other.Version) return Version < other.Version;
  if (Type != other.Type) return Type < other.Type;
  if (Indirect != other.Indirect) return !Indirect;
  if (ResolvedIdentifier != other.ResolvedIdentifier) {
    return ResolvedIdentifier < other.ResolvedIdentifier;
  }
  const std::string a = joinLabels(Labels);
  const std::string b = joinLabels(other.Labels);
  if (a != b) return a < b;
  return FileURIPrefix < other.FileURIPrefix;
}

void Dep::sortFields() { std::sort(Labels.begin(), Labels.end()); }

YAML::Node Dep::MarshalYAML() {
  sortFields();
  return depNode(*this);
}

void DepDAGItem::sortFields() {
  for (DepDAGItem& item : AddedDeps) item.sortFields();
  std::stable_sort(AddedDeps.begin(), AddedDeps.end(),
                   [](const DepDAGItem& a, const DepDAGItem& b) { return a.Dep.cmpLess(b.Dep); });
}

YAML::Node DepDAGItem::MarshalYAML() {
  sortFields();
  YAML::Node n(YAML::NodeType::Map);
  if (!isEmpty(Dep)) n["dep"] = Dep.MarshalYAML();
  if (!AddedDeps.empty()) {
    YAML::Node added(YAML::NodeType::Sequence);
    for (DepDAGItem& item : AddedDeps) added.push_back(item.MarshalYAML());
    n["addedDep"] = added;
  }
  return n;
}

std::string ToYAMLText(Dep& dep) { return emit(dep.MarshalYAML()); }
std::string ToYAMLText(DepDAGItem& item) { return emit(item.MarshalYAML()); }

void to_json(nlohmann::json& j, const Dep& d) {
  Dep sorted = d;
  sorted.sortFields();
  encodeRecord(j, sorted);
}

void from_json(const nlohmann::json& j, Dep& d) { decodeRecord(j, d, "dependency"); }

void to_json(nlohmann::json& j, const DepDAGItem& d) {
  // Sorted once at the top, which keeps this linear.
  DepDAGItem sorted = d;
  sorted.sortFields();
  sortLabels(sorted);
  encodeRecord(j, sorted);
}

void from_json(const nlohmann::json& j, DepDAGItem& d) { decodeRecord(j, d, "dependency item"); }

}  // namespace tarnwick
