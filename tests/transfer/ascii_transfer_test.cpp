// The ASCII engines against a host played byte by byte on the loopback. The upload: line ends,
// pacing and the CR pause (recorded where they fall, never slept), Ctrl-Z, the turn-around
// character, ESC, the progress box and the host's echo. The download: the Ctrl-Z cut and the
// byte count, bytes stored as they came, the quiet line, ESC, existing files and a disk that
// fills up part way.
#include "transfer/ascii_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/engine_fixture.h"
#include "transfer/transfer_menu.h"

namespace korvante::test {
namespace {

class AsciiTest : public EngineTest {
  protected:
    AsciiTest() {
        // The line as a paused receive thread leaves it: a read returns what has come, or
        // nothing after about 10 ms.
        dcbSettings.readTimeout = 0;
        dcbSettings.timeoutMode = platform::kReadModeWait;
        applyDcb();
        setupRecord.asciiLineEnd = 0;
        setupRecord.charPacing = 0;
        setupRecord.crPacing = 0;
        setupRecord.turnaroundChar = 0;
        setupRecord.asciiViewOutput = 0;
        setAsciiPauseForTests([this](uint32_t ms) { paused(ms); });
    }
    ~AsciiTest() override { resetAsciiTransferState(); }

    // Every pause the engine asked for, in order.
    std::vector<uint32_t> pauses() {
        std::lock_guard lock(m_);
        return pauses_;
    }
    // What the program wrote to the line, with each pause as "<ms>" where it fell.
    std::string trace() {
        std::lock_guard lock(m_);
        return trace_ + rig.port(1).takeLineReceived();
    }
    // Tracing takes the line's bytes at each pause: only for tests that do not read the line
    // through `far`.
    void traceTheLine() { tracing_ = true; }
    // Called on the engine's thread at each pause, with the pause's number from 1.
    void atEachPause(std::function<void(size_t, uint32_t)> f) { onPause_ = std::move(f); }

    std::future<void> startUpload(std::string_view content, std::string_view keysAfterName = {}) {
        Rig::writeFile(rig.currentDir() / "UP.TXT", content);
        rig.typeKeys("UP.TXT\r");
        rig.typeKeys(keysAfterName);
        return runEngine([] { asciiUpload(); });
    }
    std::future<void> startDownload(std::string_view keys = "GOT.TXT\r") {
        rig.typeKeys(keys);
        return runEngine([] { asciiDownload(); });
    }
    // Waits for an engine run to end. One still going after the wait is stopped with ESC and the
    // host's ">" (for an upload waiting for its turn-around character), so that a failing test
    // says so instead of hanging.
    bool ends(std::future<void>& run) {
        if (finished(run)) return true;
        for (int i = 0; i < 200 && run.wait_for(50ms) != std::future_status::ready; ++i) {
            rig.typeKeys("\x1b");
            far.send(">");
        }
        return false;
    }
    static bool countReaches(uint32_t n) {
        return waitUntil([n] { return transferLoad(transferState.byteCount) >= n; });
    }

  private:
    void paused(uint32_t ms) {
        size_t n = 0;
        {
            std::lock_guard lock(m_);
            pauses_.push_back(ms);
            n = pauses_.size();
            if (tracing_) trace_ += rig.port(1).takeLineReceived() + "<" + std::to_string(ms) + ">";
        }
        if (onPause_) onPause_(n, ms);
    }

