// The receive thread on the rig's loopback: the byte rules as seen on the screen and by the
// capture, printer and redisplay hooks, and the pause protocol under load.
#include "terminal/receive_thread.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "logs/capture_log.h"
#include "logs/printer_echo.h"
#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "redisplay/redisplay_buffer.h"
#include "serial/port_access.h"
#include "setup/extra_settings.h"
#include "setup/setup_record.h"
#include "support/concat.h"
#include "support/program_runner.h"
#include "support/rig.h"
#include "terminal/emulation.h"
#include "transfer/host_b_transfer.h"

namespace korvante::test {
namespace {

using namespace platform;

class ReceiveThreadTest : public RigTest {
  protected:
    void SetUp() override {
        resetProgramState();
        // The terminal state: COM1 open, reads waiting for the first bytes without a limit.
        ASSERT_EQ(portOpen("COM1", portHandle), 0);
        dcbSettings.readTimeout = kReadTimeoutForever;
        applyDcb();
    }
    void TearDown() override {
        EXPECT_TRUE(stopReceiveThreadForTests());
        resetProgramState();
    }

    // Sends bytes from the host and waits until the receive thread has read and handled them.
    void hostSendsAndSettles(const std::string& bytes) {
        uint64_t target = receivedByteCount() + bytes.size();
        rig.hostSends(bytes);
        ASSERT_TRUE(waitUntil([&] { return receivedByteCount() >= target && receiveIdle(); }))
            << "the receive thread did not take everything sent";
    }

