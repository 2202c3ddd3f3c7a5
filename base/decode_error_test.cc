#include "base/decode_error.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

class TypedNode : public ErrorNode {
 public:
  std::string Message() const override { return "no alternative fits"; }
};

// The path a failure gathers on its way out of nested records is what a rule
// author reads to find the offending value.
TEST(DecodeErrorTest, PathGrowsOutward) {
  struct Case {
    std::vector<std::string> keys;  // innermost first
    std::string what;
  };
  const std::vector<Case> cases = {
      {{}, "expected string, got number"},
      {{"name"}, "name: expected string, got number"},
      {{"[3]"}, "[3]: expected string, got number"},
      {{"[3]", "filepaths", "scope"}, "scope.filepaths[3]: expected string, got number"},
      {{"name", "[0]"}, "[0].name: expected string, got number"},
      {{"[1]", "[0]"}, "[0][1]: expected string, got number"},
  };
  for (const Case& c : cases) {
    // DecodeError is not assignable (nor is nlohmann's exception).
    std::vector<DecodeError> chain{DecodeError("", "expected string, got number")};
    for (const std::string& k : c.keys) chain.push_back(chain.back().Within(k));
    const DecodeError& e = chain.back();
    EXPECT_STREQ(e.what(), c.what.c_str());
    EXPECT_EQ(e.reason(), "expected string, got number");
    EXPECT_EQ(e.Cause().Message(), c.what);
  }
}

// nlohmann's get<T>() hands on its own exception type; a decoder's failure
// must come through it unchanged, its typed cause still matchable.
TEST(DecodeErrorTest, TravelsAsJSONExceptionWithItsCause) {
  Error typed(std::make_shared<TypedNode>());
  try {
    throw DecodeError(typed).Within("capabilities");
  } catch (const nlohmann::json::exception& e) {
    EXPECT_STREQ(e.what(), "capabilities: no alternative fits");
    const auto* d = dynamic_cast<const DecodeError*>(&e);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->Cause().As<TypedNode>(), nullptr);
    EXPECT_EQ(d->Cause().Message(), "capabilities: no alternative fits");
  }
}

}  // namespace
}  // namespace base
