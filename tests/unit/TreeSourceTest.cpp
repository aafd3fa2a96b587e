// The manifest's optional "tree2" key and the tree index it pins.
#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "payload/Payload.h"
#include "payload/TreeIndexFile.h"
#include "platform/Zstd.h"

namespace zolta {
namespace {

const std::string host(zoltaDownloadHost);
const std::string base = "https://" + host + "/downloads/files/";
// The JSON object is left open on purpose: withTree adds the optional key and the closing brace.
const std::string manifest = R"({"url":")" + base + R"(mac.dmg","sha256":")" + std::string(64, 'a') +
                             R"(","bytes":2000000,"team":")" + std::string(zoltaTeam) + R"(")";

// `tree` is raw JSON that becomes the value of "tree2", so a malformed key is as easy to build as
// a valid one. Empty text leaves the key out.
Payload withTree(const std::string& tree) {
  return Payload::decode(manifest + (tree.empty() ? "" : R"(,"tree2":)" + tree) + "}");
}

// A source that treeUsable accepts, without index patches or packs. The cases change one field of
// it at a time, so a refusal can be pinned on that field.
TreeSource validTree() {
  return TreeSource{base + "v2/ZoltaNext.tree2", std::string(64, 'b'), 40'000, base + "v2/objects-zstd/",
                    base + "v2/patches/",        std::nullopt,         {}};
}

// The URL cases try another scheme, another host, a query, a fragment, user information, a path
// outside the downloads folder, encoded dots that would climb out of it, and the bare folder
// itself. A missing slash at the end of `objects` is accepted. The digest must be in lower case.
// The size is tried on both sides of its range: 1 and treeIndexLimit are usable, 0 and
// treeIndexLimit + 1 are not.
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
      {[](TreeSource& t) { t.patches = "https://other.example/downloads/files/patches/"; }, false},
      {[](TreeSource& t) { t.patches = base + "patches?x"; }, false},
      {[](TreeSource& t) { t.sha256 = std::string(64, 'B'); }, false},
      {[](TreeSource& t) { t.bytes = 0; }, false},
      {[](TreeSource& t) { t.bytes = 1; }, true},
      {[](TreeSource& t) { t.bytes = treeIndexLimit; }, true},
      {[](TreeSource& t) { t.bytes = treeIndexLimit + 1; }, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Every round starts from a fresh payload and source, so changes do not add up. The source is
    // set after decoding, which keeps treeUsable apart from what decode itself drops.
    Payload payload = withTree("");
    payload.tree = validTree();
    cases[i].change(*payload.tree);
    EXPECT_EQ(payload.treeUsable(), cases[i].usable) << "case " << i;
    // The key never makes the manifest itself invalid.
    EXPECT_NO_THROW(payload.validate()) << "case " << i;
  }
  EXPECT_FALSE(withTree("").treeUsable());
  // The digest is appended to the folder's URL. A patch is named by two digests joined by a
  // hyphen, in the order of the arguments.
  EXPECT_EQ(validTree().objectUrl(std::string(64, 'c')), base + "v2/objects-zstd/" + std::string(64, 'c'));
  EXPECT_EQ(validTree().patchUrl(std::string(64, 'c'), std::string(64, 'd')),
            base + "v2/patches/" + std::string(64, 'c') + "-" + std::string(64, 'd'));
}

// decode drops a key it cannot read and leaves `tree` empty, and the manifest stays valid. The
// last shape lacks only "patches"; the key read at the end is that shape with "patches" and an
// unknown field added.
TEST(PayloadTree, AKeyOfTheWrongShapeIsIgnoredNotRefused) {
  const std::string shapes[] = {
      "null",
      "5",
      R"({"url":")" + base + R"(t","sha256":"x","bytes":7})",
      R"({"url":")" + base + R"(t","sha256":"x","bytes":"7","objects":")" + base + R"(o/"})",
      R"({"url":"not a url","sha256":"x","bytes":7,"objects":")" + base + R"(o/","patches":")" + base +
          R"(p/"})",
      R"({"url":")" + base + R"(t","sha256":"x","bytes":7,"objects":")" + base + R"(o/"})",
  };
  for (const std::string& shape : shapes) {
    Payload payload;
    // ASSERT ends the test on a throw, since the checks below would otherwise look at a payload
    // that was never read.
    ASSERT_NO_THROW(payload = withTree(shape)) << shape;
    EXPECT_FALSE(payload.tree) << shape;
    EXPECT_NO_THROW(payload.validate()) << shape;
  }
  // Decoding judges the shape and not the values: "x" is no digest, yet the key is read, and
  // treeUsable is what refuses a malformed digest. The unknown field "more" is passed over.
  Payload read = withTree(R"({"url":")" + base + R"(t","sha256":"x","bytes":7,"objects":")" + base +
                          R"(o/","patches":")" + base + R"(p/","more":1})");
  ASSERT_TRUE(read.tree);
  EXPECT_EQ(read.tree->objects, base + "o/");
  EXPECT_EQ(read.tree->patches, base + "p/");
  EXPECT_EQ(Payload::decode(read.encode()), read);
}

