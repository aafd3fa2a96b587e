// The hand-off library's calls, made as a client makes them, with a stand-in installer that only waits.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include "support/Descriptors.h"
#include "support/TestSupport.h"
#include "zolta-handoff.h"

namespace zolta::test {
namespace {

class HandoffLibraryCallTest : public testing::Test {
 protected:
  HandoffLibraryCallTest() : handle_(zolta_handoff_new()) {
    EXPECT_EQ(zolta_handoff_create_permit(handle_, dir_.path().c_str()), ZOLTA_HANDOFF_OK);
  }
  ~HandoffLibraryCallTest() override {
    if (pid_t installer = zolta_handoff_installer_pid(handle_); installer > 0) {
      ::kill(installer, SIGKILL);
      ::waitpid(installer, nullptr, 0);
    }
    zolta_handoff_remove_folder(handle_);
    zolta_handoff_free(handle_);
  }

  TempDir dir_;
  zolta_handoff* handle_;
};

// Whatever the client holds open, at any number, stays with the client: the installer outlives it.
TEST_F(HandoffLibraryCallTest, TheInstallerInheritsNoDescriptorOfTheClient) {
  std::string installer = dir_ / "installer";
  writeFile(installer, "#!/bin/sh\nexec sleep 60\n", 0755);
  InheritableDescriptor low(40);
  InheritableDescriptor high(1500);
  ASSERT_EQ(
      zolta_handoff_start_installer(handle_, installer.c_str(), (dir_ / "ZoltaNext.app").c_str(), ::getpid()),
      ZOLTA_HANDOFF_OK)
      << zolta_handoff_error(handle_);
  pid_t pid = zolta_handoff_installer_pid(handle_);
  ASSERT_GT(pid, 0);
  // posix_spawn returns once the program runs, so the descriptors it was given are settled by now.
  for (const InheritableDescriptor* fd : {&low, &high}) {
    if (!fd->open()) continue;  // the hard limit allows no such number here
    EXPECT_TRUE(holdsDescriptor(::getpid(), fd->number()));
    EXPECT_FALSE(holdsDescriptor(pid, fd->number())) << "descriptor " << fd->number();
  }
  EXPECT_TRUE(holdsDescriptor(pid, STDERR_FILENO));
}

// A time-out beyond the clock's range means "as long as it takes", never "already over".
TEST_F(HandoffLibraryCallTest, AnEndlessTimeOutWaitsForTheAnswer) {
  for (long timeout : {LONG_MAX, LONG_MAX / 1000}) {
    std::string ready = zolta_handoff_ready_file(handle_);
    ::unlink(ready.c_str());
    std::thread answer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      writeFile(ready, zolta_handoff_token(handle_), 0600);
    });
    EXPECT_EQ(zolta_handoff_wait_ready(handle_, timeout), ZOLTA_HANDOFF_OK)
        << timeout << ": " << zolta_handoff_error(handle_);
    answer.join();
  }
}

// A new handle with its permit in `folder`, whose stand-in installer runs the shell `script`.
zolta_handoff* startStandIn(const TempDir& folder, const std::string& script) {
  zolta_handoff* handle = zolta_handoff_new();
  EXPECT_EQ(zolta_handoff_create_permit(handle, folder.path().c_str()), ZOLTA_HANDOFF_OK);
  std::string installer = folder / "installer";
  writeFile(installer, "#!/bin/sh\n" + script + "\n", 0755);
  EXPECT_EQ(zolta_handoff_start_installer(handle, installer.c_str(), (folder / "ZoltaNext.app").c_str(),
                                          ::getpid()),
            ZOLTA_HANDOFF_OK)
      << zolta_handoff_error(handle);
  return handle;
}

// An installer that ends without answering (no display, a refused command line) ends the wait at once, with
// its exit status kept: the client learns why instead of waiting out its whole time-out. The time-out is far
// longer than any of these runs, so only the early return passes.
TEST(HandoffLibraryInstallerEnd, EndsTheWaitWithTheInstallersStatus) {
  struct Case {
    const char* name;
    const char* script;
    zolta_handoff_status status;
    int installerStatus;
  };
  const Case cases[] = {
      {"no display", "exit 1", ZOLTA_HANDOFF_INSTALLER_EXITED, 1},
      {"refused command line", "exit 2", ZOLTA_HANDOFF_INSTALLER_EXITED, 2},
      {"killed", "kill -9 $$", ZOLTA_HANDOFF_INSTALLER_EXITED, 128 + SIGKILL},
      {"answered, then ended", "printf %s \"$8\" > \"$6.ready\"; exit 0", ZOLTA_HANDOFF_OK, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    zolta_handoff* handle = startStandIn(folder, c.script);
    EXPECT_EQ(zolta_handoff_wait_ready(handle, 60000), c.status) << zolta_handoff_error(handle);
    EXPECT_EQ(zolta_handoff_installer_status(handle), c.installerStatus);
    if (c.status == ZOLTA_HANDOFF_INSTALLER_EXITED) {
      EXPECT_NE(std::string(zolta_handoff_error(handle)).find(std::to_string(c.installerStatus % 128)),
                std::string::npos)
          << zolta_handoff_error(handle);
      // Asked again, the answer is the same, at once.
      EXPECT_EQ(zolta_handoff_wait_ready(handle, 60000), c.status);
      EXPECT_EQ(zolta_handoff_installer_status(handle), c.installerStatus);
    } else {
      ::waitpid(zolta_handoff_installer_pid(handle), nullptr, 0);
    }
    zolta_handoff_remove_folder(handle);
    zolta_handoff_free(handle);
  }
}

// A client that collects its children itself leaves no status to the library: the installer has ended all
// the same.
TEST(HandoffLibraryInstallerEnd, AnInstallerCollectedByTheClientStillEndsTheWait) {
  TempDir folder;
  zolta_handoff* handle = startStandIn(folder, "exit 1");
  pid_t pid = zolta_handoff_installer_pid(handle);
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(zolta_handoff_wait_ready(handle, 60000), ZOLTA_HANDOFF_INSTALLER_EXITED);
  EXPECT_EQ(zolta_handoff_installer_status(handle), -1);
  zolta_handoff_remove_folder(handle);
  zolta_handoff_free(handle);
}

}  // namespace
}  // namespace zolta::test
