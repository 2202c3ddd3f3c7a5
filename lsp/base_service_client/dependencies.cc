/*
 * Runs the configured dependency-listing program and turns what it prints into dependency records
 * grouped by file URI. GetDependencies checks the configuration, runs the program with the first
 * workspace folder as its directory and hands the output to DecodeDependencies, which walks the
 * JSON object and passes list elements to DecodeDep. The first error at any step is returned in
 * place of a partial map. GetDependenciesDAG runs nothing and returns an empty map.
 */
#include "lsp/base_service_client/dependencies.h"

#include <nlohmann/json.hpp>

#include "base/decode_error.h"
#include "base/uri.h"
#include "lsp/base_service_client/base_service_client.h"
#include "process/program_runner.h"

namespace base_service_client {
namespace {

using nlohmann::json;

// A dependency as the record's own decoder reads it, under its place in the
// program's output ("<file URI>[i]").
base::Error DecodeDep(const json& j, const std::string& uri, size_t i, tarnwick::Dep* d) {
  if (!j.is_object()) {
    return base::Error::New("cannot unmarshal " + std::string(j.type_name()) +
                            " into a dependency");
  }
  try {
    j.get_to(*d);
  } catch (const base::DecodeError& e) {
    return e.Within("[" + std::to_string(i) + "]").Within(uri).Cause();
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
    // The entry is made before the null check, so a file whose list is null still appears in the
    // map, with no records.
    auto& entry = deps[uri];
    if (list.is_null()) continue;
    if (!list.is_array()) {
      return base::Error::New("cannot unmarshal " + std::string(list.type_name()) +
                              " into a list of dependencies");
    }
    for (size_t i = 0; i < list.size(); ++i) {
      auto d = std::make_shared<tarnwick::Dep>();
      if (base::Error err = DecodeDep(list[i], uri, i, d.get())) return err;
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
  // Two things can end the run: the caller's ctx, from which runCtx is derived, and the client's
  // own ctx_, whose end calls cancel.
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
