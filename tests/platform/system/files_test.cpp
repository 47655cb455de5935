/*
 * Exercises the file layer on real files in a temporary directory: open actions and modes, sharing
 * claims, moves, seeks, error codes, and saves that replace a file whole. Tests go through the
 * fixture's open(), which records successful handles so that TearDown can close what a stopped
 * test left open. A test that closes such a handle itself also takes it off that list. Results are
 * judged twice where data could be lost, by the returned code and by reading the directory back
 * afterwards. The disk space limit used by the last tests lives outside the fixture, so they lift
 * it themselves.
 */
#include "platform/system/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/system/child_process.h"
#include "platform/system/system_test_support.h"

namespace korvante::platform {
namespace {

using testing::TempDir;

class SystemFiles : public ::testing::Test {
  protected:
    TempDir dir;

    // Opens and remembers the handle, so a failing assertion never leaks it into later cases.
    ErrorCode open(const std::string& name, uint16_t action, uint16_t mode, FileHandle& h,
                   uint16_t* taken = nullptr, uint32_t size = 0) {
        // Only successful opens are recorded. Handles are plain descriptors here, so a number
        // closed by hand but left in the list would be closed again in TearDown, when it may
        // already belong to another file.
        ErrorCode rc = fileOpen(dir.file(name), action, mode, h, taken, size);
        if (rc == kNoError) handles.push_back(h);
        return rc;
    }
    // Runs after a fatal assertion too, which returns from the test body early. Results are
    // ignored because the verdict has been given by then.
    void TearDown() override {
        for (FileHandle h : handles) fileClose(h);
    }
    std::vector<FileHandle> handles;
};

struct ActionCase {
    uint16_t action;
    bool exists;
    ErrorCode rc;
    // Compared only in rows whose rc is kNoError; the 0 in the failing rows is just a filler.
    uint16_t taken;
    const char* contentAfter;  // nullptr: the file must not exist afterwards
};

// Crosses four open actions with a present and an absent file. Each open asks for an initial size
// of 5, which must show up only where the file was created or replaced: an opened "old data" keeps
// its 8 bytes.
TEST_F(SystemFiles, OpenActionsOnExistingAndMissingFiles) {
    const std::string five(5, '\0');  // what an initial size of 5 leaves in a new or replaced file
    const ActionCase cases[] = {
        {kOpenExisting, true, kNoError, kFileExisted, "old data"},
        {kOpenExisting, false, kErrorFileNotFound, 0, nullptr},
        {kOpenCreateNew, true, kErrorOpenFailed, 0, "old data"},
        {kOpenCreateNew, false, kNoError, kFileCreated, ""},
        {kOpenOrCreate, true, kNoError, kFileExisted, "old data"},
        {kOpenOrCreate, false, kNoError, kFileCreated, ""},
        {kOpenCreateOrReplace, true, kNoError, kFileTruncated, ""},
        {kOpenCreateOrReplace, false, kNoError, kFileCreated, ""},
    };
    int n = 0;
    for (const ActionCase& c : cases) {
        SCOPED_TRACE("action " + std::to_string(c.action) + (c.exists ? " existing" : " missing"));
        // A fresh name per row keeps the file one row leaves behind from deciding whether the next
        // row's file exists.
        std::string name = "f" + std::to_string(n++);
        if (c.exists) dir.write(name, "old data");
        FileHandle h = kNoFileHandle;
        uint16_t taken = 99;
        EXPECT_EQ(open(name, c.action, kAccessReadWrite | kShareDenyReadWrite, h, &taken, 5), c.rc);
        if (c.rc == kNoError) {
            EXPECT_EQ(taken, c.taken);
            fileClose(h);
            // open() appended this handle last, so popping the back removes exactly the one just
            // closed.
            handles.pop_back();
        } else {
            EXPECT_EQ(h, kNoFileHandle);
        }
        if (c.contentAfter == nullptr) {
            EXPECT_FALSE(dir.exists(name));
        } else {
            // The table holds C strings, which end at the first NUL and so cannot spell five of
            // them. An empty contentAfter therefore stands for the content of `five`.
            std::string expected = c.contentAfter;
            // Created and replaced files get the initial size; opened ones keep their bytes.
            if (expected.empty()) expected = five;
            EXPECT_EQ(dir.read(name), expected);
        }
    }
}

// Separates a missing directory from a missing last name component. kOpenOrCreate gets the path
// error as well, so an open that may create a file does not create the directories leading to it.
TEST_F(SystemFiles, MissingDirectoryIsPathNotFound) {
    FileHandle h;
    EXPECT_EQ(open("nodir/file", kOpenExisting, kAccessRead | kShareDenyNone, h),
              kErrorPathNotFound);
    EXPECT_EQ(open("nodir/file", kOpenOrCreate, kAccessReadWrite | kShareDenyNone, h),
              kErrorPathNotFound);
    EXPECT_EQ(open("nofile", kOpenExisting, kAccessRead | kShareDenyNone, h), kErrorFileNotFound);
}

TEST_F(SystemFiles, BadActionsAndModesAreRefused) {
    // The file exists, so a refusal below comes from the bad value and not from a missing file.
    dir.write("f", "x");
    FileHandle h;
    const uint16_t badActions[] = {0x00, 0x03, 0x13, 0x20, 0x112};
    for (uint16_t a : badActions)
        EXPECT_EQ(open("f", a, kAccessRead | kShareDenyNone, h), kErrorInvalidParameter) << a;
    // A bad access value and a bad sharing value give different codes: 0x0003 in place of the
    // access is an invalid access, 0x0050 in place of the sharing mode an invalid parameter.
    EXPECT_EQ(open("f", kOpenExisting, 0x0003 | kShareDenyNone, h), kErrorInvalidAccess);
    EXPECT_EQ(open("f", kOpenExisting, kAccessRead | 0x0050, h), kErrorInvalidParameter);
}

// Neither opening, replacing nor deleting works on a directory, and the answer is access denied. A
// name that is absent gives file not found, so callers can tell the two apart.
TEST_F(SystemFiles, DirectoriesAreNotFiles) {
    dir.makeDir("d");
    FileHandle h;
    EXPECT_EQ(open("d", kOpenExisting, kAccessRead | kShareDenyNone, h), kErrorAccessDenied);
    EXPECT_EQ(open("d", kOpenCreateOrReplace, kAccessReadWrite | kShareDenyNone, h),
              kErrorAccessDenied);
    EXPECT_EQ(fileDelete(dir.file("d")), kErrorAccessDenied);
    EXPECT_EQ(fileDelete(dir.file("missing")), kErrorFileNotFound);
}

TEST_F(SystemFiles, FifoWithoutWriterDoesNotHangTheOpen) {
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    FileHandle h;
    // Write: refused, as no one would read. Read: opens at once and reads as an empty file.
    EXPECT_EQ(open("fifo", kOpenExisting, kAccessWrite | kShareDenyNone, h), kErrorNotReady);
    ASSERT_EQ(open("fifo", kOpenExisting, kAccessRead | kShareDenyWrite, h), kNoError);
    char buf[8];
    // Starts nonzero so that the 0 checked below proves the read stored a count.
    uint32_t done = 9;
    EXPECT_EQ(fileRead(h, buf, sizeof buf, done), kNoError);
    EXPECT_EQ(done, 0u);
}

// The plain open never goes through a link and never opens anything but a regular file, whatever
// the action: the link, the FIFO, the device and what a link points to stay as they were.
TEST_F(SystemFiles, PlainOpenTouchesOnlyRegularFiles) {
    dir.write("target", "outside");
    dir.write("regular", "mine");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    // The link's target "none" is never made. An open that followed the link while creating would
    // bring it into being, which the last check of this test looks for.
    ASSERT_EQ(symlink(dir.file("none").c_str(), dir.file("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", dir.file("device").c_str()), 0);
    dir.makeDir("d");
    const uint16_t mode = kAccessReadWrite | kShareDenyReadWrite;
    struct Row {
        const char* name;
        uint16_t action;
        ErrorCode rc;
    };
    // kOpenCreateNew on a link reports kErrorOpenFailed because the name itself is taken, even
    // when the link dangles. The other actions reach the question of what the name is and answer
    // access denied. The last two rows show that regular files, old or new, still open.
    for (const Row& row :
         {Row{"link", kOpenExisting, kErrorAccessDenied},
          Row{"link", kOpenCreateOrReplace, kErrorAccessDenied},
          Row{"link", kOpenOrCreate, kErrorAccessDenied},
          Row{"link", kOpenCreateNew, kErrorOpenFailed},
          Row{"dangling", kOpenOrCreate, kErrorAccessDenied},
          Row{"dangling", kOpenCreateNew, kErrorOpenFailed},
          Row{"fifo", kOpenExisting, kErrorAccessDenied},
          Row{"fifo", kOpenCreateOrReplace, kErrorAccessDenied},
          Row{"device", kOpenOrCreate, kErrorAccessDenied},
          Row{"d", kOpenOrCreate, kErrorAccessDenied}, Row{"regular", kOpenOrCreate, kNoError},
          Row{"new", kOpenCreateNew, kNoError}}) {
        FileHandle h = kNoFileHandle;
        EXPECT_EQ(fileOpenPlain(dir.file(row.name), row.action, mode, h), row.rc) << row.name;
        // fileOpenPlain is called directly, not through the fixture's open(), so TearDown knows
        // nothing of this handle and it must be closed here.
        if (h != kNoFileHandle) {
            EXPECT_EQ(row.rc, kNoError);
            fileClose(h);
        }
    }
    EXPECT_EQ(dir.read("target"), "outside");
    EXPECT_EQ(dir.read("regular"), "mine");
    EXPECT_FALSE(dir.exists("none"));
}

// Two opens of one file: `first` must succeed, and `rc` is what `second` gets while the first is
// still open.
struct ShareCase {
    const char* what;
    uint16_t first;
    uint16_t second;
    ErrorCode rc;
};

// A claim works in both directions: an earlier holder can refuse a newcomer, and a newcomer that
// wants the file alone is refused because of an earlier reader. Both handles belong to this
// process, so the claims must hold between two opens of one program.
TEST_F(SystemFiles, SharingModesBetweenTwoHandles) {
    const ShareCase cases[] = {
        {"exclusive holder refuses a reader", kAccessReadWrite | kShareDenyReadWrite,
         kAccessRead | kShareDenyNone, kErrorSharingViolation},
        {"exclusive open refused while a reader is open", kAccessRead | kShareDenyNone,
         kAccessReadWrite | kShareDenyReadWrite, kErrorSharingViolation},
        {"two readers that deny writing", kAccessRead | kShareDenyWrite,
         kAccessRead | kShareDenyWrite, kNoError},
        {"two writers that deny nothing", kAccessReadWrite | kShareDenyNone,
         kAccessReadWrite | kShareDenyNone, kNoError},
        {"two write-only opens that deny reading", kAccessWrite | kShareDenyRead,
         kAccessWrite | kShareDenyRead, kNoError},
        {"exclusive holder refuses a write-only open", kAccessRead | kShareDenyReadWrite,
         kAccessWrite | kShareDenyNone, kErrorSharingViolation},
        {"two exclusive opens", kAccessReadWrite | kShareDenyReadWrite,
         kAccessReadWrite | kShareDenyReadWrite, kErrorSharingViolation},
    };
    int n = 0;
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "s" + std::to_string(n++);
        dir.write(name, "shared");
        FileHandle a, b;
        ASSERT_EQ(open(name, kOpenExisting, c.first, a), kNoError);
        EXPECT_EQ(open(name, kOpenExisting, c.second, b), c.rc);
        fileClose(a);
        // Forgets both handles: `a` is closed already, and `b`, if it opened, is closed by hand
        // just below.
        handles.clear();
        if (c.rc == kNoError) {
            fileClose(b);
        } else {
            // The claim goes with the handle: once it is closed the refused open succeeds.
            EXPECT_EQ(open(name, kOpenExisting, c.second, b), kNoError);
            fileClose(b);
            handles.clear();
        }
    }
}

// Another program holding the file: flock(1) takes the same kind of lock a second copy of this
// program would (-F: no fork, so killing it frees the lock).
TEST_F(SystemFiles, SharingHoldsAgainstAnotherProcess) {
    std::string flockPath;
    if (findProgram("flock", flockPath) != kNoError) GTEST_SKIP() << "flock(1) is not installed";
    dir.write("KORVANTE.DIR", "entries");
    for (const char* kind : {"-x", "-s"}) {
        SCOPED_TRACE(kind);
        SpawnOptions options;
        // The child gets the null device for all three streams, so it neither reads the test's
        // input nor mixes output into its report.
        options.in.kind = options.out.kind = options.err.kind = ChildStream::kDevNull;
        pid_t holder;
        ASSERT_EQ(
            spawnProgram(flockPath, {"flock", "-F", kind, dir.file("KORVANTE.DIR"), "sleep", "30"},
                         options, holder),
            kNoError);
        FileHandle h;
        // Exclusive opens are refused as soon as the other process has its lock.
        EXPECT_TRUE(testing::waitUntil([&] {
            // The child needs a moment to take its lock, so the open is retried until it is
            // refused.
            ErrorCode rc =
                open("KORVANTE.DIR", kOpenExisting, kAccessReadWrite | kShareDenyReadWrite, h);
            // The child has no lock yet. The handle is released at once, as an exclusive claim
            // kept here would make flock wait for us.
            if (rc == kNoError) {
                fileClose(h);
                handles.pop_back();
            }
            return rc == kErrorSharingViolation;
        }));
        ErrorCode shared = open("KORVANTE.DIR", kOpenExisting, kAccessRead | kShareDenyWrite, h);
        // Under -x even a reader is refused, while under -s a reader that denies writing shares
        // the file. That successful handle stays open until TearDown, so -s has to be the last
        // round: a later -x would meet our own claim.
        EXPECT_EQ(shared, std::string(kind) == "-x" ? kErrorSharingViolation : kNoError);
        kill(holder, SIGKILL);
        int status;
        // Reaping the child before the next round makes sure the old holder is gone, so a refusal
        // there is due to the new one.
        waitForChild(holder, status, std::chrono::seconds(10));
    }
}

// The sharing check has to come before anything is cut or resized. Opening with O_TRUNC and
// checking afterwards would return the same error with the entries already lost; the requested
// size of 12489 must not be applied either.
TEST_F(SystemFiles, ReplaceRefusedBySharingLeavesTheDataAlone) {
    dir.write("KORVANTE.DIR", "precious entries");
    FileHandle holder, other;
    ASSERT_EQ(open("KORVANTE.DIR", kOpenExisting, kAccessReadWrite | kShareDenyReadWrite, holder),
              kNoError);
    EXPECT_EQ(open("KORVANTE.DIR", kOpenCreateOrReplace, kAccessReadWrite | kShareDenyReadWrite,
                   other, nullptr, 12489),
              kErrorSharingViolation);
    EXPECT_EQ(dir.read("KORVANTE.DIR"), "precious entries");
}

// POSIX rename() silently replaces an existing target, so fileMove has to refuse that case itself,
// leaving both files as they were.
TEST_F(SystemFiles, RenameNeverReplaces) {
    dir.write("old", "OLD");
    dir.write("target", "TARGET");
    EXPECT_EQ(fileMove(dir.file("old"), dir.file("target")), kErrorAccessDenied);
    EXPECT_EQ(dir.read("old"), "OLD");
    EXPECT_EQ(dir.read("target"), "TARGET");

    EXPECT_EQ(fileMove(dir.file("old"), dir.file("new")), kNoError);
    EXPECT_FALSE(dir.exists("old"));
    EXPECT_EQ(dir.read("new"), "OLD");

    // "old" was moved away above, so the source is missing. In the next call the source exists and
    // the target's directory does not, which is a path error instead.
    EXPECT_EQ(fileMove(dir.file("old"), dir.file("again")), kErrorFileNotFound);
    EXPECT_EQ(fileMove(dir.file("new"), dir.file("nodir/again")), kErrorPathNotFound);
    // The delete-then-move that replaces on purpose.
    ASSERT_EQ(fileDelete(dir.file("target")), kNoError);
    EXPECT_EQ(fileMove(dir.file("new"), dir.file("target")), kNoError);
    EXPECT_EQ(dir.read("target"), "OLD");
}

TEST_F(SystemFiles, SeekFromEndAndShortReads) {
    FileHandle h;
    ASSERT_EQ(open("data", kOpenCreateNew, kAccessReadWrite | kShareDenyNone, h), kNoError);
    uint32_t done = 0;
    ASSERT_EQ(fileWrite(h, "0123456789", 10, done), kNoError);
    EXPECT_EQ(done, 10u);
    uint64_t size = 0, pos = 0;
    EXPECT_EQ(fileSize(h, size), kNoError);
    EXPECT_EQ(size, 10u);

    // With 10 bytes in the file, 4 back from the end is position 6, leaving "6789" to read.
    EXPECT_EQ(fileSeek(h, -4, kSeekFromEnd, pos), kNoError);
    EXPECT_EQ(pos, 6u);
    char buf[100] = {};
    // Asking for 100 bytes with 4 left is a short read, not an error. The next read is at the end
    // and succeeds with a count of 0, which is how callers recognise the end of the file.
    EXPECT_EQ(fileRead(h, buf, sizeof buf, done), kNoError);
    EXPECT_EQ(std::string(buf, done), "6789");
    EXPECT_EQ(fileRead(h, buf, sizeof buf, done), kNoError);
    EXPECT_EQ(done, 0u);

    EXPECT_EQ(fileSeek(h, 2, kSeekFromStart, pos), kNoError);
    EXPECT_EQ(fileSeek(h, 3, kSeekFromCurrent, pos), kNoError);
    EXPECT_EQ(pos, 5u);
    // 10 - 11 would be position -1, so the seek is refused.
    EXPECT_EQ(fileSeek(h, -11, kSeekFromEnd, pos), kErrorNegativeSeek);
    EXPECT_EQ(fileSeek(h, 0, 3, pos), kErrorInvalidFunction);
}

TEST_F(SystemFiles, HandleErrors) {
    dir.write("w", "abc");
    FileHandle h;
    ASSERT_EQ(open("w", kOpenExisting, kAccessWrite | kShareDenyNone, h), kNoError);
    char buf[4];
    uint32_t done = 7;
    EXPECT_EQ(fileRead(h, buf, sizeof buf, done), kErrorAccessDenied);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(fileClose(h), kNoError);
    handles.clear();
    // Nothing is opened between the two closes, so the number cannot have been reused and the
    // second close must find it invalid.
    EXPECT_EQ(fileClose(h), kErrorInvalidHandle);
    EXPECT_EQ(fileRead(h, buf, sizeof buf, done), kErrorInvalidHandle);
    EXPECT_EQ(fileWrite(h, "x", 1, done), kErrorInvalidHandle);
}

// By default, writing to a pipe with no reader raises SIGPIPE and ends the process. Getting as far
// as the checks shows that the write turned this into an error code.
TEST_F(SystemFiles, WriteToAPipeWithoutReaderIsAnErrorNotASignal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    uint32_t done = 9;
    // The raw pipe descriptor is passed as a file handle, which works because the two are the same
    // number.
    EXPECT_EQ(fileWrite(fds[1], "lost", 4, done), kErrorBrokenPipe);
    EXPECT_EQ(done, 0u);
    close(fds[1]);
}

// Reads the flags back from the kernel with fcntl. Without kOpenNoInherit a handle stays open
// across exec, so passing it to child programs is the default and close-on-exec has to be asked
// for.
TEST_F(SystemFiles, ModeBitsReachTheDescriptor) {
    FileHandle plain, special;
    ASSERT_EQ(open("a", kOpenCreateNew, kAccessReadWrite | kShareDenyNone, plain), kNoError);
    ASSERT_EQ(open("b", kOpenCreateNew,
                   kAccessReadWrite | kShareDenyNone | kOpenNoInherit | kOpenWriteThrough, special),
              kNoError);
    EXPECT_EQ(fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(special, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(plain, F_GETFL) & O_DSYNC, 0);
    // On Linux O_SYNC contains the O_DSYNC bit, so masking accepts either kind of write-through.
    EXPECT_EQ(fcntl(special, F_GETFL) & O_DSYNC, O_DSYNC);
}

// --- saves that never leave a damaged file ---

// Names in the directory other than the ones given: a save must leave no temporary file behind.
std::vector<std::string> strayNames(const TempDir& dir, const std::vector<std::string>& known) {
    std::vector<std::string> stray;
    FindState search;
    FindEntry e;
    for (ErrorCode rc = findFirst(dir.file("*"), kAttrHidden, search, e); rc == kNoError;
         rc = findNext(search, e)) {
        if (std::find(known.begin(), known.end(), e.name) == known.end()) stray.push_back(e.name);
    }
    findClose(search);
    return stray;
}

TEST_F(SystemFiles, SaveReplacingPutsTheNewFileInPlaceThroughALinkKeepingModeAndBackup) {
    dir.write("DATA", "old contents");
    ASSERT_EQ(chmod(dir.file("DATA").c_str(), 0640), 0);
    // The target is relative and resolves against the link's own directory, so it means the DATA
    // next to it.
    ASSERT_EQ(symlink("DATA", dir.file("LINK").c_str()), 0);
    ASSERT_EQ(fileSaveReplacing(dir.file("LINK"), "new", 3, dir.file("DATA.BAK")), kNoError);
    EXPECT_EQ(dir.read("DATA"), "new");
    EXPECT_EQ(dir.read("DATA.BAK"), "old contents");
    struct stat st {};
    // lstat looks at the link itself, to show that the save did not put a regular file in its
    // place; the stat below follows it to DATA. The new DATA must carry the 0640 set above, not a
    // default mode.
    ASSERT_EQ(lstat(dir.file("LINK").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(dir.file("DATA").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(strayNames(dir, {"DATA", "LINK", "DATA.BAK"}).empty());

    // A new name, and a backup whose name is the file's own: nothing lost either way.
    ASSERT_EQ(fileSaveReplacing(dir.file("X.BAK"), "first", 5, dir.file("X.BAK")), kNoError);
    // Now the file exists and its backup has the same name. The new contents must win: putting the
    // old ones under the backup name last would undo the save.
    ASSERT_EQ(fileSaveReplacing(dir.file("X.BAK"), "second", 6, dir.file("X.BAK")), kNoError);
    EXPECT_EQ(dir.read("X.BAK"), "second");
    // A directory part that is not there.
    EXPECT_EQ(fileSaveReplacing(dir.file("NONE/F"), "x", 1), kErrorPathNotFound);
}

// A failed save must leave both the file and its earlier backup untouched, so the backup may not
// be replaced before the new data is fully written.
TEST_F(SystemFiles, SaveReplacingOnAFullDiskLeavesTheOldFileAndBackupWhole) {
    // Larger than both limits below, so neither round can finish: with 1000 bytes of space, 4000
    // remain unwritten.
    const std::string big(5000, 'n');
    // Nothing at all fits, or the disk fills part way.
    for (const int64_t space : {int64_t{0}, int64_t{1000}}) {
        SCOPED_TRACE(space);
        dir.write("DATA", "old contents");
        dir.write("DATA.BAK", "old backup");
        setDiskSpaceForTests(space);
        // Starts false and must come back true even though the save fails, also when there was no
        // space at all.
        bool created = false;
        EXPECT_EQ(fileSaveReplacing(dir.file("DATA"), big.data(), big.size(), dir.file("DATA.BAK"),
                                    &created),
                  kErrorDiskFull);
        // -1 lifts the limit. TearDown does not do this, so a limit left set would carry over into
        // later writes and tests.
        setDiskSpaceForTests(-1);
        EXPECT_TRUE(created);
        EXPECT_EQ(dir.read("DATA"), "old contents");
        EXPECT_EQ(dir.read("DATA.BAK"), "old backup");
        EXPECT_TRUE(strayNames(dir, {"DATA", "DATA.BAK"}).empty());
    }
    // The limit reaches plain writes too: short, then refused.
    FileHandle h = kNoFileHandle;
    ASSERT_EQ(open("W", kOpenCreateOrReplace, kAccessWrite, h), kNoError);
    setDiskSpaceForTests(3);
    uint32_t written = 0;
    // 3 of the 6 bytes fit, and a partly successful write returns kNoError. Callers must compare
    // the count as well as the code; only the next write, with no space left, reports the full
    // disk.
    EXPECT_EQ(fileWrite(h, "abcdef", 6, written), kNoError);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(fileWrite(h, "gh", 2, written), kErrorDiskFull);
    setDiskSpaceForTests(-1);
    EXPECT_EQ(dir.read("W"), "abc");
}
}  // namespace
}  // namespace korvante::platform