// The index patches ride in the key as an optional part: installers that do not know them read the rest, and
// a part of the wrong shape only leaves the index to be fetched itself.
TEST(PayloadTree, IndexPatchesAreReadOnlyInTheirExactShape) {
  const std::string a(64, 'a'), c(64, 'c');
  // The key with its required fields, left open so that `read` can add "indexPatches" and the
  // closing brace.
  const std::string rest = R"({"url":")" + base + R"(t","sha256":")" + a + R"(","bytes":7,"objects":")" +
                           base + R"(o/","patches":")" + base + R"(p/")";
  auto read = [&](const std::string& patches) {
    return withTree(rest + R"(,"indexPatches":)" + patches + "}");
  };
  Payload payload = read(R"({"sha256":")" + c + R"(","bytes":900,"from":{")" + a + R"(":40}})");
  ASSERT_TRUE(payload.tree && payload.tree->indexPatches);
  EXPECT_EQ(*payload.tree->indexPatches, (TreeIndexPatches{c, 900, {{a, 40}}}));
  EXPECT_EQ(Payload::decode(payload.encode()), payload);
  // This part is stricter than the key around it, which is read even with "x" as its digest. Here
  // a malformed digest, a zero size, a missing "from", and a "from" entry whose name is no digest
  // or whose value is text or zero each drop the whole part.
  const std::string shapes[] = {
      "7",
      R"({"sha256":"x","bytes":900,"from":{}})",
      R"({"sha256":")" + c + R"(","bytes":0,"from":{}})",
      R"({"sha256":")" + c + R"(","bytes":900})",
      R"({"sha256":")" + c + R"(","bytes":900,"from":{"x":40}})",
      R"({"sha256":")" + c + R"(","bytes":900,"from":{")" + a + R"(":"40"}})",
      R"({"sha256":")" + c + R"(","bytes":900,"from":{")" + a + R"(":0}})",
  };
  for (const std::string& shape : shapes) {
    Payload shaped = read(shape);
    // The index's own source has to survive the malformed part. The ASSERT also guards the
    // dereferences below.
    ASSERT_TRUE(shaped.tree) << shape;
    EXPECT_FALSE(shaped.tree->indexPatches) << shape;
    EXPECT_EQ(shaped.tree->sha256, a) << shape;
  }
}

TEST(PayloadTree, PacksAreReadOnlyInTheirExactShape) {
  const std::string a(64, 'a'), c(64, 'c'), d(64, 'd');
  const std::string rest = R"({"url":")" + base + R"(t","sha256":")" + a + R"(","bytes":7,"objects":")" +
                           base + R"(o/","patches":")" + base + R"(p/")";
  auto read = [&](const std::string& packs) { return withTree(rest + R"(,"packs":)" + packs + "}"); };
  // The fragment has no braces and stops before the closing quote of the table's digest. Each use
  // supplies the rest, which lets one shape leave "tableBytes" out altogether.
  const std::string pack = R"("url":")" + base + R"(packs/)" + d + R"(","bytes":5000,"tableSha256":")" + d;
  Payload payload = read(R"({")" + c + R"(":{)" + pack + R"(","tableBytes":300}})");
  ASSERT_TRUE(payload.tree);
  EXPECT_EQ(payload.tree->packs,
            (std::map<std::string, TreePack>{{c, TreePack{base + "packs/" + d, 5000, d, 300}}}));
  EXPECT_TRUE(payload.treeUsable());
  EXPECT_EQ(Payload::decode(payload.encode()), payload);
  // The table has to fit in its pack: of a pack of 5000 bytes, 300 is read as the table's size,
  // while 0 and 5001 are not. A pack's name must be a digest, and its sizes must be numbers.
  const std::string shapes[] = {
      "7",
      R"({"x":{)" + pack + R"(","tableBytes":300}})",
      R"({")" + c + R"(":{)" + pack + R"(","tableBytes":0}})",
      R"({")" + c + R"(":{)" + pack + R"(","tableBytes":5001}})",
      R"({")" + c + R"(":{)" + pack + R"("}})",
      R"({")" + c + R"(":{)" + pack + R"(","tableBytes":"300"}})",
      R"({")" + c + R"(":7})",
  };
  for (const std::string& shape : shapes) {
    Payload shaped = read(shape);
    ASSERT_TRUE(shaped.tree) << shape;
    EXPECT_TRUE(shaped.tree->packs.empty()) << shape;
    EXPECT_EQ(shaped.tree->sha256, a) << shape;
  }
  // A pack's URL follows the origin rules like every other of the key.
  payload.tree->packs.begin()->second.url = "https://other.example/downloads/files/packs/" + d;
  // One pack with a foreign URL makes the whole tree unusable, although the URLs of the index,
  // objects and patches are in order.
  EXPECT_FALSE(payload.treeUsable());
}

