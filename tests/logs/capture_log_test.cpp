// The capture log: Alt-L's file-name box and its answers for a file that exists, the 512-byte
// buffer, Alt-T, typed text in half duplex, and the close at exit while text still arrives.
#include "logs/capture_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "logs_fixture.h"
#include "platform/console/console.h"
#include "platform/system/files.h"
#include "setup/extra_settings.h"
#include "support/concat.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;

// Drives the capture through its two commands and its byte entry points, then compares the
// resulting file with the exact bytes expected. The commands run aside, because they wait for keys
// or show a passing message, while the test types keys and polls the screen. Text to capture comes
// either from direct calls on the test's own thread or from a running receive thread fed by the
// host side. Received bytes collect in a buffer before they reach the file, so a test that wants
// the whole text closes the capture first. The capture's state is global, and the fixture resets
// it before and after each test.
constexpr std::string_view kQuestion = "File exists. [A]ppend, [R]etype, [O]verwrite, ESC? ";

class CaptureTest : public LogsTest {
  protected:
    // Alt-L run aside, with nothing typed yet.
    std::future<void> startToggle() { return runAside(ToggleCapture); }

    // Alt-L with `keys` typed ahead, to its end.
    void toggle(std::string_view keys) {
        // The keys are queued before the command starts, so this suits tests that need not look at
        // the box between keys.
        rig.typeKeys(keys);
        auto screen = startToggle();
        // Declared after the future, so it is destroyed before it when a failed ASSERT returns
        // early.
        AnswerIfStuck answer{rig, screen, "\x1b\x1b\x1b"};
        // A failed ASSERT here leaves only this helper, not the test that called it, which is why
        // callers check captureOpen again before they rely on it.
        ASSERT_TRUE(ended(screen));
    }

    static void capture(std::string_view text) {
        // The cast goes through uint8_t because plain char may be signed, and a byte above 0x7F
        // would otherwise be negative. No receive thread is involved, so the bytes have been
        // handed over when the loop ends.
        for (char c : text) CaptureByte(static_cast<uint8_t>(c));
    }

    std::string fileHere(const std::string& name) {
        // The error_code overload keeps a failed lookup from throwing. A missing file gives a
        // marker text rather than an empty string, so a test that expects "" also proves that the
        // file was created.
        std::error_code ec;
        if (!fs::exists(rig.currentDir() / name, ec)) return "<missing>";
        return Rig::readFile(rig.currentDir() / name);
    }

    // The 63 cells of row r from column c are blank.
    bool blankFrom(int r, int c) { return cellsText(r, c, 63) == std::string(63, ' '); }
};

TEST_F(CaptureTest, BoxAsksForTheNameAndTheScreenComesBack) {
    // A filled screen makes the comparison at the end meaningful: a cell the box covered and did
    // not put back would differ.
    fillScreen();
    const auto before = screenCells();
    auto screen = startToggle();
    AnswerIfStuck answer{rig, screen, "\x1b"};
    ASSERT_TRUE(rig.waitForScreen("Log File Capture"));
    ASSERT_TRUE(rig.waitForScreen("Filename:"));
    // These two corners fix the frame in double lines from row 10, column 2 to row 14, column 77.
    // The 16-character title is centred in those 76 columns: 2 + (76 - 16) / 2 = 32.
    EXPECT_EQ(cellsText(10, 2, 3), "\xC9\xCD\xCD");
    EXPECT_EQ(cellsText(14, 75, 3), "\xCD\xCD\xBC");
    EXPECT_EQ(cellsText(12, 4, 9), "Filename:");
    EXPECT_EQ(rig.cellAttr(12, 4), kNormal);
    EXPECT_EQ(cellsText(11, 32, 16), "Log File Capture");
    EXPECT_EQ(rig.cellAttr(11, 32), kHighlight);
    // ToggleCapture has to raise the pause itself, since startToggle calls it with no pause around
    // it, and it has to drop it again when the box closes.
    EXPECT_TRUE(pauseFlag.isSet()) << "the receive thread stands still while the box is up";
    rig.typeKeys("\x1b");
    ASSERT_TRUE(ended(screen));
    EXPECT_EQ(screenCells(), before);
    EXPECT_EQ(loadSharedByte(captureOpen), 0);
    EXPECT_FALSE(pauseFlag.isSet());
}