    std::mutex m_;
    std::vector<uint32_t> pauses_;
    std::string trace_;
    bool tracing_ = false;
    std::function<void(size_t, uint32_t)> onPause_;
};

// --- the upload ---

struct LineEndCase {
    const char* name;
    uint8_t lineEnd;
    uint32_t charPacing;  // ms
    uint32_t crPacing;    // tenths of a second
    std::string file;
    std::string line;  // what the host receives, pauses in <ms>
};

void PrintTo(const LineEndCase& c, std::ostream* os) {
    *os << c.name;
}

class AsciiUploadLineEnds : public AsciiTest, public ::testing::WithParamInterface<LineEndCase> {};

TEST_P(AsciiUploadLineEnds, AreSentWithTheirPauses) {
    const LineEndCase& c = GetParam();
    setupRecord.asciiLineEnd = c.lineEnd;
    setupRecord.charPacing = c.charPacing;
    setupRecord.crPacing = c.crPacing;
    traceTheLine();
    // The host stays silent and no turn-around character is set: each wait is one read.
    auto run = startUpload(c.file);
    ASSERT_TRUE(ends(run));
    EXPECT_EQ(trace(), c.line);
}

// Every byte but CR and Ctrl-Z, which the upload must pass untouched.
std::string plainBytes() {
    std::string s;
    for (int b = 0; b < 256; ++b)
        if (b != 0x0D && b != 0x1A) s += static_cast<char>(b);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    AsciiLineEnds, AsciiUploadLineEnds,
    ::testing::Values(
        LineEndCase{"IgnoreCrLf", 0, 5, 30, "ab\r\ncd", "a<5>b<5>\r<5>\n<3000>c<5>d<5>"},
        LineEndCase{"IgnoreCrAndOther", 0, 5, 30, "ab\rcd", "a<5>b<5>\r<3000>c<5>d<5>"},
        LineEndCase{"AddCrLf", 1, 5, 30, "ab\r\ncd", "a<5>b<5>\r<5>\n<3000>c<5>d<5>"},
        LineEndCase{"AddCrAndOther", 1, 5, 30, "ab\rcd", "a<5>b<5>\r<5>\n<3000>c<5>d<5>"},
        LineEndCase{"StripCrLf", 2, 5, 30, "ab\r\ncd", "a<5>b<5>\r<3000>c<5>d<5>"},
        LineEndCase{"StripCrAndOther", 2, 5, 30, "ab\rcd", "a<5>b<5>\r<3000>c<5>d<5>"},
        // The byte after a CR is the next character, even another CR.
        LineEndCase{"AddCrCr", 1, 5, 30, "a\r\rb", "a<5>\r<5>\n<3000>\r<5>\n<3000>b<5>"},
        LineEndCase{"LoneLfIsACharacter", 1, 5, 30, "a\nb", "a<5>\n<5>b<5>"},
        LineEndCase{"CrEndingTheFile", 1, 5, 30, "a\r", "a<5>\r<5>\n<3000>"},
        LineEndCase{"StripCrLfEndingTheFile", 2, 5, 30, "a\r\n", "a<5>\r<3000>"},
        LineEndCase{"CtrlZEndsTheFileUnsent", 1, 5, 30,
                    "ab\x1a"
                    "cd\r\n",
                    "a<5>b<5>"},
        LineEndCase{"CtrlZAfterACr", 0, 5, 30,
                    "a\r\x1a"
                    "b\r",
                    "a<5>\r<3000>"},
        LineEndCase{"CrPacing300IsThirtySeconds", 0, 0, 300, "a\r\nb", "a\r\n<30000>b"},
        LineEndCase{"EveryOtherByteAsItIs", 1, 0, 0, plainBytes(), plainBytes()},
        // A setup value the menu never gives is taken as Ignore.
        LineEndCase{"UnknownModeIsIgnore", 7, 0, 1, "a\rb\r\n", "a\r<100>b\r\n<100>"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EscCase {
    const char* name;
    std::string file;
    std::string line;
};

void PrintTo(const EscCase& c, std::ostream* os) {
    *os << c.name;
}

class AsciiUploadEsc : public AsciiTest, public ::testing::WithParamInterface<EscCase> {};

TEST_P(AsciiUploadEsc, IsSeenOnlyInTheWaitAfterALineEnd) {
    const EscCase& c = GetParam();
    traceTheLine();
    auto run = startUpload(c.file, "\x1b");  // pressed before the first character goes
    ASSERT_TRUE(ends(run));
    EXPECT_EQ(trace(), c.line);
    if (c.line == c.file) {
        EXPECT_EQ(pollKey(), kKeyEsc) << "the key was never looked at";
    }
}

INSTANTIATE_TEST_SUITE_P(AsciiFiles, AsciiUploadEsc,
                         ::testing::Values(EscCase{"EndsAfterTheFirstLine", "ab\rcd\r", "ab\r"},
                                           EscCase{"FileWithoutCrGoesOut", "abcd", "abcd"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsciiTest, TurnaroundCharacterReleasesTheNextLineAndEscEndsTheWait) {
    setupRecord.turnaroundChar = 0x013E;  // only the low byte, ">", counts
    setupRecord.asciiViewOutput = 1;
    auto run = startUpload("l1\rl2\rl3\r");
    EXPECT_EQ(far.read(3), "l1\r");
    far.send("host?");  // not the prompt character: shown, and the wait goes on
    ASSERT_TRUE(rig.waitForScreen("host?"));
    EXPECT_EQ(far.readByte(200ms), -1);
    far.send(">");
    EXPECT_EQ(far.read(3), "l2\r");
    EXPECT_EQ(far.readByte(200ms), -1);
    rig.typeKeys("\x1b");
    ASSERT_TRUE(ends(run));
    EXPECT_EQ(far.rest(), "");
}

TEST_F(AsciiTest, AHostThatKeepsTalkingDoesNotHoldTheUploadAtALineEnd) {
    setupRecord.crPacing = 1;
    traceTheLine();
    std::vector<size_t> waitingAtPause;
    atEachPause([&](size_t, uint32_t) { waitingAtPause.push_back(rig.port(1).inputCount()); });
    far.send(std::string(10000, 'x'));  // more than the drains read, all there at once
    auto run = startUpload("a\rb");
    ASSERT_TRUE(ends(run));
    EXPECT_EQ(trace(), "a\r<100>b");
    ASSERT_EQ(waitingAtPause.size(), 1u);
    EXPECT_GT(waitingAtPause[0], 0u);
}

class AsciiUploadView : public AsciiTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AsciiUploadView, TheBoxAndTheHostsEcho) {
    const bool view = GetParam();
    setupRecord.asciiViewOutput = view ? 1 : 0;
    setupRecord.charPacing = 1;
    platform::consoleSetCursorPos(3, 0);
    const std::string before = rig.screenText();
    std::vector<bool> boxShown;
    atEachPause([&](size_t, uint32_t) {
        boxShown.push_back(rig.screenRow(11).substr(25, 29) ==
                           "\xBA Ascii upload in progress  \xBA");
    });
    far.send("echo!");  // waiting when the upload starts: drained at the first line end
    auto run = startUpload("ab\rcd");
    ASSERT_TRUE(ends(run));
    EXPECT_EQ(far.rest(), "ab\rcd");
    EXPECT_EQ(rig.port(1).inputCount(), 0u);
    EXPECT_FALSE(platform::consoleGetCursorType().hidden);
    if (view) {
        // 750 ms with the box, then it is gone and the echo stands at the terminal's cursor.
        EXPECT_EQ(pauses(), (std::vector<uint32_t>{750, 1, 1, 1, 1}));
        EXPECT_EQ(boxShown, (std::vector<bool>{true, false, false, false, false}));
        EXPECT_EQ(rig.screenRow(3).substr(0, 5), "echo!");
    } else {
        EXPECT_EQ(pauses(), (std::vector<uint32_t>{1, 1, 1, 1}));
        EXPECT_EQ(boxShown, (std::vector<bool>{true, true, true, true}));
        EXPECT_EQ(rig.screenText(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(AsciiViewOutput, AsciiUploadView, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_F(AsciiTest, UploadPromptAsksAgainForAFileThatCannotBeOpened) {
    ScreenLog screen;
    traceTheLine();
    Rig::writeFile(rig.currentDir() / "UP.TXT", "text");
    rig.typeKeys("NOPE.TXT\r");
    auto run = runEngine([] { asciiUpload(); });
    ASSERT_TRUE(rig.waitForScreen("Unable to access file"));
    EXPECT_EQ(rig.screenRow(11).substr(33, 14), " ASCII Upload ");
    rig.typeKeys("UP.TXT\r");
    ASSERT_TRUE(ends(run));
    EXPECT_EQ(trace(), "text");
    EXPECT_TRUE(screen.saw(ScreenLog::PromptMessage, "Unable to access file"));
}

TEST_F(AsciiTest, EscAtEitherPromptDoesNothing) {
    const std::string before = rig.screenText();
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        rig.typeKeys("\x1b");
        auto run = runEngine([upload] { upload ? asciiUpload() : asciiDownload(); });
        ASSERT_TRUE(ends(run));
        EXPECT_EQ(rig.screenText(), before);
    }
    EXPECT_EQ(statusWindowOpenings(), 0);
    EXPECT_EQ(far.rest(), "");
}

// --- the download ---

TEST_F(AsciiTest, DownloadCtrlZIsTheLastByteAndTheWholeReadIsCounted) {
    ScreenLog screen;
    std::vector<uint32_t> countAtPause;
    atEachPause(
        [&](size_t, uint32_t) { countAtPause.push_back(transferLoad(transferState.byteCount)); });
    std::filesystem::create_directory(rig.currentDir() / "sub");
    auto run = startDownload("sub\\GOT.TXT\r");
    far.send("part one ");
    ASSERT_TRUE(countReaches(9));
    EXPECT_TRUE(waitUntil([&] { return rig.screenRow(13).substr(37, 8) == "9       "; }));
    far.send("two\x1a after");  // one read: the bytes after the Ctrl-Z count, but are not kept
    ASSERT_TRUE(ends(run));
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "sub" / "GOT.TXT"), "part one two\x1a");
    EXPECT_EQ(transferLoad(transferState.byteCount), 19u);
    // It ended at the Ctrl-Z, not on the quiet line after it.
    EXPECT_EQ(std::count(countAtPause.begin(), countAtPause.end(), 19u), 0);
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(statusWindowOpenings(), 1);
    EXPECT_TRUE(screen.saw(ScreenLog::Title, "ASCII Download"));
    EXPECT_EQ(screen.seen(ScreenLog::Status), std::vector<std::string>{"Type ESC to end"});
    EXPECT_EQ(screen.seen(ScreenLog::FileName).back(), "GOT.TXT");
    EXPECT_FALSE(platform::consoleGetCursorType().hidden);
}

TEST_F(AsciiTest, DownloadStoresEveryByteAsItCameUntilEsc) {
    // More than one 1024-byte read of every byte value but Ctrl-Z: CR, LF, NUL and ESC included.
    std::string data = patternBytes(3000);
    for (char& c : data)
        if (c == '\x1a') c = '\x1b';
    std::atomic<bool> escTyped{false};
    std::atomic<int> roundsAfterEsc{0};
    atEachPause([&](size_t, uint32_t) {
        if (escTyped) ++roundsAfterEsc;
    });
    auto run = startDownload();
    far.send(data);
    ASSERT_TRUE(countReaches(3000));
    escTyped = true;
    rig.typeKeys("\x1b");
    ASSERT_TRUE(ends(run));
    // Ended by the key at the next round, not by the quiet line after it.
    EXPECT_LE(roundsAfterEsc.load(), 1);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "GOT.TXT"), data);
    EXPECT_EQ(transferLoad(transferState.byteCount), 3000u);
    EXPECT_EQ(failed(), 0);
}

TEST_F(AsciiTest, DownloadEndsAfterThreeHundredQuietRoundsInARow) {
    // Reads that return at once: the rounds cost only their pauses, which are recorded.
    dcbSettings.timeoutMode = platform::kReadModeNoWait;
    applyDcb();
    // A byte after the 100th quiet round starts the count again.
    atEachPause([this](size_t n, uint32_t) {
        if (n == 100) far.send("x");
    });
    auto run = startDownload();
    ASSERT_TRUE(ends(run));
    const std::vector<uint32_t> p = pauses();
    EXPECT_EQ(p.size(), 100u + 300u);
    EXPECT_EQ(std::accumulate(p.begin(), p.end(), 0u), 400u * 32);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "GOT.TXT"), "x");
    EXPECT_EQ(failed(), 0);
}

struct ExistingCase {
    const char* name;
    const char* keysAfterMessage;
    bool received;  // NEW.TXT gets the host's text
};

void PrintTo(const ExistingCase& c, std::ostream* os) {
    *os << c.name;
}

class AsciiDownloadExisting : public AsciiTest,
                              public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(AsciiDownloadExisting, FileIsNeverReplaced) {
    const ExistingCase& c = GetParam();
    Rig::writeFile(rig.currentDir() / "HAVE.TXT", "old");
    far.send("new\x1a");
    auto run = startDownload("HAVE.TXT\r");
    ASSERT_TRUE(rig.waitForScreen("Unable to access file"));
    EXPECT_EQ(rig.screenRow(11).substr(33, 14), "ASCII Download");
    rig.typeKeys(c.keysAfterMessage);
    ASSERT_TRUE(ends(run));
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "HAVE.TXT"), "old");
    EXPECT_EQ(std::filesystem::exists(rig.currentDir() / "NEW.TXT"), c.received);
    if (c.received) {
        EXPECT_EQ(Rig::readFile(rig.currentDir() / "NEW.TXT"), "new\x1a");
    }
    EXPECT_EQ(statusWindowOpenings(), c.received ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(AsciiAnswers, AsciiDownloadExisting,
                         ::testing::Values(ExistingCase{"AnotherName", "NEW.TXT\r", true},
                                           ExistingCase{"Esc", "\x1b", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The descriptor this process has open on `file`, or -1.
int descriptorOf(const std::filesystem::path& file) {
    const auto target = std::filesystem::canonical(file);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == target && !ec)
            return std::stoi(e.path().filename().string());
    }
    return -1;
}

TEST_F(AsciiTest, DiskFillingUpEndsTheDownloadAsAFailureAndKeepsWhatWasWritten) {
    setupRecord.alarmTime = 0;
    ScreenLog screen;
    bool moved = false;
    atEachPause([&](size_t n, uint32_t) {
        if (n != 1) return;
        // After the first read's bytes are in the file, on the engine's own thread: from here on
        // the file is on a device that is always full.
        const int fd = descriptorOf(rig.currentDir() / "GOT.TXT");
        const int full = ::open("/dev/full", O_WRONLY);
        moved = fd >= 0 && full >= 0 && ::dup2(full, fd) == fd;
        if (full >= 0) ::close(full);
        far.send("lost");
    });
    far.send("kept");
    rig.typeKeys("GOT.TXT\r");
    // Through the protocol menu's ASCII row, so the completion notice is the one the user sees.
    auto run = runEngine([] { runProtocolRow(kRowAscii, false); });
    ASSERT_TRUE(ends(run));
    ASSERT_TRUE(moved);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "GOT.TXT"), "kept");
    EXPECT_EQ(transferLoad(transferState.byteCount), 8u);
    EXPECT_EQ(failed(), 1);
    EXPECT_EQ(screen.seen(ScreenLog::Status).back(), "Disk write error");
    // Ended by the failed write, not by the quiet line; the reason stays up a while.
    EXPECT_EQ(pauses(), (std::vector<uint32_t>{32, 2000}));
    EXPECT_TRUE(rig.waitForScreen("Transfer aborted"));
}

}  // namespace
}  // namespace korvante::test