// The key is versioned: the earlier form "tree" (an uncompressed index and objects) is not read, and a
// manifest written now carries no "tree" key, so an installer that reads only that form fetches the image.
TEST(PayloadTree, TheKeyOfTheEarlierFormIsNeitherReadNorWritten) {
  const std::string earlier = R"({"url":")" + base + R"(ZoltaNext.tree","sha256":")" + std::string(64, 'b') +
                              R"(","bytes":7,"objects":")" + base + R"(objects/"})";
  EXPECT_FALSE(Payload::decode(manifest + R"(,"tree":)" + earlier + "}").tree);
  Payload payload = withTree("");
  payload.tree = validTree();
  std::string written = payload.encode();
  // The closing quote belongs to the pattern: without it the search would also find "tree2".
  EXPECT_EQ(written.find("\"tree\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"tree2\""), std::string::npos) << written;
}

TEST(TreeIndexFile, RoundTripsAndRefusesEverythingElse) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // The second text holds a zero byte and a line feed, so its length is given; a plain literal
  // would end at the zero. It shows that the encoding carries raw bytes and does not rely on line
  // ends or terminators there.
  TreeIndex index{
      "{\"entries\":{}}\n", std::string("\x30\x82\x00\n", 4), {{0, 9, {}}, {12, 30, {{a, 20}, {b, 21}}}}};
  std::string file = encodeTreeIndex(index);
  EXPECT_EQ(decodeTreeIndex(file), index);
  EXPECT_EQ(file, encodeTreeIndex(index));

  // The cases built on `head` carry their fault in the line after it: a missing number or line
  // feed, a leading zero, extra spaces, a digest without its size or in upper case, digests out of
  // order or repeated. "5 2000" and "12000000000 3" have the right form and are refused for their
  // values.
  const std::string head = "zolta-tree-index 2\n0 0\n";
  const std::string refused[] = {
      "",
      "zolta-tree-index 1\n0 0\n",
      "zolta-tree-index 2\n0\n",
      "zolta-tree-index 2\n00 0\n",
      "zolta-tree-index 2\n-1 0\n",
      "zolta-tree-index 2\n5 0\nabc",
      head + "5 3",
      head + "5\n",
      head + "05 3\n",
      head + "5  3\n",
      head + "5 3 \n",
      head + "5 3 " + a + "\n",
      head + "5 3 " + a + ":\n",
      head + "5 3 " + std::string(64, 'A') + ":2\n",
      head + "5 3 " + b + ":2 " + a + ":2\n",
      head + "5 3 " + a + ":2 " + a + ":2\n",
      head + "5 2000\n",
      head + "12000000000 3\n",
  };
  // The text is compressed first, so the refusal comes from its content and not from the lack of a
  // zstd frame, which is tried separately below.
  for (const std::string& document : refused) {
    EXPECT_THROW(decodeTreeIndex(zstdCompress(document)), TreeRefused) << document;
  }
  // Only one zstd frame, declaring its size within the bound, is read at all.
  EXPECT_THROW(decodeTreeIndex(head), TreeRefused);
  // `file` decodes above, so the second frame here, and the missing last byte in the next check,
  // are the only faults.
  EXPECT_THROW(decodeTreeIndex(file + file), TreeRefused);
  EXPECT_THROW(decodeTreeIndex(file.substr(0, file.size() - 1)), TreeRefused);
  // A frame that declares one byte beyond the bound (single segment, 4-byte size 0x08000001).
  EXPECT_THROW(decodeTreeIndex(std::string("\x28\xb5\x2f\xfd\xa0\x01\x00\x00\x08\x09\x00\x00x", 13)),
               TreeRefused);
}

// The index's lines carry no digest: they pair with the signed record's contents in its order.
TEST(TreeIndexFile, LinesPairWithTheRecordsContentsInOrder) {
  auto file = [](const std::string& sha256) {
    return ResourceEntry{ResourceEntry::Kind::file, sha256, false, ""};
  };
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  ResourceMap record{{"Contents", {ResourceEntry::Kind::folder, "", false, ""}},
                     {"Contents/x", file(c)},
                     {"Contents/y", file(a)},
                     {"Contents/z", file(c)},
                     {"Contents/zz", file(b)}};
  // The order is that of first appearance along the paths, not that of the digests: x gives c, y
  // gives a, z repeats c and adds nothing, zz gives b. The folder has no content and is passed
  // over.
  EXPECT_EQ(contentOrder(record), (std::vector<std::string>{c, a, b}));
  // The sizes 1, 2 and 3 only tell the lines apart; they must go to c, a and b in turn.
  TreeIndex index{"", "", {{1, 1, {}}, {2, 2, {}}, {3, 3, {}}}};
  auto contents = contentsByDigest(record, index);
  EXPECT_EQ(contents.at(c).bytes, 1);
  EXPECT_EQ(contents.at(a).bytes, 2);
  EXPECT_EQ(contents.at(b).bytes, 3);
  // This leaves two lines for three contents, and the two pushes below make four. Both must be
  // refused, because without digests the count is what shows that lines and contents do not belong
  // together.
  index.contents.pop_back();
  EXPECT_THROW(contentsByDigest(record, index), TreeRefused);
  index.contents.push_back({3, 3, {}});
  index.contents.push_back({4, 4, {}});
  EXPECT_THROW(contentsByDigest(record, index), TreeRefused);
}

}  // namespace
}  // namespace zolta
