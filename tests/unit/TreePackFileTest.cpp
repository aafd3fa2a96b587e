// A pack's table, the rule that lays a pack out, and how an update chooses to take it.
#include <gtest/gtest.h>

#include "install/PackPlan.h"
#include "payload/TreeIndexFile.h"
#include "payload/TreePackFile.h"

namespace zolta {
namespace {

const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), e(64, 'e');

TEST(TreePackFile, RoundTripsAndRefusesEverythingElse) {
  TreePackTable table{{{a, b, 700, c, 0}, {d, std::nullopt, 20, e, 0}}};
  const std::string file = encodeTreePackTable(table);
  const auto tableBytes = static_cast<std::int64_t>(file.size());
  table.parts[0].offset = tableBytes;
  table.parts[1].offset = tableBytes + 700;
  EXPECT_EQ(decodeTreePackTable(file), table);
  EXPECT_EQ(table.end(tableBytes), tableBytes + 720);
  EXPECT_EQ(treePackTableText(table),
            "zolta-tree-pack 1\n" + a + " " + b + " 700 " + c + "\n" + d + " - 20 " + e + "\n");

  const std::string line = a + " - 20 " + c + "\n";
  const std::string refused[] = {
      "",
      "zolta-tree-pack 2\n" + line,
      "zolta-tree-pack 1\n" + a + " - 20 " + c,          // no line feed
      "zolta-tree-pack 1\n" + line + line,               // a content twice
      "zolta-tree-pack 1\n" + a + " - 0 " + c + "\n",    // an empty part
      "zolta-tree-pack 1\n" + a + " - 020 " + c + "\n",  // a leading zero
      "zolta-tree-pack 1\n" + a + " - -20 " + c + "\n",  // a sign
      "zolta-tree-pack 1\n" + a + " x 20 " + c + "\n",   // a base that is no digest
      "zolta-tree-pack 1\n" + std::string(64, 'A') + " - 20 " + c + "\n",
      "zolta-tree-pack 1\n" + a + " - 20 " + c + " \n",  // a trailing space
      "zolta-tree-pack 1\n" + a + " - 99999999999999999 " + c + "\n",
  };
  for (const std::string& text : refused)
    EXPECT_THROW(decodeTreePackTableText(text, 100), TreeRefused) << text;
  EXPECT_THROW(decodeTreePackTable("not zstd"), TreeRefused);
}

// The release and the installer lay a pack out by one rule: the contents the installed release lacks, each
// as its smallest patch from a content it holds or else its object, largest first.
TEST(TreePackFile, TheLayoutTakesTheSmallestPartFromWhatIsHeld) {
  const std::map<std::string, TreeContent> contents{
      {a, {1000, 400, {{b, 90}, {c, 50}}}},  // c is not held: the patch from b
      {b, {10, 8, {}}},                      // held
      {d, {5000, 300, {{b, 310}}}},          // the patch is no smaller than the object
      {e, {100, 60, {{b, 60}}}},             // equal: the object
  };
  const std::vector<TreePackPart> layout = packLayout({a, b, d, e}, contents, {b}, 40);
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_EQ(layout[0], (TreePackPart{d, std::nullopt, 300, {}, 40}));
  EXPECT_EQ(layout[1], (TreePackPart{a, b, 90, {}, 340}));
  EXPECT_EQ(layout[2], (TreePackPart{e, std::nullopt, 60, {}, 430}));
}

// The plan takes the pack whole when every part can be used, ranges around a large part that cannot, and
// the contents one by one when they cost less than the pack's table and request.
TEST(PackPlan, WeighsTheBytesAndTheRequests) {
  auto planned = [](std::vector<std::pair<std::string, std::int64_t>> bytes) {
    TreePlan plan;
    for (const auto& [sha256, size] : bytes) {
      plan.contents.push_back({sha256, {size, size, {}}, std::nullopt, nullptr});
      plan.bytes += size;
    }
    return plan;
  };
  const std::string f(64, 'f'), g(64, '0');
  const std::int64_t big = 4 * requestCost;
  // The table (100 bytes), then the parts: a large one and four small ones.
  const std::vector<TreePackPart> layout{{a, std::nullopt, big, {}, 100},
                                         {d, std::nullopt, 200, {}, 100 + big},
                                         {e, std::nullopt, 100, {}, 300 + big},
                                         {f, std::nullopt, 100, {}, 400 + big},
                                         {g, std::nullopt, 100, {}, 500 + big}};
  const TreePack pack{"https://x/p", 600 + big, std::string(64, '1'), 100};
  const TreePlan all = planned({{a, big}, {d, 200}, {e, 100}, {f, 100}, {g, 100}});
  auto allBut = [](const std::string& content) {
    return [content](const TreePackPart& part) { return part.content != content; };
  };

  PackPlan whole = planPack(pack, layout, allBut(""), all);
  EXPECT_EQ(whole.way, PackPlan::Way::whole);
  EXPECT_EQ(whole.ranges, (std::vector<PackRange>{{0, pack.bytes}}));
  EXPECT_EQ(whole.fromPack, (std::set<std::string>{a, d, e, f, g}));
  EXPECT_EQ(whole.cost, planCost(pack.bytes, 1));

  PackPlan around = planPack(pack, layout, allBut(a), all);
  EXPECT_EQ(around.way, PackPlan::Way::ranges);
  EXPECT_EQ(around.ranges, (std::vector<PackRange>{{0, 100}, {100 + big, 500}}));
  EXPECT_EQ(around.fromPack, (std::set<std::string>{d, e, f, g}));
  EXPECT_EQ(around.cost, planCost(100 + 500 + big, 3));

  // A small part that cannot be used is fetched with its neighbours rather than cost a request of its own.
  PackPlan gap = planPack(pack, layout, allBut(d), all);
  EXPECT_EQ(gap.way, PackPlan::Way::whole);
  EXPECT_EQ(gap.fromPack, (std::set<std::string>{a, e, f, g}));
  EXPECT_EQ(gap.cost, planCost(pack.bytes + 200, 2));

  EXPECT_EQ(planPack(pack, layout, allBut(""), planned({{e, 100}})).way, PackPlan::Way::none);
}

}  // namespace
}  // namespace zolta
