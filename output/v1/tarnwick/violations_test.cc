/*
 * Pins down the order of Dep values and the YAML and JSON text made from them and from DepDAGItem
 * trees. The order comes from cmpLess; sortFields applies it to a tree's children at each depth,
 * and a written tree shows its children in that order too. Labels are compared as held but written
 * sorted, so several cases use unsorted labels to show which step came first. Fields left unset do
 * not appear in the output, down to a bare {} for an empty value.
 */
#include "output/v1/tarnwick/violations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using ::testing::ElementsAre;

Dep D(std::string name) {
  Dep d;
  d.Name = std::move(name);
  return d;
}

TEST(DepTest, CmpLess) {
  // Both sides start from the same name, so the field changed by f decides the comparison.
  auto with = [](auto f) {
    Dep d = D("n");
    f(d);
    return d;
  };
  struct Case {
    std::string name;
    Dep a, b;
    // Both directions are expected separately, because false and false together mean that neither
    // side comes first.
    bool aLess, bLess;
  } cases[] = {
      {"name first", with([](Dep& d) { d.Version = "9"; }), with([](Dep& d) { d.Name = "o"; }),
       true, false},
      {"then version", with([](Dep& d) { d.Version = "1"; }), with([](Dep& d) { d.Version = "2"; }),
       true, false},
      {"then type, byte-wise", with([](Dep& d) { d.Type = "Z"; }),
       with([](Dep& d) { d.Type = "a"; }), true, false},
      {"direct before indirect", with([](Dep& d) { d.ResolvedIdentifier = "z"; }),
       with([](Dep& d) { d.Indirect = true; }), true, false},
      {"then resolved identifier", with([](Dep& d) { d.ResolvedIdentifier = "a"; }),
       with([](Dep& d) { d.ResolvedIdentifier = "b"; }), true, false},
      {"labels joined with commas", with([](Dep& d) {
         d.Labels = {"a", "b"};
       }),
       with([](Dep& d) { d.Labels = {"a,c"}; }), true, false},
      {"labels as held, not sorted", with([](Dep& d) {
         // As held, "c,a" is compared with "b,z", so b comes first; sorted labels would give "a,c"
         // and reverse the result.
         d.Labels = {"c", "a"};
       }),
       with([](Dep& d) {
         d.Labels = {"b", "z"};
       }),
       false, true},
      {"then prefix", with([](Dep& d) { d.FileURIPrefix = "file:///a"; }),
       with([](Dep& d) { d.FileURIPrefix = "file:///b"; }), true, false},
      {"classifier and extras take no part", with([](Dep& d) {
         d.Classifier = "z";
         d.Extras = {{"k", 1}};
       }),
       with([](Dep& d) { d.Classifier = "a"; }), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.cmpLess(c.b), c.aLess) << c.name;
    EXPECT_EQ(c.b.cmpLess(c.a), c.bLess) << c.name;
  }
}

TEST(DepTest, MarshalYAMLWritesKeysInFieldOrderAndSortsLabels) {
  Dep d;
  d.Name = "lodash";
  d.Version = "1.0";
  d.Classifier = "c";
  d.Type = "npm";
  d.Indirect = true;
  d.ResolvedIdentifier = "sha";
  // The key true and the value yes can be taken for booleans if left plain, so both are expected
  // in quotes, while the number 2 stays bare.
  d.Extras = {{"true", "yes"}, {"k", 2}};
  d.Labels = {"c", "a", "b"};
  d.FileURIPrefix = "file:///p";
  EXPECT_EQ(ToYAMLText(d),
            "name: lodash\n"
            "version: \"1.0\"\n"
            "classifier: c\n"
            "type: npm\n"
            "indirect: true\n"
            "resolvedIdentifier: sha\n"
            "extras:\n"
            "  k: 2\n"
            "  \"true\": \"yes\"\n"
            "labels:\n"
            "  - a\n"
            "  - b\n"
            "  - c\n"
            "prefix: file:///p");
  EXPECT_THAT(d.Labels, ElementsAre("a", "b", "c"));  // sorted in place

  // Strings that look like other kinds read back as strings.
  YAML::Node back = YAML::Load(ToYAMLText(d));
  EXPECT_EQ(back["version"].as<std::string>(), "1.0");
  EXPECT_EQ(back["version"].Tag(), "!");  // quoted: a string for any reader
  // The node before writing carries the full string tag; once written in quotes and loaded again,
  // yaml-cpp reports "!" instead.
  EXPECT_EQ(d.MarshalYAML()["version"].Tag(), "tag:yaml.org,2002:str");

  Dep empty;
  EXPECT_EQ(ToYAMLText(empty), "{}");
}

