#include "lsp/base_service_client/dependencies.h"

#include <nlohmann/json.hpp>

#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "process/program_runner.h"

namespace base_service_client {
namespace {

using nlohmann::json;

base::Error DecodeDep(const json& j, tarnwick::Dep* d) {
  if (!j.is_object())
    return base::Error::New("cannot unmarshal " + std::string(j.type_name()) +
                            " into a dependency");
  auto text = [&](const char* key, std::string* out) -> base::Error {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string()) {
      return base::Error::New(std::string("cannot unmarshal ") + j[key].type_name() +
                              " into dependency field \"" + key + "\" of type string");
    }
    *out = j[key].get<std::string>();
    return {};
  };
  base::Error err;
  if ((err = text("name", &d->Name)) || (err = text("version", &d->Version)) ||
      (err = text("classifier", &d->Classifier)) || (err = text("type", &d->Type)) ||
      (err = text("resolvedIdentifier", &d->ResolvedIdentifier)) ||
      (err = text("prefix", &d->FileURIPrefix))) {
    return err;
  }
  if (j.contains("indirect") && !j["indirect"].is_null()) {
    if (!j["indirect"].is_boolean()) {
      return base::Error::New("cannot unmarshal " + std::string(j["indirect"].type_name()) +
                              " into dependency field \"indirect\" of type bool");
    }
    d->Indirect = j["indirect"].get<bool>();
  }
  if (j.contains("extras") && !j["extras"].is_null()) {
    if (!j["extras"].is_object()) return base::Error::New("cannot unmarshal dependency extras");
    for (const auto& [k, v] : j["extras"].items()) d->Extras[k] = v;
  }
  if (j.contains("labels") && !j["labels"].is_null()) {
    if (!j["labels"].is_array()) return base::Error::New("cannot unmarshal dependency labels");
    for (const auto& l : j["labels"]) {
      if (!l.is_string()) return base::Error::New("cannot unmarshal a dependency label");
      d->Labels.push_back(l.get<std::string>());
    }
  }
  return {};
}

}  // namespace

base::Result<DependencyMap> DecodeDependencies(const std::string& output) {
  DependencyMap deps;
  if (output.empty()) return deps;
  json j;
  try {
    j = json::parse(output);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  if (!j.is_object()) {
    return base::Error::New("cannot unmarshal " + std::string(j.type_name()) +
                            " into a map of dependencies");
  }
  for (const auto& [uri, list] : j.items()) {
    auto& entry = deps[uri];
    if (list.is_null()) continue;
    if (!list.is_array()) {
      return base::Error::New("cannot unmarshal " + std::string(list.type_name()) +
                              " into a list of dependencies");
    }
    for (const auto& item : list) {
      auto d = std::make_shared<tarnwick::Dep>();
      if (base::Error err = DecodeDep(item, d.get())) return err;
      entry.push_back(std::move(d));
    }
  }
  return deps;
}

base::Result<std::map<std::string, std::vector<std::shared_ptr<tarnwick::Dep>>>>
LSPServiceClientBase::GetDependencies(const base::Context& ctx) {
  if (config_.DependencyProviderPath.empty()) {
    return base::Error::New("dependency provider path not set");
  }
  if (config_.WorkspaceFolders.empty()) {
    return base::Error::New("no workspace folders configured");
  }
  std::vector<std::string> env;
  if (!config_.DependencyProviderModuleDir.empty()) {
    env.push_back("DEPENDENCY_PROVIDER_MODULE_DIR=" + config_.DependencyProviderModuleDir);
  }
  std::string dir = base::LocationToPath(config_.WorkspaceFolders[0]);
  auto [runCtx, cancel] = base::WithCancel(ctx);
  base::Subscription stopOnClient = ctx_.OnDone(cancel);
  auto out = process::RunProgram(runCtx, config_.DependencyProviderPath, dir, env);
  stopOnClient.Reset();
  cancel();
  if (!out.ok()) return out.err;
  return DecodeDependencies(out.value);
}

base::Result<std::map<std::string, std::vector<tarnwick::DepDAGItem>>>
LSPServiceClientBase::GetDependenciesDAG(const base::Context&) {
  return std::map<std::string, std::vector<tarnwick::DepDAGItem>>{};
}

}  // namespace base_service_client