TEST_F(CaptureTest, AnEmptyNameOpensNothing) {
    toggle("\r");
    EXPECT_EQ(loadSharedByte(captureOpen), 0);
    // The flag alone would not show a file that was created and then abandoned, so the directory
    // is checked too.
    EXPECT_TRUE(fs::is_empty(rig.currentDir()));
}

TEST_F(CaptureTest, FiveHundredTwelveCharactersGoToTheFileAtTheLastAndTheNextWaits) {
    toggle("CAP.TXT\r");
    ASSERT_EQ(loadSharedByte(captureOpen), 1);
    EXPECT_EQ(fileHere("CAP.TXT"), "") << "a new file, empty";
    std::string text;
    // One character more than the buffer holds. The alphabet repeats every 26, so index 511 is 'R'
    // and index 512 is 'S', and a lost or doubled byte at the boundary shows up in the comparison.
    for (int i = 0; i < 513; ++i) text += static_cast<char>('A' + i % 26);

    capture(text.substr(0, 511));
    EXPECT_EQ(fileHere("CAP.TXT"), "");
    // The 512th byte itself triggers the write; it does not wait for the next one to find the
    // buffer full.
    capture(text.substr(511, 1));
    EXPECT_EQ(fileHere("CAP.TXT"), text.substr(0, 512));
    capture(text.substr(512));
    EXPECT_EQ(fileHere("CAP.TXT"), text.substr(0, 512)) << "the 513th waits in the buffer";

    // With a capture open the same command closes it without asking for a name, so no keys are
    // typed. The message has to be watched for while the command runs, as it may be gone by the
    // time it ends.
    auto screen = startToggle();
    EXPECT_TRUE(seenWhileRunning(screen, "Log file closed"));
    ASSERT_TRUE(ended(screen));
    EXPECT_EQ(fileHere("CAP.TXT"), text) << "closing writes what was buffered";
    EXPECT_EQ(loadSharedByte(captureOpen), 0);
    // Bytes that arrive after the close are dropped, neither written nor kept for a later capture.
    capture("after");
    EXPECT_EQ(fileHere("CAP.TXT"), text);
}

// A file of the name exists: the question, the key, and what is in the file afterwards.
struct ExistingCase {
    const char* name;
    // Sent only after the question has been seen, so that its text, colour and cursor can be
    // checked first.
    std::string key;
    // When this is false the captured "new" has nowhere to go, and the content must be the old
    // file unchanged.
    bool opened;
    std::string content;  // after "new" was captured and the capture closed
};

class ExistingFileTest : public CaptureTest, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingFileTest, TheAnswerDecides) {
    const ExistingCase& c = GetParam();
    Rig::writeFile(rig.currentDir() / "OLD.TXT", "old\r\n");
    // An arbitrary position away from the box, which the command must restore whichever way it
    // ends.
    platform::consoleSetCursorPos(3, 7);
    auto screen = startToggle();
    AnswerIfStuck answer{rig, screen, "\x1b\x1b"};
    rig.typeKeys("OLD.TXT\r");
    ASSERT_TRUE(rig.waitForScreen(kQuestion));
    EXPECT_EQ(cellsText(13, 10, kQuestion.size()), kQuestion);
    EXPECT_EQ(rig.cellAttr(13, 10), kHighlight);
    // The text can be on the screen a moment before the cursor has moved, so the position is
    // polled. The question starts at column 10 and is 51 characters long with its trailing blank,
    // which gives column 61.
    ASSERT_TRUE(waitUntil([&] {
        int row = 0, col = 0;
        rig.cursor(row, col);
        return row == 13 && col == 61;
    })) << "the cursor waits after the question";
    rig.typeKeys(c.key);
    ASSERT_TRUE(ended(screen));
    int row = 0, col = 0;
    rig.cursor(row, col);
    EXPECT_EQ(row, 3);
    EXPECT_EQ(col, 7);
    EXPECT_EQ(loadSharedByte(captureOpen), c.opened ? 1 : 0);
    // Done in the refused cases as well: a key that opens nothing must leave a state in which
    // captured bytes and a second close do no harm to the old file.
    capture("new");
    captureFlushClose();
    EXPECT_EQ(fileHere("OLD.TXT"), c.content);
}

