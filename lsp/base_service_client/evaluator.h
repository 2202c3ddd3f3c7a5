// Capability dispatch for a language client built on LSPServiceClientBase.
//
// T is the language client's type; it must offer
//   LSPServiceClientBase* GetLSPServiceClientBase();
// Each capability names an evaluation function LSPServiceClientFunc<T>, stored
// in a std::any so that a list of capabilities can be built without knowing T;
// NewLspServiceClientEvaluator checks the stored type. The evaluator keeps a
// plain pointer to its parent: the parent owns the evaluator and outlives it.
// Evaluate may run on many threads at once; FuncMap is fixed after construction.
#pragma once

#include <cxxabi.h>

#include <any>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lsp/base_service_client/base_service_client.h"
#include "provider/provider.h"

namespace base_service_client {

template <typename T>
using LSPServiceClientFunc = std::function<base::Result<provider::ProviderEvaluateResponse>(
    T* client, const base::Context& ctx, const std::string& cap, const std::string& conditionInfo)>;

struct LSPServiceClientCapability {
  std::string Name;
  nlohmann::json Input;
  nlohmann::json Output;
  std::any Fn;  // must hold an LSPServiceClientFunc<T> for the client's T

  provider::Capability ToCapability() const { return provider::Capability{Name, Input, Output}; }
};

// The readable name of T, for error texts ("*quillfern::NodeServiceClient").
template <typename T>
std::string TypeName() {
  int status = 0;
  char* s = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && s ? s : typeid(T).name();
  std::free(s);
  return "*" + out;
}

template <typename T>
class LSPServiceClientEvaluator {
 public:
  T* Parent = nullptr;
  std::map<std::string, LSPServiceClientFunc<T>> FuncMap;

  // Waits until no symbol-cache update is outstanding (or ctx ends: its error
  // is returned), then runs the capability's function; "capability '<name>'
  // not supported" otherwise, and the client's failure
  // (LSPServiceClientBase::Failed) once its language server has gone.
  base::Result<provider::ProviderEvaluateResponse> Evaluate(const base::Context& ctx,
                                                            const std::string& cap,
                                                            const std::string& conditionInfo) {
    LSPServiceClientBase* base = Parent->GetLSPServiceClientBase();
    if (!base->WaitForSymbolCacheUpdates(ctx)) return ctx.Err();
    // A cache whose server went away may lack any file: no answer is honest.
    if (base::Error err = base->Failed()) return err;
    auto it = FuncMap.find(cap);
    if (it == FuncMap.end()) return base::Error::New("capability '" + cap + "' not supported");
    return it->second(Parent, ctx, cap, conditionInfo);
  }
};

template <typename T>
base::Result<std::unique_ptr<LSPServiceClientEvaluator<T>>> NewLspServiceClientEvaluator(
    T* parent, const std::vector<LSPServiceClientCapability>& capabilities) {
  auto ev = std::make_unique<LSPServiceClientEvaluator<T>>();
  ev->Parent = parent;
  for (const auto& c : capabilities) {
    const auto* fn = std::any_cast<LSPServiceClientFunc<T>>(&c.Fn);
    if (!fn || !*fn) {
      return base::Error::New("couldn't convert function to LSPServiceClientFunc[" + TypeName<T>() +
                              "]. capability: " + c.Name);
    }
    ev->FuncMap[c.Name] = *fn;
  }
  return ev;
}

}  // namespace base_service_client
