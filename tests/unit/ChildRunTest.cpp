// The test harness that runs a body in a forked child: a child that ends without answering normally (a
// crash, a kill, an exit of its own) must never read as a passing, empty answer.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace zolta::test {
namespace {

TEST(RunInChild, PassesTheAnswerOfAChildThatReturns) {
  EXPECT_EQ(runInChild([] { return std::string("answer"); }), "answer");
  EXPECT_EQ(runInChild([] { return std::string(); }), "");
}

TEST(RunInChild, AChildThatDiesBeforeAnsweringIsNeverAnEmptyAnswer) {
  struct Case {
    const char* name;
    std::function<std::string()> body;
    const char* seen;
  };
  const Case cases[] = {
      {"killed",
       [] {
         ::raise(SIGKILL);
         return std::string();
       },
       "[child killed by signal 9]"},
      {"aborted",
       [] {
         ::raise(SIGABRT);
         return std::string();
       },
       "[child killed by signal 6]"},
      {"exited",
       [] {
         ::_exit(3);
         return std::string();
       },
       "[child ended with status 768]"},
  };
  for (const auto& c : cases) EXPECT_EQ(runInChild(c.body), c.seen) << c.name;
}

}  // namespace
}  // namespace zolta::test