TEST(DepDAGItemTest, SortFieldsIsStableAndDepthFirst) {
  DepDAGItem root;
  root.Dep = D("root");
  DepDAGItem b{D("b"), {}};
  b.AddedDeps = {DepDAGItem{D("y"), {}}, DepDAGItem{D("x"), {}}};
  // cmpLess ranks a1 and a2 as equal, since Classifier takes no part, so the classifier can show
  // whether sorting kept their order.
  Dep a1 = D("a");
  a1.Classifier = "first";
  Dep a2 = D("a");
  a2.Classifier = "second";
  root.AddedDeps = {b, DepDAGItem{a1, {}}, DepDAGItem{a2, {}}};
  root.sortFields();
  ASSERT_EQ(root.AddedDeps.size(), 3u);
  EXPECT_EQ(root.AddedDeps[0].Dep.Classifier, "first");
  EXPECT_EQ(root.AddedDeps[1].Dep.Classifier, "second");
  EXPECT_EQ(root.AddedDeps[2].Dep.Name, "b");
  EXPECT_EQ(root.AddedDeps[2].AddedDeps[0].Dep.Name, "x");
}

TEST(DepDAGItemTest, MarshalYAML) {
  // Items ordered by their labels as held (c,a after b,z) before the labels
  // themselves are sorted for writing.
  DepDAGItem root;
  root.Dep = D("root");
  Dep ca = D("l");
  ca.Labels = {"c", "a"};
  Dep bz = D("l");
  bz.Labels = {"b", "z"};
  DepDAGItem inner{D("inner"), {}};
  Dep inner2 = D("x");
  inner2.Labels = {"q", "p"};
  inner.AddedDeps = {DepDAGItem{inner2, {}}};
  // Given as c,a then b,z then inner, these come out reversed: inner precedes l by name, and b,z
  // precedes c,a by held labels.
  root.AddedDeps = {DepDAGItem{ca, {}}, DepDAGItem{bz, {}}, inner};
  EXPECT_EQ(ToYAMLText(root),
            "dep:\n"
            "  name: root\n"
            "addedDep:\n"
            "  - dep:\n"
            "      name: inner\n"
            "    addedDep:\n"
            "      - dep:\n"
            "          name: x\n"
            "          labels:\n"
            "            - p\n"
            "            - q\n"
            "  - dep:\n"
            "      name: l\n"
            "      labels:\n"
            "        - b\n"
            "        - z\n"
            "  - dep:\n"
            "      name: l\n"
            "      labels:\n"
            "        - a\n"
            "        - c");
  DepDAGItem empty;
  EXPECT_EQ(ToYAMLText(empty), "{}");
  DepDAGItem leaf{D("leaf"), {}};
  // An absent key gives a node that tests false, so a leaf must leave addedDep out instead of
  // writing an empty list.
  EXPECT_FALSE(leaf.MarshalYAML()["addedDep"]);
}

TEST(DepTest, JSONRoundTrip) {
  auto j = nlohmann::json::parse(R"({"name":"a","version":"1","indirect":true,
      "labels":["z","k"],"extras":{"e":[1]},"prefix":"file:///x","unknown":3})");
  Dep d = j.get<Dep>();
  EXPECT_EQ(d.Name, "a");
  EXPECT_TRUE(d.Indirect);
  // Reading keeps the labels as given; they become k, z in the JSON written below.
  EXPECT_THAT(d.Labels, ElementsAre("z", "k"));
  EXPECT_EQ(d.FileURIPrefix, "file:///x");
  nlohmann::json out = d;
  // Keys are alphabetical here, unlike in the YAML, because nlohmann::json keeps objects sorted by
  // key. The unknown input key is gone.
  EXPECT_EQ(out.dump(), R"({"extras":{"e":[1]},"indirect":true,"labels":["k","z"],"name":"a",)"
                        R"("prefix":"file:///x","version":"1"})");
  EXPECT_EQ(nlohmann::json(Dep{}).dump(), "{}");
  EXPECT_THROW(nlohmann::json::parse(R"({"name":1})").get<Dep>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse("[]").get<Dep>(), nlohmann::json::exception);

  DepDAGItem item = nlohmann::json::parse(R"({"dep":{"name":"r"},"addedDep":[
      {"dep":{"name":"b"}},{"dep":{"name":"a"}}]})")
                        .get<DepDAGItem>();
  EXPECT_EQ(nlohmann::json(item).dump(),
            R"({"addedDep":[{"dep":{"name":"a"}},{"dep":{"name":"b"}}],"dep":{"name":"r"}})");
}

}  // namespace
}  // namespace tarnwick
