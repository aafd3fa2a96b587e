/*
 * Encodes a filled-in ProbationRecord, decodes it again, and then damages the text in one place at
 * a time to see that decode gives nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "handoff/ProbationRecord.h"

namespace zolta {
namespace {

// Every path is absolute and rollingBack is set, so the text contains the "state=rollingBack" that
// a damage case replaces.
ProbationRecord sample() {
  ProbationRecord record;
  record.target = "/home/u/Applications/ZoltaNext.app";
  record.previous = "/home/u/Applications/.ZoltaNext-before-1.app";
  record.failed = "/home/u/Applications/.ZoltaNext-failed-2.app";
  record.release = std::string(64, 'b');
  record.device = 2049;
  record.inode = 77;
  record.installer = 4242;
  record.installerStart = 123456;
  record.rollingBack = true;
  return record;
}

// A record is acted on only when whole: a damaged one must never move an application.
TEST(ProbationRecord, RoundTripsAndRefusesWhatIsNotWhole) {
  const std::string text = sample().encode();
  auto decoded = ProbationRecord::decode(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->encode(), text);

  // If `from` is not in the text, find gives npos and replace throws, so a changed format cannot
  // leave a case undamaged unnoticed.
  auto replaced = [&text](const std::string& from, const std::string& to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  // Covers a cut-off text, an empty one, an unknown state, a non-numeric inode, a relative target
  // and an empty previous path.
  for (const std::string& damaged :
       {text.substr(0, text.size() / 2), std::string(), replaced("state=rollingBack", "state=done"),
        replaced("inode=77", "inode=x"), replaced("target=/home", "target=home"),
        replaced("previous=/home/u/Applications/.ZoltaNext-before-1.app", "previous=")}) {
    EXPECT_FALSE(ProbationRecord::decode(damaged)) << damaged;
  }
}

}  // namespace
}  // namespace zolta