INSTANTIATE_TEST_SUITE_P(Answers, ExistingFileTest,
                         ::testing::Values(ExistingCase{"Append", "A", true, "old\r\nnew"},
                                           ExistingCase{"AppendLower", "a", true, "old\r\nnew"},
                                           ExistingCase{"Overwrite", "O", true, "new"},
                                           ExistingCase{"OverwriteLower", "o", true, "new"},
                                           ExistingCase{"Esc", "\x1b", false, "old\r\n"},
                                           ExistingCase{"OtherKey", "x", false, "old\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, RetypeClearsTheQuestionAndAsksForAnotherName) {
    Rig::writeFile(rig.currentDir() / "OLD.TXT", "old");
    auto screen = startToggle();
    AnswerIfStuck answer{rig, screen, "\x1b\x1b"};
    rig.typeKeys("OLD.TXT\r");
    ASSERT_TRUE(rig.waitForScreen(kQuestion));
    rig.typeKeys("r");
    // Both rows are cleared by the command while the test looks on, so they are polled together:
    // the question's row from column 10 and the name field from column 13.
    ASSERT_TRUE(waitUntil([&] { return blankFrom(13, 10) && blankFrom(12, 13); }))
        << rig.screenText();
    // Blank cells could still carry the question's highlight, so the colour is checked as well as
    // the text.
    EXPECT_EQ(rig.cellAttr(13, 10), kNormal);
    rig.typeKeys("NEW.TXT\r");
    ASSERT_TRUE(ended(screen));
    ASSERT_EQ(loadSharedByte(captureOpen), 1);
    capture("text");
    captureFlushClose();
    EXPECT_EQ(fileHere("NEW.TXT"), "text");
    // The name given first must not have been opened for writing on the way to the second one.
    EXPECT_EQ(fileHere("OLD.TXT"), "old");
}

// A name that cannot be opened (in a directory that does not exist; an existing directory,
// appended to or overwritten): the message, the name field cleared, and the prompt again.
struct UnableCase {
    const char* name;
    // The name with its Enter and, for the directory, the answer too: SUB exists, so the question
    // comes up before the attempt to open it can fail.
    std::string keys;
};

class UnableTest : public CaptureTest, public ::testing::WithParamInterface<UnableCase> {};

TEST_P(UnableTest, TellsAndAsksAgain) {
    fs::create_directory(rig.currentDir() / "SUB");
    auto screen = startToggle();
    AnswerIfStuck answer{rig, screen, "\x1b\x1b"};
    rig.typeKeys(GetParam().keys);
    ASSERT_TRUE(rig.waitForScreen("Unable to access file"));
    EXPECT_EQ(cellsText(13, 10, 21), "Unable to access file");
    EXPECT_EQ(rig.cellAttr(13, 10), kHighlight);
    // The message fills columns 10 to 30 while the question reached column 60, so a message merely
    // drawn over it would leave 30 of its cells standing.
    EXPECT_EQ(cellsText(13, 31, 40), std::string(40, ' ')) << "no rest of the question";
    ASSERT_TRUE(waitUntil([&] { return blankFrom(12, 13); }));
    // A good name on the same run of the command shows that the failure led back to a working
    // prompt and left nothing half open.
    rig.typeKeys("GOOD.TXT\r");
    ASSERT_TRUE(ended(screen));
    EXPECT_EQ(loadSharedByte(captureOpen), 1);
    capture("ok");
    captureFlushClose();
    EXPECT_EQ(fileHere("GOOD.TXT"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Names, UnableTest,
                         ::testing::Values(UnableCase{"MissingDirectory", "NODIR/X.TXT\r"},
                                           UnableCase{"DirectoryAppended", "SUB\rA"},
                                           UnableCase{"DirectoryOverwritten", "SUB\rO"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, AltTPausesAndResumesAndTellsSo) {
    toggle("CAP.TXT\r");
    ASSERT_EQ(loadSharedByte(captureOpen), 1);
    // Four bytes stay in the buffer during the pause. They must survive it, since the file is
    // expected to begin with them.
    capture("one ");

    auto screen = runAside(PauseCapture);
    EXPECT_TRUE(seenWhileRunning(screen, "Log file paused"));
    ASSERT_TRUE(ended(screen));
    EXPECT_EQ(loadSharedByte(capturePaused), 1);
    EXPECT_EQ(loadSharedByte(captureOpen), 1) << "paused is still open";
    // A pause has to stop both ways in, received bytes and typed ones, and what comes during it is
    // dropped rather than held back for the resume.
    capture("lost ");
    CaptureTypedByte('T');

    screen = runAside(PauseCapture);
    EXPECT_TRUE(seenWhileRunning(screen, "Log file opened"));
    ASSERT_TRUE(ended(screen));
    EXPECT_EQ(loadSharedByte(capturePaused), 0);
    capture("two");
    captureFlushClose();
    EXPECT_EQ(fileHere("CAP.TXT"), "one two");
}

TEST_F(CaptureTest, AltTWithNoCaptureShowsNothing) {
    // On a filled screen even a box made of blanks would change some cells.
    fillScreen();
    EXPECT_FALSE(screenChangesDuring(PauseCapture));
    EXPECT_EQ(loadSharedByte(capturePaused), 0);
    EXPECT_EQ(loadSharedByte(captureOpen), 0);
}

TEST_F(CaptureTest, ATypedCharacterInHalfDuplexGoesAheadOfBufferedText) {
    toggle("CAP.TXT\r");
    ASSERT_EQ(loadSharedByte(captureOpen), 1);
    setupRecord.halfDuplex = 1;
    startReceiveThread();
    // Settling first guarantees that "abc" is already in the buffer when the typing starts;
    // otherwise the order in the file would depend on timing.
    hostSendsAndSettles("abc");
    // Without timestamps a typed byte is written straight to the file while received ones wait in
    // the buffer. So "X\r" lands first, and "abc" and "def" follow together at the close.
    sendTypedChar('X');
    sendTypedChar('\r');
    hostSendsAndSettles("def");
    // Capturing the typed characters must not take them off the line: the host still gets each of
    // them once.
    EXPECT_EQ(rig.takeLine(), "X\r");
    ASSERT_TRUE(stopReceiveThreadForTests());
    captureFlushClose();
    EXPECT_EQ(fileHere("CAP.TXT"), "X\rabcdef");
}

// Timestamps: each line of the file begins with the time its first byte came, through the
// receive thread's byte rules (what it captures, the LF it adds after CR, the sequences it keeps
// out) and across reads that cut lines anywhere.
struct StampCase {
    const char* name;
    std::vector<std::string> reads;  // each sent and handled alone, at 1 s, 2 s, ... past 23:45
    std::string file;                // T1, T2... stand for the stamps of those times
    bool lfAfterCr = false;
    bool vt100 = false;
};

class CaptureStamps : public CaptureTest, public ::testing::WithParamInterface<StampCase> {};

// Turns the short marks of a case into real stamps, for example T2 into "[23:45:02.102] ". The
// seconds are written as "0" and one digit, so a case can have nine reads at most.
std::string stampsIn(std::string text) {
    for (int i = 1; i <= 9; ++i) {
        const std::string mark = "T" + std::to_string(i);
        const std::string stamp =
            concat("[23:45:0", std::to_string(i), ".", std::to_string(100 + i), "] ");
        // Searching again from the start ends because a stamp contains no 'T'. In "T150%" the mark
        // is T1 and "50%" is text, as marks have a single digit.
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), stamp);
    }
    return text;
}

TEST_P(CaptureStamps, EachLineBeginsWithTheTimeItBegan) {
    const StampCase& c = GetParam();
    setupRecord.lfAfterCr = c.lfAfterCr ? 1 : 0;
    setupRecord.emulation = c.vt100 ? 1 : 0;
    setCaptureTimestamps(true);
    // Atomic because this thread sets the time while the receive thread reads it through the
    // clock.
    std::atomic<uint32_t> now{0};
    setCaptureClockForTests([&] { return now.load(); });
    toggle("CAP.TXT\r");
    ASSERT_EQ(loadSharedByte(captureOpen), 1);
    startReceiveThread();
    uint32_t second = 0;
    for (const std::string& read : c.reads) {
        ++second;
        // Milliseconds since midnight: for the second read (85500 + 2) * 1000 + 102 = 85502102,
        // which is 23:45:02.102. It is set before the send, and the send waits until the read is
        // handled, so all bytes of one read see the same time.
        now = ((23 * 60 + 45) * 60 + second) * 1000 + 100 + second;
        hostSendsAndSettles(read);
    }
    ASSERT_TRUE(stopReceiveThreadForTests());
    captureFlushClose();
    EXPECT_EQ(fileHere("CAP.TXT"), stampsIn(c.file));
}

// In the first case read 2 finishes the line begun at T1 and begins one at T2, read 3 only
// finishes that one, and read 4 begins another. So T3 never appears: a read that begins no line
// leaves no stamp.
INSTANTIATE_TEST_SUITE_P(
    Lines, CaptureStamps,
    ::testing::Values(StampCase{"LinesCutAcrossReads",
                                {"boot: ", "ok\r\nnext", " line\r\n", "x"},
                                "T1boot: ok\r\nT2next line\r\nT4x"},
                      StampCase{"ACrAloneStaysOnItsLine", {"50%\r100%\r\n"}, "T150%\r100%\r\n"},
                      StampCase{"EmptyLinesAreLinesToo", {"\n\n", "a"}, "T1\nT1\nT2a"},
                      StampCase{"TheLfAddedAfterCrEndsTheLine",
                                {"one\rtwo\r", "three"},
                                "T1one\r\nT1two\r\nT2three",
                                true},
                      StampCase{"SequencesAreNotCapturedAndBeginNoLine",
                                {"\x1b[1mbold\x1b[0m\r\n", "\x1b[2J"},
                                "T1bold\r\n"},
                      StampCase{
                          "Vt100LineFeeds", {"a\r\nb", "\r\n"}, "T1a\r\nT1b\r\n", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, WithoutTimestampsTheFileHoldsTheBytesAlone) {
    // A clock is set although stamps are not turned on, to show that the setting alone decides.
    setCaptureClockForTests([] { return 1000u; });
    toggle("CAP.TXT\r");
    startReceiveThread();
    hostSendsAndSettles("one\r\ntwo\r\n");
    ASSERT_TRUE(stopReceiveThreadForTests());
    captureFlushClose();
    EXPECT_EQ(fileHere("CAP.TXT"), "one\r\ntwo\r\n");
}

// Typed text in half duplex takes its place among the received lines when they are stamped, so
// a line begun by typing has its time too.
TEST_F(CaptureTest, ATypedLineIsStampedInItsPlace) {
    setCaptureTimestamps(true);
    std::atomic<uint32_t> now{1000};
    setCaptureClockForTests([&] { return now.load(); });
    toggle("CAP.TXT\r");
    setupRecord.halfDuplex = 1;
    startReceiveThread();
    hostSendsAndSettles("login: ");
    now = 2000;
    // The line is already under way, so 'X' gets no stamp for 2000. Unlike the unstamped case it
    // also stays behind the buffered "login: " instead of going ahead of it.
    sendTypedChar('X');
    hostSendsAndSettles("\r\n");
    now = 3000;
    sendTypedChar('Y');
    ASSERT_TRUE(stopReceiveThreadForTests());
    captureFlushClose();
    EXPECT_EQ(fileHere("CAP.TXT"), "[00:00:01.000] login: X\r\n[00:00:03.000] Y");
}

TEST(CaptureStampText, HoursMinutesSecondsAndMilliseconds) {
    EXPECT_EQ(captureTimestampText(0), "[00:00:00.000] ");
    EXPECT_EQ(captureTimestampText(((23 * 60 + 59) * 60 + 59) * 1000 + 999), "[23:59:59.999] ");
    // 9:05:07.042 is 32707042 ms. It shows the zero padding, two digits for hours, minutes and
    // seconds and three for milliseconds; the blank after the bracket belongs to the stamp.
    EXPECT_EQ(captureTimestampText(((9 * 60 + 5) * 60 + 7) * 1000 + 42), "[09:05:07.042] ");
}

// The exit's close can come from a signal's thread while the host goes on sending: the file holds
// what was captured up to the close, in order, and nothing after it.
TEST_F(CaptureTest, TheCloseAtExitKeepsWhatCameBeforeItWhileTextGoesOn) {
    toggle("CAP.TXT\r");
    ASSERT_EQ(loadSharedByte(captureOpen), 1);
    std::string text;
    for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + i % 26);
    startReceiveThread();
    rig.hostSends(text);
    // More than 3000 bytes means five full buffers (2560 bytes) and part of a sixth, so the close
    // meets both written and waiting text.
    ASSERT_TRUE(waitUntil([] { return capturedCountForTests() > 3000; }));
    captureFlushClose();
    // Read after the close, so it is an upper bound for what the file may hold, whatever the
    // receive thread did in between.
    const uint64_t atClose = capturedCountForTests();
    // The rest of the text must have come in before the file is read, or a write made after the
    // close could be missed.
    ASSERT_TRUE(waitUntil([&] { return receivedByteCount() >= text.size() && receiveIdle(); }));
    EXPECT_EQ(loadSharedByte(captureOpen), 0);
    const std::string got = fileHere("CAP.TXT");
    EXPECT_GE(got.size(), 3000u);
    EXPECT_LE(got.size(), atClose);
    // Comparing with a prefix proves order and completeness at once: a gap, a repeat or a late
    // byte would break the match.
    EXPECT_EQ(got, text.substr(0, got.size()));
}

// The disk fills while text arrives (through the receive thread) or is typed in half duplex: the
// file keeps every byte that fitted, the capture is off and the terminal says so, once; what
// comes after goes nowhere.
struct DiskFullCase {
    const char* name;
    int64_t space;
    bool typed;
};

class CaptureDiskFullTest : public CaptureTest, public ::testing::WithParamInterface<DiskFullCase> {
  protected:
    // The limit is global, so it is lifted here as well; TearDown also runs when a failed ASSERT
    // has cut the test short.
    void TearDown() override {
        platform::setDiskSpaceForTests(-1);
        CaptureTest::TearDown();
    }
};

TEST_P(CaptureDiskFullTest, TheFileKeepsWhatFittedAndTheUserIsTold) {
    const DiskFullCase& c = GetParam();
    toggle("CAP.TXT\r");
    ASSERT_EQ(loadSharedByte(captureOpen), 1);
    std::string text;
    // 1500 bytes fill the 512-byte buffer twice. With room for 700 the first write fits whole and
    // the second only for 188 bytes; with room for 0 the first one already fails.
    for (int i = 0; i < 1500; ++i) text += static_cast<char>('a' + i % 26);
    platform::setDiskSpaceForTests(c.space);
    if (c.typed) {
        // Typed bytes are not buffered, so with room for 100 the 101st fails and turns the capture
        // off, which ends the loop.
        for (size_t i = 0; i < text.size() && loadSharedByte(captureOpen) == 1; ++i) {
            CaptureTypedByte(static_cast<uint8_t>(text[i]));
        }
    } else {
        startReceiveThread();
        rig.hostSends(text);
        ASSERT_TRUE(waitUntil([&] { return receivedByteCount() >= text.size() && receiveIdle(); }));
        ASSERT_TRUE(stopReceiveThreadForTests());
    }
    EXPECT_EQ(loadSharedByte(captureOpen), 0);
    EXPECT_EQ(fileHere("CAP.TXT"), text.substr(0, static_cast<size_t>(c.space)));
    const std::string screen = rig.screenText();
    const size_t at = screen.find("Disk full: log file closed");
    ASSERT_NE(at, std::string::npos) << screen;
    EXPECT_EQ(screen.find("Disk full", at + 1), std::string::npos) << "told once: " << screen;

    // With room on the disk again, only the closed capture can keep "after" out of the file.
    platform::setDiskSpaceForTests(-1);
    capture("after");
    EXPECT_EQ(fileHere("CAP.TXT"), text.substr(0, static_cast<size_t>(c.space)));
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureDiskFullTest,
                         ::testing::Values(DiskFullCase{"ReceivedPartOfABuffer", 700, false},
                                           DiskFullCase{"ReceivedNothingFits", 0, false},
                                           DiskFullCase{"TypedInHalfDuplex", 100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvante::test
