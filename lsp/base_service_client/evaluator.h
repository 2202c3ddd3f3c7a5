// Capability dispatch for a language client built on LSPServiceClientBase.
//
// T is the language client's type; it must offer
//   LSPServiceClientBase* GetLSPServiceClientBase();
// Each capability names its evaluation function, an LSPServiceClientFunc<T>:
// the list of capabilities is built for T, so a function of the wrong type
// does not compile. The evaluator keeps a plain pointer to its parent: the
// parent owns the evaluator and outlives it. Evaluate may run on many threads
// at once; FuncMap is fixed after construction.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lsp/base_service_client/base_service_client.h"
#include "provider/provider.h"

namespace base_service_client {

template <typename T>
using LSPServiceClientFunc = std::function<base::Result<provider::ProviderEvaluateResponse>(
    T* client, const base::Context& ctx, const std::string& cap, const std::string& conditionInfo)>;

template <typename T>
struct LSPServiceClientCapability {
  std::string Name;
  nlohmann::json Input;
  nlohmann::json Output;
  LSPServiceClientFunc<T> Fn;

  provider::Capability ToCapability() const { return provider::Capability{Name, Input, Output}; }
};

template <typename T>
class LSPServiceClientEvaluator {
 public:
  T* Parent = nullptr;
  std::map<std::string, LSPServiceClientFunc<T>> FuncMap;

  // Waits until no symbol-cache update is outstanding (or ctx ends: its error
  // is returned), then runs the capability's function; "capability '<name>'
  // not supported" otherwise, the client's failure
  // (LSPServiceClientBase::Failed) once its language server has gone, and
  // LSPServiceClientBase::Incomplete while a file could not be indexed.
  base::Result<provider::ProviderEvaluateResponse> Evaluate(const base::Context& ctx,
                                                            const std::string& cap,
                                                            const std::string& conditionInfo) {
    if (base::Error err = Parent->GetLSPServiceClientBase()->ReadyToEvaluate(ctx)) return err;
    auto it = FuncMap.find(cap);
    if (it == FuncMap.end()) return base::Error::New("capability '" + cap + "' not supported");
    return it->second(Parent, ctx, cap, conditionInfo);
  }
};

// Fails on the first capability without a function: "no function for
// capability: <name>". A later capability of the same name replaces an
// earlier one.
template <typename T>
base::Result<std::unique_ptr<LSPServiceClientEvaluator<T>>> NewLspServiceClientEvaluator(
    T* parent, const std::vector<LSPServiceClientCapability<T>>& capabilities) {
  auto ev = std::make_unique<LSPServiceClientEvaluator<T>>();
  ev->Parent = parent;
  for (const auto& c : capabilities) {
    if (!c.Fn) return base::Error::New("no function for capability: " + c.Name);
    ev->FuncMap[c.Name] = c.Fn;
  }
  return ev;
}

}  // namespace base_service_client
