// UUCP lock files: names, contents, stale locks and locks that must be respected.
#include "platform/serial/lock_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "serial_fixture.h"

namespace korvante::platform::testing {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Ten columns and a newline, so pid 1 becomes nine spaces, "1" and the line end: 11 characters,
// which text holds with room for the terminator.
std::string lockText(long pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

// A pid that has just ended. The child leaves through _exit, so it runs no exit handlers and
// flushes no copied stdio buffers of the test program; waitpid then collects it, because a zombie
// would still count as an existing process.
pid_t deadPid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Below /dev the rest of the path is kept with each slash turned into an underscore, so pts/3
// becomes pts_3; of a path elsewhere only the last component counts.
TEST(LockFileName, FollowsTheDevicePath) {
    EXPECT_EQ(lockFileName("/dev/ttyS0"), "LCK..ttyS0");
    EXPECT_EQ(lockFileName("/dev/pts/3"), "LCK..pts_3");
    EXPECT_EQ(lockFileName("/dev/serial/by-id/usb-x"), "LCK..serial_by-id_usb-x");
    EXPECT_EQ(lockFileName("/home/me/modem"), "LCK..modem");
}

class LockFileTest : public ::testing::Test {
  protected:
    std::string lockOf(const char* device) { return dir.path() + "/" + lockFileName(device); }
    TempDir dir;
};

TEST_F(LockFileTest, TakesTheLockWithOurPidAndReleasesIt) {
    std::string path;
    ASSERT_EQ(acquireDeviceLock(dir.path(), "/dev/ttyS0", path), kSerialOk);
    EXPECT_EQ(path, lockOf("/dev/ttyS0"));
    EXPECT_EQ(readFile(path), lockText(::getpid()));
    releaseDeviceLock(path);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LockFileTest, RefusesALockOfALiveProcessAndLeavesItAlone) {
    { std::ofstream(lockOf("/dev/ttyS1")) << lockText(1); }
    // Process 1 lives as long as the system does, so its lock is never stale.
    std::string path;
    EXPECT_EQ(acquireDeviceLock(dir.path(), "/dev/ttyS1", path), kSerialBusy);
    EXPECT_EQ(path, "");
    EXPECT_EQ(readFile(lockOf("/dev/ttyS1")), lockText(1));
}

TEST_F(LockFileTest, ReplacesTheLockOfADeadProcess) {
    { std::ofstream(lockOf("/dev/ttyS1")) << lockText(deadPid()); }
    std::string path;
    ASSERT_EQ(acquireDeviceLock(dir.path(), "/dev/ttyS1", path), kSerialOk);
    EXPECT_EQ(readFile(path), lockText(::getpid()));
}

TEST_F(LockFileTest, RefusesALockItCannotRead) {
    // A lock whose owner cannot be told counts as held. Passed to kill, a number like -5 would
    // mean a process group, not a process.
    for (const char* text : {"", "garbage\n", "  -5\n"}) {
        { std::ofstream(lockOf("/dev/ttyS2")) << text; }
        std::string path;
        EXPECT_EQ(acquireDeviceLock(dir.path(), "/dev/ttyS2", path), kSerialBusy) << text;
        EXPECT_EQ(readFile(lockOf("/dev/ttyS2")), text);
    }
}

TEST_F(LockFileTest, ReleaseLeavesAnotherProcesssLock) {
    std::string path = lockOf("/dev/ttyS0");
    { std::ofstream(path) << lockText(1); }
    // The file names process 1, so release has to compare the pid inside with ours before it
    // removes anything.
    releaseDeviceLock(path);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(LockFileTest, IsSkippedWithoutAUsableDirectory) {
    // Filled beforehand to show that a skipped lock clears the path. The result is still
    // kSerialOk: a missing lock directory does not keep a port from being opened.
    std::string path = "x";
    EXPECT_EQ(acquireDeviceLock(dir.path() + "/missing", "/dev/ttyS0", path), kSerialOk);
    EXPECT_EQ(path, "");
    EXPECT_EQ(acquireDeviceLock("", "/dev/ttyS0", path), kSerialOk);
    EXPECT_EQ(path, "");
}

}  // namespace
}  // namespace korvante::platform::testing
