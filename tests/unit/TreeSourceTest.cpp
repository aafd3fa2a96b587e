// The manifest's optional "tree" key and the tree index it pins.
#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "payload/Payload.h"
#include "payload/TreeIndexFile.h"

namespace zolta {
namespace {

const std::string host(zoltaDownloadHost);
const std::string base = "https://" + host + "/downloads/files/";
const std::string manifest = R"({"url":")" + base + R"(mac.dmg","sha256":")" + std::string(64, 'a') +
                             R"(","bytes":2000000,"team":")" + std::string(zoltaTeam) + R"(")";

Payload withTree(const std::string& tree) {
  return Payload::decode(manifest + (tree.empty() ? "" : R"(,"tree":)" + tree) + "}");
}

TreeSource validTree() {
  return TreeSource{base + "v2/ZoltaNext.tree", std::string(64, 'b'), 40'000, base + "v2/objects/"};
}

TEST(PayloadTree, UsableOnlyWhenEveryUrlFollowsTheOriginRules) {
  struct Case {
    std::function<void(TreeSource&)> change;
    bool usable;
  } cases[] = {
      {[](TreeSource&) {}, true},
      {[](TreeSource& t) { t.objects = base + "v2/objects"; }, true},
      {[](TreeSource& t) { t.url = "http://" + host + "/downloads/files/v2/ZoltaNext.tree"; }, false},
      {[](TreeSource& t) { t.url = "https://other.example/downloads/files/v2/ZoltaNext.tree"; }, false},
      {[](TreeSource& t) { t.url = base + "v2/ZoltaNext.tree?x"; }, false},
      {[](TreeSource& t) { t.url = "https://" + host + "/elsewhere/ZoltaNext.tree"; }, false},
      {[](TreeSource& t) { t.objects = "https://user@" + host + "/downloads/files/objects/"; }, false},
      {[](TreeSource& t) { t.objects = base + "%2e%2e/%2e%2e/objects/"; }, false},
      {[](TreeSource& t) { t.objects = base + "objects/#"; }, false},
      {[](TreeSource& t) { t.objects = "https://" + host + "/downloads/files/"; }, false},
      {[](TreeSource& t) { t.sha256 = std::string(64, 'B'); }, false},
      {[](TreeSource& t) { t.bytes = 0; }, false},
      {[](TreeSource& t) { t.bytes = 1; }, true},
      {[](TreeSource& t) { t.bytes = treeIndexLimit; }, true},
      {[](TreeSource& t) { t.bytes = treeIndexLimit + 1; }, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Payload payload = withTree("");
    payload.tree = validTree();
    cases[i].change(*payload.tree);
    EXPECT_EQ(payload.treeUsable(), cases[i].usable) << "case " << i;
    // The key never makes the manifest itself invalid.
    EXPECT_NO_THROW(payload.validate()) << "case " << i;
  }
  EXPECT_FALSE(withTree("").treeUsable());
  EXPECT_EQ(validTree().objectUrl(std::string(64, 'c')), base + "v2/objects/" + std::string(64, 'c'));
}

TEST(PayloadTree, AKeyOfTheWrongShapeIsIgnoredNotRefused) {
  const std::string shapes[] = {
      "null",
      "5",
      R"({"url":")" + base + R"(t","sha256":"x","bytes":7})",
      R"({"url":")" + base + R"(t","sha256":"x","bytes":"7","objects":")" + base + R"(o/"})",
      R"({"url":"not a url","sha256":"x","bytes":7,"objects":")" + base + R"(o/"})",
  };
  for (const std::string& shape : shapes) {
    Payload payload;
    ASSERT_NO_THROW(payload = withTree(shape)) << shape;
    EXPECT_FALSE(payload.tree) << shape;
    EXPECT_NO_THROW(payload.validate()) << shape;
  }
  Payload read =
      withTree(R"({"url":")" + base + R"(t","sha256":"x","bytes":7,"objects":")" + base + R"(o/","more":1})");
  ASSERT_TRUE(read.tree);
  EXPECT_EQ(read.tree->objects, base + "o/");
  EXPECT_EQ(Payload::decode(read.encode()), read);
}

TEST(TreeIndexFile, RoundTripsAndRefusesEverythingElse) {
  TreeIndex index{"{\"entries\":{}}\n",
                  std::string("\x30\x82\x00\n", 4),
                  {{std::string(64, 'a'), 0}, {std::string(64, 'b'), 12}}};
  std::string text = encodeTreeIndex(index);
  EXPECT_EQ(decodeTreeIndex(text), index);

  const std::string sizes = std::string(64, 'a') + " 5\n";
  const std::string refused[] = {
      "",
      "zolta-tree-index 2\n0 0\n",
      "zolta-tree-index 1\n0\n",
      "zolta-tree-index 1\n00 0\n",
      "zolta-tree-index 1\n-1 0\n",
      "zolta-tree-index 1\n5 0\nabc",
      "zolta-tree-index 1\n0 0\n" + sizes.substr(0, sizes.size() - 1),
      "zolta-tree-index 1\n0 0\n" + std::string(64, 'A') + " 5\n",
      "zolta-tree-index 1\n0 0\n" + std::string(64, 'a') + " 05\n",
      "zolta-tree-index 1\n0 0\n" + std::string(64, 'a') + "  5\n",
      "zolta-tree-index 1\n0 0\n" + sizes + sizes,
      "zolta-tree-index 1\n0 0\n" + std::string(64, 'b') + " 5\n" + sizes,
  };
  for (const std::string& document : refused) {
    EXPECT_THROW(decodeTreeIndex(document), TreeRefused) << document;
  }
}

}  // namespace
}  // namespace zolta
