/*
 * Turns the JSON values of the provider-specific map into typed fields, one key at a time. Each
 * reader looks its key up through Value, turns scalars into text through ScalarText and writes its
 * output only once the whole value is accepted, so a field keeps its default when its key is
 * missing, null or rejected. The first error ends the reading and is returned in place of the
 * record.
 */
#include "lsp/base_service_client/config.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/base64.h"

namespace base_service_client {
namespace {

using nlohmann::json;

// Words the shape for error messages in YAML's terms; whatever is neither array nor object, null
// included, counts as a scalar.
const char* ShapeText(const json& v) {
  if (v.is_array()) return "a sequence";
  if (v.is_object()) return "a mapping";
  return "a scalar";
}

// A scalar as text: numbers and booleans as written in the map's JSON (a
// protobuf Struct's numbers are doubles: 5000.0), strings as they are.
std::optional<std::string> ScalarText(const json& v) {
  // Null falls to the default along with arrays and objects, so callers deal with it beforehand:
  // Value drops a null key and ReadList tests each element.
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no notation for NaN or infinity and dump() would write null for them, so both are
      // handled before it.
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      return json(d).dump();
    }
    case json::value_t::binary: {
      const auto& bin = v.get_binary();
      return base::EncodeBase64(
          std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
    }
    default:
      return std::nullopt;
  }
}

// The value of key; null when the key is absent or null.
const json* Value(const provider::AnyMap& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.is_null()) return nullptr;
  // Points into the map, so it is good only while that entry stays in place.
  return &it->second;
}

// Numbers and booleans are accepted as text too: true is stored as "true", 5000.0 as "5000.0".
base::Error ReadText(const provider::AnyMap& map, const char* key, std::string* out) {
  const json* v = Value(map, key);
  if (!v) return {};
  std::optional<std::string> text = ScalarText(*v);
  if (!text) {
    return base::Error::New(std::string("cannot unmarshal ") + ShapeText(*v) + " into text key \"" +
                            key + "\"");
  }
  *out = std::move(*text);
  return {};
}

base::Error ReadList(const provider::AnyMap& map, const char* key, std::vector<std::string>* out) {
  const json* v = Value(map, key);
  if (!v) return {};
  if (!v->is_array()) {
    return base::Error::New(std::string("cannot unmarshal ") + ShapeText(*v) + " into list key \"" +
                            key + "\"");
  }
  // Filled aside, so that a bad element halfway through leaves *out as it was.
  std::vector<std::string> list;
  for (const json& e : *v) {
    // A null element keeps its place as empty text: ["a", null] gives two entries, not one.
    if (e.is_null()) {
      list.emplace_back();
    } else if (std::optional<std::string> text = ScalarText(e)) {
      list.push_back(std::move(*text));
    } else {
      return base::Error::New(std::string("cannot unmarshal a non-scalar element of \"") + key +
                              "\" into text");
    }
  }
  *out = std::move(list);
  return {};
}

// One day, 86400000 ms; ReadMillis accepts this value itself and rejects 86400001.
constexpr int64_t kMaxMillis = 24LL * 60 * 60 * 1000;

base::Error ReadMillis(const provider::AnyMap& map, const char* key, std::optional<int64_t>* out) {
  const json* v = Value(map, key);
  if (!v) return {};
  auto bad = [&](const std::string& what) {
    return base::Error::New("cannot unmarshal " + what + " into time key \"" + key +
                            "\" (whole milliseconds from 0 to " + std::to_string(kMaxMillis) + ")");
  };
  std::optional<std::string> text = ScalarText(*v);
  if (!text) return bad(ShapeText(*v));
  // Numbers and numeric text alike: "5000", or "5000.0" from a protobuf
  // Struct, whose numbers are doubles.
  std::string digits = *text;
  // Cuts off a fraction made of zeros only: "5000.0" and "5000." become "5000", while "1.5" keeps
  // its dot and fails the digit test below.
  size_t dot = digits.find('.');
  if (dot != std::string::npos && digits.find_first_not_of('0', dot + 1) == std::string::npos) {
    digits.resize(dot);
  }
  // Empty text fails here, as does ".0", which has nothing left once cut. Signs and exponents fail
  // as non-digits. The limit of twelve digits, leading zeros counted, keeps std::stoll from
  // throwing on overflow.
  if (digits.empty() || digits.size() > 12 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return bad("\"" + *text + "\"");
  }
  int64_t ms = std::stoll(digits);
  if (ms > kMaxMillis) return bad("\"" + *text + "\"");
  *out = ms;
  return {};
}

}  // namespace

base::Result<LSPServiceClientConfig> ReadLSPServiceClientConfig(
    const std::optional<provider::AnyMap>& providerSpecificConfig) {
  LSPServiceClientConfig cfg;
  if (!providerSpecificConfig) return cfg;
  const provider::AnyMap& m = *providerSpecificConfig;
  base::Error err;
  // The assignment doubles as the test: a set error reads as true, so with several bad keys the
  // first in this order is the one reported.
  if ((err = ReadText(m, "lspServerName", &cfg.LspServerName))) return err;
  if ((err = ReadText(m, "lspServerPath", &cfg.LspServerPath))) return err;
  if ((err = ReadList(m, "lspServerArgs", &cfg.LspServerArgs))) return err;
  if ((err = ReadText(m, "lspServerInitializationOptions", &cfg.LspServerInitializationOptions)))
    return err;
  if ((err = ReadList(m, "workspaceFolders", &cfg.WorkspaceFolders))) return err;
  if ((err = ReadList(m, "dependencyFolders", &cfg.DependencyFolders))) return err;
  if ((err = ReadText(m, "dependencyProviderPath", &cfg.DependencyProviderPath))) return err;
  if ((err = ReadText(m, "dependencyProviderModuleDir", &cfg.DependencyProviderModuleDir)))
    return err;
  if ((err = ReadMillis(m, "lspServerStartupDelay", &cfg.LspServerStartupDelay))) return err;
  if ((err = ReadMillis(m, "lspServerInitializeTimeout", &cfg.LspServerInitializeTimeout)))
    return err;
  if ((err = ReadMillis(m, "lspServerRequestTimeout", &cfg.LspServerRequestTimeout))) return err;
  std::vector<std::string> includedPaths;  // read by the file searcher; only checked here
  if ((err = ReadList(m, "includedPaths", &includedPaths))) return err;
  return cfg;
}

}  // namespace base_service_client