    static std::string trimmed(std::string row) {
        row.erase(row.find_last_not_of(' ') + 1);
        return row;
    }
};

TEST_F(ReceiveThreadTest, HostTextIsShownAndHandedToEveryHook) {
    startReceiveThread();
    hostSendsAndSettles("Hello, world\r\nline two");
    EXPECT_EQ(trimmed(rig.screenRow(0)), "Hello, world");
    EXPECT_EQ(trimmed(rig.screenRow(1)), "line two");
    int row, col;
    rig.cursor(row, col);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 8);
    EXPECT_EQ(capturedForTests(), "Hello, world\r\nline two");
    EXPECT_EQ(redisplayedForTests(), "Hello, world\r\nline two");
    EXPECT_EQ(printedForTests(), "") << "printer echo is off";
}

// One received stream under one setting, and what each place ends up with.
struct ByteRuleCase {
    const char* name;
    uint8_t emulation;  // 0 ANSI, 1 VT100
    uint8_t lfAfterCr;
    std::string input;
    std::vector<std::string> rows;  // screen rows 0.. with trailing blanks removed
    std::string captured;
    std::string redisplayed;
    std::string printed;  // with printer echo on
};

class ByteRuleTest : public ReceiveThreadTest,
                     public ::testing::WithParamInterface<ByteRuleCase> {};

TEST_P(ByteRuleTest, ReachesScreenCaptureRedisplayAndPrinterAsTheRulesSay) {
    const ByteRuleCase& c = GetParam();
    setupRecord.emulation = c.emulation;
    setupRecord.lfAfterCr = c.lfAfterCr;
    resetTerminal();  // the tab stops of the emulation in use, as start-up leaves them
    printerEcho = 1;
    startReceiveThread();
    hostSendsAndSettles(c.input);
    for (size_t r = 0; r < c.rows.size(); ++r)
        EXPECT_EQ(trimmed(rig.screenRow(static_cast<int>(r))), c.rows[r]) << "row " << r;
    EXPECT_EQ(capturedForTests(), c.captured);
    EXPECT_EQ(redisplayedForTests(), c.redisplayed);
    EXPECT_EQ(printedForTests(), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ByteRuleTest,
    ::testing::Values(
        ByteRuleCase{
            "CrWithLfAfterCr", 0, 1, "ab\rcd", {"ab", "cd"}, "ab\r\ncd", "abcd", "ab\r\ncd"},
        // The host's own LF is shown too: the lines come out double-spaced.
        ByteRuleCase{"CrLfWithLfAfterCr",
                     0,
                     1,
                     "ab\r\ncd",
                     {"ab", "", "cd"},
                     "ab\r\n\ncd",
                     "ab\ncd",
                     "ab\r\n\ncd"},
        ByteRuleCase{"CrWithoutLfAfterCr", 0, 0, "ab\rc", {"cb", ""}, "ab\rc", "ab\rc", "ab\rc"},
        ByteRuleCase{
            "NulChangesNothing", 0, 1, std::string("a\0b", 3), {"ab", ""}, "ab", "ab", "ab"},
        // ENQ without automatic B transfers: only the printer sees it.
        ByteRuleCase{"EnqLeavesNoTrace",
                     0,
                     0,
                     "a\x05"
                     "b",
                     {"ab", ""},
                     "ab",
                     "ab",
                     "a\x05"
                     "b"},
        ByteRuleCase{"AnsiLineFeed", 0, 0, "a\nb", {"a", " b"}, "a\nb", "a\nb", "a\nb"},
        // VT100 line feed: to the emulation and the capture log, never printed nor stored.
        ByteRuleCase{"Vt100LineFeed", 1, 0, "a\nb", {"a", " b"}, "a\nb", "ab", "ab"},
        ByteRuleCase{"AnsiTab", 0, 0, "ab\tc", {"ab      c"}, "ab\tc", "ab\tc", "ab\tc"},
        ByteRuleCase{"Vt100Tab", 1, 0, "ab\tc", {"ab      c"}, "abc", "abc", "abc"},
        ByteRuleCase{"Vt100ShiftOutAndIn",
                     1,
                     0,
                     "a\x0e"
                     "b\x0f"
                     "c",
                     {"abc"},
                     "abc",
                     "abc",
                     "abc"},
        ByteRuleCase{"EscapeSequenceGoesToTheEmulationOnly",
                     0,
                     0,
                     "a\x1b[2Cb\x1b[0m",
                     {"a  b"},
                     "ab",
                     "ab",
                     "ab"},
        // A backspace is shown, captured and handed to the redisplay buffer (which unstores).
        ByteRuleCase{"Backspace", 0, 0, "ab\bc", {"ac"}, "ab\bc", "ab\bc", "ab\bc"}),
    [](const ::testing::TestParamInfo<ByteRuleCase>& info) { return info.param.name; });

TEST_F(ReceiveThreadTest, Vt100ShowsAndCapturesTheTranslationOfHighBytes) {
    setupRecord.emulation = 1;
    resetTerminal();
    startReceiveThread();
    hostSendsAndSettles(
        "\xB0"
        "q");
    const std::string shown{static_cast<char>(vt100Translate(0xB0)),
                            static_cast<char>(vt100Translate('q'))};
    EXPECT_EQ(rig.screenRow(0).substr(0, 2), shown);
    EXPECT_EQ(capturedForTests(), shown);
    EXPECT_EQ(redisplayedForTests(), shown);
}

TEST_F(ReceiveThreadTest, FormFeedClearsInTheTerminalColoursAndIsNotCaptured) {
    setupRecord.terminalColors.normal = 0x1E;
    applyTerminalColors();
    // What a clear of the terminal screen leaves, to compare the received form feed with.
    consoleWriteTTY("junk");
    clearTerminalScreen();
    const uint8_t clearedAttr = rig.cellAttr(0, 0);
    consoleWriteTTY("junk\r\n");

    printerEcho = 1;
    startReceiveThread();
    hostSendsAndSettles("old text\r\nmore\x0cZ");
    EXPECT_EQ(rig.cellChar(0, 0), 'Z');
    for (int r = 0; r < consoleRowCount(); ++r)
        for (int c = r == 0 ? 1 : 0; c < kConsoleCols; ++c) {
            ASSERT_EQ(rig.cellChar(r, c), ' ') << r << "," << c;
            ASSERT_EQ(rig.cellAttr(r, c), clearedAttr) << r << "," << c;
        }
    EXPECT_EQ(capturedForTests(), "old text\r\nmoreZ");
    EXPECT_EQ(redisplayedForTests(), "old text\r\nmoreZ");
    EXPECT_EQ(printedForTests(), "old text\r\nmoreZ");
}

TEST_F(ReceiveThreadTest, EnqWithAutomaticTransfersRunsTheBSessionUnderBothLocks) {
    setupRecord.cisAutoTransfers = 1;
    printerEcho = 1;
    bool bothLocksHeld = false;
    setHostBTransferObserverForTests(
        [&] { bothLocksHeld = portWriteLock.isSet() && portReadLock.isSet(); });
    startReceiveThread();
    hostSendsAndSettles(
        "a\x05"
        "b");
    EXPECT_EQ(hostBTransferCountForTests(), 1);
    EXPECT_TRUE(bothLocksHeld);
    EXPECT_FALSE(portWriteLock.isSet()) << "the port-write lock is given back";
    EXPECT_EQ(trimmed(rig.screenRow(0)), "ab");
    EXPECT_EQ(capturedForTests(), "ab");
    EXPECT_EQ(redisplayedForTests(), "ab");
    EXPECT_EQ(printedForTests(),
              "a\x05"
              "b");
    // The thread goes on receiving, and a pause still gets the lock.
    pauseReceiver();
    resumeReceiver();
    hostSendsAndSettles("c");
    EXPECT_EQ(capturedForTests(), "abc");
}

// A host's ZMODEM offer (the start of its ZRQINIT header) starts a download on the receive thread
// and shows nothing; text that only looks like its start a while is shown as it came.
TEST_F(ReceiveThreadTest, ZmodemOfferStartsTheDownloadAndLookalikesAreShown) {
    struct OfferCase {
        const char* name;
        bool autoOn;
        std::vector<std::string> sends;  // each taken by the thread before the next
        int offers;
        std::string shown;
    };
    // (Without the XON after it: in the terminal's line mode the driver keeps that for itself.)
    const std::string header =
        "**\x18"
        "B00000000000000\r\n";
    const OfferCase cases[] = {
        {"an offer between text", true, {concat("ab", header), "cd"}, 1, "abcd"},
        {"stars in text", true, {"a*b**c"}, 0, "a*b**c"},
        {"one star too many",
         true,
         {"x***\x18"
          "B00"},
         1,
         "x*"},
        {"almost an offer",
         true,
         {"**\x18"
          "B0x"},
         0,
         "**\x18"
         "B0x"},
        {"a star at a prompt", true, {"Password: *"}, 0, "Password: *"},
        {"split by quiet moments", true, {"x*", "*\x18", "B00"}, 1, "x**\x18"},
        {"switched off",
         false,
         {"**\x18"
          "B00"},
         0,
         "**\x18"
         "B00"},
    };
    for (const OfferCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(stopReceiveThreadForTests());
        resetProgramState();
        ASSERT_EQ(portOpen("COM1", portHandle), 0);
        dcbSettings.readTimeout = kReadTimeoutForever;
        applyDcb();
        platform::consoleWriteTTY("\x1b[2J\x1b[H");
        setZmodemAutoDownload(c.autoOn);
        int offers = 0;
        bool bothLocksHeld = true;
        setZmodemOfferObserverForTests([&] {
            ++offers;
            bothLocksHeld = bothLocksHeld && portWriteLock.isSet() && portReadLock.isSet();
        });
        startReceiveThread();
        for (const std::string& bytes : c.sends) hostSendsAndSettles(bytes);
        EXPECT_TRUE(stopReceiveThreadForTests());
        EXPECT_EQ(offers, c.offers);
        EXPECT_TRUE(bothLocksHeld);
        EXPECT_EQ(trimmed(rig.screenRow(0)), c.shown);
        EXPECT_EQ(capturedForTests(), c.shown);
    }
}

// A host's ZMODEM receiver that waits for files (rz typed on the host) says so with a ZRINIT: the
// main thread is asked, once however often it repeats, to open the upload prompt, and nothing
// of the header shows.
TEST_F(ReceiveThreadTest, ZrinitAsksForTheUploadAndShowsNothing) {
    struct RequestCase {
        const char* name;
        bool uploadsOn;
        bool downloadsOn;
        bool takenEachTime;  // the main thread takes each request before the next comes
        std::vector<std::string> sends;
        int requests;
        std::string shown;
    };
    // What lrzsz's rz sends while it waits (without the XON, which the driver keeps).
    const std::string zrinit =
        "**\x18"
        "B0100000023be50\r\x8a";
    const RequestCase cases[] = {
        {"a receiver waits", true, true, false, {"ab" + zrinit, "cd"}, 1, "abcd"},
        {"it asks again and again", true, true, false, {zrinit, zrinit, zrinit + "x"}, 1, "x"},
        {"each taken request", true, true, true, {zrinit, zrinit}, 2, ""},
        {"downloads off", true, false, false, {"a" + zrinit + "b"}, 1, "ab"},
        {"switched off",
         false,
         true,
         false,
         {"**\x18"
          "B01"},
         0,
         "**\x18"
         "B01"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(stopReceiveThreadForTests());
        resetProgramState();
        ASSERT_EQ(portOpen("COM1", portHandle), 0);
        dcbSettings.readTimeout = kReadTimeoutForever;
        applyDcb();
        platform::consoleWriteTTY("\x1b[2J\x1b[H");
        setZmodemAutoUpload(c.uploadsOn);
        setZmodemAutoDownload(c.downloadsOn);
        int requests = 0;
        int offers = 0;
        setZmodemOfferObserverForTests([&] { ++offers; });
        setZmodemUploadRequestObserverForTests([&] {
            ++requests;
            if (c.takenEachTime) zmodemUploadRequestTaken();
        });
        startReceiveThread();
        for (const std::string& bytes : c.sends) hostSendsAndSettles(bytes);
        EXPECT_TRUE(stopReceiveThreadForTests());
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(offers, 0);
        EXPECT_EQ(trimmed(rig.screenRow(0)), c.shown);
        EXPECT_EQ(capturedForTests(), c.shown);
    }
}

TEST_F(ReceiveThreadTest, PauseFallsBetweenTwoBytesOfASequenceWhichEndsAfterTheResume) {
    startReceiveThread();
    hostSendsAndSettles("\x1b[1");  // the emulation now waits inside the sequence for more
    pauseReceiver();                // must not wait for the sequence to end
    const uint64_t changes = consoleChangeCount();
    rig.hostSends(";31mX");
    EXPECT_EQ(capturedCountForTests(), 0u);
    EXPECT_EQ(consoleChangeCount(), changes);
    resumeReceiver();
    ASSERT_TRUE(waitUntil([] { return capturedForTests() == "X"; }));
    EXPECT_EQ(rig.cellChar(0, 0), 'X');
    EXPECT_EQ(rig.cellAttr(0, 0), 0x0C) << "bright red: the whole sequence reached the console";
}

TEST_F(ReceiveThreadTest, PausedCallerReadingThePortGetsTheBytesAfterThoseAlreadyBuffered) {
    // 100 bytes fill ReadBuffer in one read; the thread is held inside the 10th.
    std::string block;
    for (int i = 0; i < kReadBufferSize; ++i) block += static_cast<char>('a' + i % 26);
    std::atomic<bool> heldAtTenth{false}, letGo{false};
    std::atomic<int> seen{0};
    setCaptureObserverForTests([&](uint8_t) {
        if (++seen == 10) {
            heldAtTenth = true;
            waitUntil([&] { return letGo.load(); });
        }
    });
    pauseReceiver();
    startReceiveThread();
    rig.hostSends(block);
    resumeReceiver();
    ASSERT_TRUE(waitUntil([&] { return heldAtTenth.load(); }));
    rig.hostSends("TAIL");  // still on the line: the thread is busy with its buffer

    std::string readByPauser;
    uint64_t capturedAtPause = 0;
    std::atomic<bool> pauserDone{false};
    std::thread pauser([&] {
        pauseReceiver();
        capturedAtPause = capturedCountForTests();
        char buf[kReadBufferSize];
        uint16_t got = 0;
        portRead(portHandle, buf, sizeof buf, got);
        readByPauser.assign(buf, got);
        resumeReceiver();
        pauserDone = true;
    });
    // The pauser waits for the byte in progress (unless the lock was wrongly free).
    EXPECT_TRUE(waitUntil([&] { return pauseFlag.isSet() || pauserDone; }));
    letGo = true;
    pauser.join();

    EXPECT_EQ(capturedAtPause, 10u) << "the pause came in after the byte in progress";
    EXPECT_EQ(readByPauser, "TAIL");
    ASSERT_TRUE(waitUntil([] { return capturedCountForTests() == kReadBufferSize; }));
    EXPECT_EQ(capturedForTests(), block) << "the buffered bytes come after the resume, in order";
}

TEST_F(ReceiveThreadTest, StopForTestsEndsTheThreadEvenWhilePaused) {
    startReceiveThread();
    hostSendsAndSettles("x");
    pauseReceiver();
    EXPECT_TRUE(stopReceiveThreadForTests());
    EXPECT_FALSE(receiveIdle()) << "no thread, nothing processes";
    resumeReceiver();
}

// A host sending 10 MB of text with colour sequences while the main thread pauses and resumes
// the receiver thousands of times: the capture hook sees exactly the text, and nothing moves
// while a pause is in force.
TEST_F(ReceiveThreadTest, StressPausesNeverLoseDuplicateOrReorderAByte) {
    constexpr size_t kTotal = 10 * 1024 * 1024;
    std::string sent, expected;
    sent.reserve(kTotal + 200);
    expected.reserve(kTotal);
    uint32_t salt = 12345;
    auto next = [&salt] {
        salt = salt * 1103515245u + 12345u;
        return salt >> 16;
    };
    for (uint32_t line = 0; sent.size() < kTotal; ++line) {
        std::string text = std::to_string(line) + ":";
        for (int i = 0; i < 60; ++i) text += static_cast<char>(0x20 + next() % 95);
        text += "\r\n";
        sent += text.substr(0, 20);
        if (line % 3 == 0) sent += line % 2 ? "\x1b[1;33m" : "\x1b[0m";
        sent += text.substr(20);
        expected += text;
    }

    std::atomic<size_t> position{0};
    std::atomic<size_t> firstMismatch{SIZE_MAX};
    setCaptureObserverForTests([&](uint8_t b) {
        size_t p = position.fetch_add(1, std::memory_order_relaxed);
        if ((p >= expected.size() || static_cast<uint8_t>(expected[p]) != b) &&
            firstMismatch.load() == SIZE_MAX)
            firstMismatch = p;
    });
    startReceiveThread();

    // The host's text is let out as the pauses go on, so the thousand pauses fall while text is
    // still arriving however fast or slow this machine runs either thread.
    constexpr int kPauses = 1000;
    constexpr size_t kChunk = 4096;
    const size_t chunks = (sent.size() + kChunk - 1) / kChunk;
    std::atomic<int> pauses{0};
    std::atomic<bool> senderDone{false};
    std::thread sender([&] {
        for (size_t k = 0; k < chunks; ++k) {
            const int due = static_cast<int>(k * kPauses / chunks);
            waitUntil([&] { return pauses.load() >= due; }, 60000ms);
            rig.hostSends(std::string_view(sent).substr(k * kChunk, kChunk));
        }
        senderDone = true;
    });

    int movedWhilePaused = 0;
    auto allCaptured = [&] { return capturedCountForTests() >= expected.size(); };
    while (!allCaptured() || pauses.load() < kPauses) {
        pauseReceiver();
        const uint64_t changes = consoleChangeCount();
        const uint64_t captured = capturedCountForTests();
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        if (consoleChangeCount() != changes || capturedCountForTests() != captured)
            ++movedWhilePaused;
        resumeReceiver();
        ++pauses;
        // Let some text through before the next pause, or go on when the host has none queued.
        if (!waitUntil(
                [&] {
                    return capturedCountForTests() >= captured + 2000 || allCaptured() ||
                           rig.port().inputCount() == 0;
                },
                30000ms))
            break;
    }
    sender.join();
    ASSERT_TRUE(senderDone);
    ASSERT_TRUE(waitUntil([&] { return receiveIdle(); }));

    EXPECT_EQ(firstMismatch.load(), SIZE_MAX) << "first wrong byte at " << firstMismatch.load();
    EXPECT_EQ(capturedCountForTests(), expected.size());
    EXPECT_EQ(movedWhilePaused, 0);
}

}  // namespace
}  // namespace korvante::test
