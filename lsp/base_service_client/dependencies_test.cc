/*
 * Checks DecodeDependencies on literal JSON text, without running a program. A table covers empty
 * output, a null list and wrong types at each level of nesting, then one full record shows which
 * JSON key fills which field.
 */
#include "lsp/base_service_client/dependencies.h"

#include <gtest/gtest.h>

namespace base_service_client {
namespace {

TEST(DecodeDependencies, RecordsAndFaults) {
  struct Case {
    std::string name;
    std::string output;
    std::string wantErr;  // contained in the message; "" for success
    size_t wantFiles = 0;
  } cases[] = {
      {"no output, no dependencies", "", "", 0},
      {"a file without a list", R"({"file:///a/package.json": null})", "", 1},
      {"not JSON", "{", "parse error", 0},
      {"not a map", "[1]", "cannot unmarshal array into a map of dependencies", 0},
      {"a list that is not one", R"({"file:///a": 3})",
       "cannot unmarshal number into a list of dependencies", 0},
      {"an entry that is not a record", R"({"file:///a": [7]})",
       "cannot unmarshal number into a dependency", 0},
      {"a member of the wrong kind, named by its place", R"({"file:///a": [{}, {"name": 5}]})",
       "file:///a[1].name", 0},
      {"labels of the wrong kind", R"({"file:///a": [{"labels": "x"}]})", "file:///a[0].labels", 0},
  };
  for (const Case& c : cases) {
    base::Result<DependencyMap> got = DecodeDependencies(c.output);
    if (!c.wantErr.empty()) {
      // ASSERT leaves the whole test, so a case that wrongly succeeds also keeps the later cases
      // and the full record from running.
      ASSERT_FALSE(got.ok()) << c.name;
      // Only part of the message is looked for, since the JSON library words the rest of a parse
      // error itself.
      EXPECT_NE(got.err.Message().find(c.wantErr), std::string::npos)
          << c.name << ": " << got.err.Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err.Message();
    EXPECT_EQ(got.value.size(), c.wantFiles) << c.name;
  }

  // The key "unknown" must not fail the decode, and "prefix" lands in FileURIPrefix, whose name
  // differs from its key.
  base::Result<DependencyMap> full = DecodeDependencies(R"({"file:///p/package.json": [
      {"name": "lodash", "version": "4.17.21", "type": "npm", "indirect": true,
       "labels": ["b", "a"], "extras": {"k": [1]}, "prefix": "file:///p/node_modules/lodash",
       "unknown": 1}]})");
  ASSERT_TRUE(full.ok()) << full.err.Message();
  const auto& list = full.value.at("file:///p/package.json");
  ASSERT_EQ(list.size(), 1u);
  const tarnwick::Dep& d = *list[0];
  EXPECT_EQ(d.Name, "lodash");
  EXPECT_EQ(d.Version, "4.17.21");
  EXPECT_EQ(d.Type, "npm");
  EXPECT_TRUE(d.Indirect);
  // Labels keep the order of the input, b before a; sorting them would fail here.
  EXPECT_EQ(d.Labels, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(d.FileURIPrefix, "file:///p/node_modules/lodash");
  EXPECT_EQ(d.Extras.at("k"), nlohmann::json::array({1}));
}

}  // namespace
}  // namespace base_service_client
