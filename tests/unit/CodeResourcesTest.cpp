/*
 * Feeds hand-written JSON records and in-memory entry maps to the code-resources serializer,
 * parser and link check, with nothing read from disk. A good record must survive serializing and
 * parsing, while a malformed or oversized one must end in SignatureRefused. The small builders at
 * the top make entries for the tests, and the link cases add one link at a time to a fixed tree,
 * so a verdict depends on that tree and that link alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/BundleTree.h"
#include "platform/CodeResources.h"

namespace zolta {
namespace {

// Has the shape the parser takes for sha256: 64 lower-case hex digits. The same length in upper
// case and a shorter text are both refused below.
const std::string digest(64, 'a');

ResourceEntry file(bool executable = false) {
  return {ResourceEntry::Kind::file, digest, executable, {}};
}
ResourceEntry folder() {
  return {ResourceEntry::Kind::folder, {}, false, {}};
}
ResourceEntry link(std::string target) {
  return {ResourceEntry::Kind::link, {}, false, std::move(target)};
}

TEST(CodeResources, SerializedRecordReadsBackEqual) {
  // Mixes the three entry kinds, an executable and a plain file, and a path with a space and
  // non-ASCII characters, so a field lost or changed on the way shows up as an inequality.
  CodeResources record{"com.zolta.test.next",
                       {{"Contents", folder()},
                        {"Contents/MacOS/ZoltaNext", file(true)},
                        {"Contents/Resources/名前 with space", file()},
                        {"Contents/Resources/current", link("../Resources/x")}}};
  std::string text = serializeCodeResources(record);
  CodeResources read = parseCodeResources(text);
  EXPECT_EQ(read.identifier, record.identifier);
  EXPECT_EQ(read.entries, record.entries);
  // Comparing the text as well as the entries catches output that is equivalent but not byte for
  // byte the same.
  EXPECT_EQ(serializeCodeResources(read), text);
}

TEST(CodeResources, NamesThatAreNotUtf8CannotBeSigned) {
  // The byte 0xff occurs nowhere in valid UTF-8, so this path has no faithful JSON text and must
  // be refused, not repaired.
  CodeResources record{"com.zolta.test.next", {{"Contents/\xff", file()}}};
  EXPECT_THROW(serializeCodeResources(record), SignatureRefused);
}

struct HostileRecord {
  const char* name;
  std::string text;
};

// Wraps one entry in an otherwise valid record: path a with a folder body gives
// {"identifier":"com.x","entries":{"a":{"type":"folder"}}}. The path is pasted in unescaped, so it
// must hold no quote or backslash of its own.
std::string entry(const std::string& path, const std::string& body) {
  return R"({"identifier":"com.x","entries":{")" + path + R"(":)" + body + "}}";
}

TEST(CodeResources, RefusesEveryOtherShape) {
  const std::string digestText = "\"" + digest + "\"";
  // The nesting case opens 100000 arrays, enough to exhaust the stack of a parser that recurses
  // without a depth limit; it has to end in the exception, not a crash. Duplicate keys are listed
  // because many JSON readers quietly keep one of the two values.
  const std::vector<HostileRecord> records{
      {"empty", ""},
      {"not JSON", "{identifier}"},
      {"array at top", "[]"},
      {"deeply nested arrays", std::string(100000, '[')},
      {"missing entries", R"({"identifier":"com.x"})"},
      {"missing identifier", R"({"entries":{}})"},
      {"unknown top key", R"({"identifier":"com.x","entries":{},"extra":1})"},
      {"duplicate top key", R"({"identifier":"com.x","identifier":"com.y","entries":{}})"},
      {"empty identifier", R"({"identifier":"","entries":{}})"},
      {"identifier not text", R"({"identifier":1,"entries":{}})"},
      {"trailing bytes", R"({"identifier":"com.x","entries":{}} x)"},
      {"entries as array", R"({"identifier":"com.x","entries":[]})"},
      {"absolute path", entry("/etc/passwd", R"({"type":"folder"})")},
      {"dot dot path", entry("Contents/../x", R"({"type":"folder"})")},
      {"dot path", entry("Contents/./x", R"({"type":"folder"})")},
      {"empty component", entry("Contents//x", R"({"type":"folder"})")},
      {"trailing slash", entry("Contents/", R"({"type":"folder"})")},
      {"signature folder", entry("Contents/_CodeSignature", R"({"type":"folder"})")},
      {"inside signature folder", entry("Contents/_CodeSignature/x", R"({"type":"folder"})")},
      {"unknown type", entry("a", R"({"type":"fifo"})")},
      {"file without digest", entry("a", R"({"type":"file","executable":false})")},
      {"file without executable bit", entry("a", R"({"type":"file","sha256":)" + digestText + "}")},
      {"upper-case digest",
       entry("a", R"({"type":"file","executable":false,"sha256":")" + std::string(64, 'A') + "\"}")},
      {"short digest", entry("a", R"({"type":"file","executable":false,"sha256":"abc"})")},
      {"folder with a digest", entry("a", R"({"type":"folder","sha256":)" + digestText + "}")},
      {"link without target", entry("a", R"({"type":"link"})")},
      {"link with empty target", entry("a", R"({"type":"link","target":""})")},
      {"duplicate field", entry("a", R"({"type":"folder","type":"folder"})")},
      {"unknown field", entry("a", R"({"type":"folder","mode":493})")},
      {"nested object", entry("a", R"({"type":{"x":1}})")},
      {"duplicate entry",
       R"({"identifier":"com.x","entries":{"a":{"type":"folder"},"a":{"type":"folder"}}})"},
  };
  for (const auto& record : records) {
    EXPECT_THROW(parseCodeResources(record.text), SignatureRefused) << record.name;
  }
}

TEST(CodeResources, LimitsBoundTheRecord) {
  // The limits are small enough that each refused record below breaks one of them and stays within
  // the others. The three-entry record, for example, is 100 bytes long, so the entry count refuses
  // it and not the size.
  ResourceLimits limits;
  limits.entries = 2;
  limits.pathBytes = 16;
  limits.pathComponents = 3;
  limits.recordBytes = 200;
  EXPECT_NO_THROW(parseCodeResources(
      R"({"identifier":"com.x","entries":{"a":{"type":"folder"},"a/b":{"type":"folder"}}})", limits));
  EXPECT_THROW(
      parseCodeResources(
          R"({"identifier":"com.x","entries":{"a":{"type":"folder"},"b":{"type":"folder"},"c":{"type":"folder"}}})",
          limits),
      SignatureRefused);
  // Four components against a limit of three, though the path is only 7 bytes long. The next path
  // is the reverse: one component of 17 bytes against a limit of 16.
  EXPECT_THROW(parseCodeResources(entry("a/b/c/d", R"({"type":"folder"})"), limits), SignatureRefused);
  EXPECT_THROW(parseCodeResources(entry(std::string(17, 'x'), R"({"type":"folder"})"), limits),
               SignatureRefused);
  // JSON allows trailing spaces, so the 56-byte record stays well formed and only its total of 256
  // bytes breaks the limit of 200.
  EXPECT_THROW(parseCodeResources(entry("a", R"({"type":"folder"})") + std::string(200, ' '), limits),
               SignatureRefused);
}

struct LinkCase {
  const char* name;
  std::string path;
  std::string target;
  bool inside;
};

TEST(BundleLinks, ResolveStepByStepInsideTheBundle) {
  // Contents/A/cur -> Versions/B is a folder link, so ".." after it climbs from the real folder it reaches.
  const ResourceMap tree{{"Contents", folder()},
                         {"Contents/A", folder()},
                         {"Contents/A/Versions", folder()},
                         {"Contents/A/Versions/B", folder()},
                         {"Contents/A/Versions/B/lib", file()},
                         {"Contents/A/cur", link("Versions/B")},
                         {"Contents/A/y", file()},
                         {"Contents/f", file()}};
  // From Contents, A/cur leads to Contents/A/Versions/B; two steps up reach Contents/A, so y is
  // found there but f is not. Cancelling names against ".." as text would reach Contents/f instead
  // and wrongly accept the fourth case.
  const std::vector<LinkCase> cases{
      {"sibling", "Contents/l", "f", true},
      {"through a folder link", "Contents/l", "A/cur/lib", true},
      {"dot dot after a folder link climbs from its real folder", "Contents/l", "A/cur/../../y", true},
      {"the same path read lexically would be another file", "Contents/l", "A/cur/../../f", false},
      {"up and back in", "Contents/A/l", "../f", true},
      {"to the bundle folder itself", "Contents/l", "..", true},
      {"above the bundle folder", "Contents/l", "../..", false},
      {"out and back in by name", "Contents/l", "../../ZoltaNext.app/Contents/f", false},
      {"absolute", "Contents/l", "/etc/passwd", false},
      {"dangling", "Contents/l", "missing", false},
      {"through a file", "Contents/l", "f/x", false},
      {"trailing slash on a file", "Contents/l", "f/", false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so a link added by an earlier case cannot affect this
    // one.
    ResourceMap entries = tree;
    entries[c.path] = link(c.target);
    if (c.inside) {
      EXPECT_NO_THROW(requireLinksInside(entries)) << c.name;
    } else {
      EXPECT_THROW(requireLinksInside(entries), SignatureRefused) << c.name;
    }
  }
}

TEST(BundleLinks, LoopsAreRefused) {
  // Two links that point at each other never reach a real entry. In the next case the link's own
  // path is part of its target, so following it only lengthens the path. Both must end in a
  // refusal instead of endless resolving.
  EXPECT_THROW(requireLinksInside({{"a", link("b")}, {"b", link("a")}}), SignatureRefused);
  EXPECT_THROW(requireLinksInside({{"a", link("a/x")}}), SignatureRefused);
}

}  // namespace
}  // namespace zolta
