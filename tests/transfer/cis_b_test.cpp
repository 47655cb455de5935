// The CompuServe B session against a host played by the test's own B peer: the ENQ answer and
// the transport parameters, packets byte for byte (quoting, checksum, CRC), the packet waits and
// their faults, uploads and downloads with their texts, the file names a host may ask for, and
// sessions that a host starts while the whole program runs in the terminal.
#include "transfer/cis_b.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/background_threads.h"
#include "core/program_fixture.h"
#include "platform/console/console.h"
#include "platform/host_terminal/beep.h"
#include "platform/keyboard/keyboard.h"
#include "setup/extra_settings.h"
#include "support/b_host.h"
#include "support/concat.h"
#include "transfer/engine_fixture.h"
#include "transfer/host_b_transfer.h"
#include "ui/toolkit_fixture.h"

namespace korvante::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using bproto::printable;

// The engine's status texts, each written over the same 22 cells.
const std::string kUploading = "       Uploading      ";
const std::string kDownloading = "      Downloading     ";
const std::string kFileNotFound = "    File not found    ";
const std::string kUploadRefused = "    Upload refused    ";
const std::string kCantOpenFile = "   Can't open file    ";
const std::string kWaitingForHost = "   Waiting for host   ";
const std::string kBadTermination = "Bad termination packet";
const std::string kFailureAborting = "  Failure..Aborting   ";
const std::string kAborting = "       Aborting       ";
const std::string kComplete = "  Transfer Complete   ";

// What the engine wrote into some cells, in order, a repeat of the value just before left out:
// the 22 cells of the status texts at row 17, column 27, the title at row 8, column 33 and the
// Filename and Mode fields. The texts are kept with their blanks, so a text at the wrong column
// shows.
class BScreenLog {
  public:
    // Question: the row of a question box's text, whole and trimmed.
    enum Field { Status, Title, FileName, Mode, Question, kFields };

    BScreenLog() {
        platform::consoleSetChangeHandler([this] { look(); });
    }
    ~BScreenLog() { platform::consoleSetChangeHandler({}); }
    std::vector<std::string> seen(Field f) {
        std::lock_guard lock(m_);
        return log_[f];
    }
    bool saw(Field f, const std::string& text) {
        const auto all = seen(f);
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    // The last text that was not blank: the window may be gone by the time it is looked at.
    std::string last(Field f) {
        const auto all = seen(f);
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->find_first_not_of(' ') != std::string::npos) return *it;
        return {};
    }
    std::string all(Field f) {
        std::string s;
        for (const auto& t : seen(f)) s += concat("[", t, "]");
        return s;
    }

  private:
    struct Area {
        int row, col, width;
        bool trimRight;
    };
    static constexpr Area kAreas[kFields] = {
        {kStatusLineRow, 27, 22, false},
        {8, 33, 11, false},
        {kStatusFileNameRow, kStatusFieldCol, kStatusFieldWidth, true},
        {kStatusModeRow, kStatusFieldCol, 3, false},
        {11, 0, 80, true},
    };
    void look() {
        std::string now[kFields];
        for (int f = 0; f < kFields; ++f) {
            const Area& a = kAreas[f];
            for (int i = 0; i < a.width; ++i)
                now[f] += static_cast<char>(platform::consoleCellAt(a.row, a.col + i).ch);
            if (a.trimRight) now[f].erase(now[f].find_last_not_of(' ') + 1);
            if (f == Question) now[f].erase(0, now[f].find_first_not_of(' '));
        }
        std::lock_guard lock(m_);
        for (int f = 0; f < kFields; ++f) {
            if (log_[f].empty() || log_[f].back() != now[f]) log_[f].push_back(now[f]);
        }
    }
    std::mutex m_;
    std::vector<std::string> log_[kFields];
};

void setDownloadDir(std::string_view dir) {
    // The record holds a fixed array and a separate length. The array is cleared first so that a
    // shorter name leaves no tail of the one before, as "dl" would over a longer path. The name
    // must fit the array, since the copy takes its full size.
    std::fill(std::begin(setupRecord.downloadDir), std::end(setupRecord.downloadDir), '\0');
    dir.copy(setupRecord.downloadDir, dir.size());
    setupRecord.downloadDirLength = static_cast<uint16_t>(dir.size());
}

// Whether two byte strings are equal; where they part when not.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    // Stops at the first difference or at the end of the shorter string. For "ab" against "abc" it
    // stops at 2, and substr(2) of the shorter one is then a valid empty string, so the message
    // can be built for a mere difference in length too.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure()
           << got.size() << " bytes against " << want.size() << ", first difference at " << at
           << ": " << printable(got.substr(at, 16)) << " instead of "
           << printable(want.substr(at, 16));
}

// A row as the user sees it: the pop-up screen's while one is up.
std::string visibleRow(int row) {
    static platform::ConsoleFrame frame;
    platform::consoleSnapshot(frame);
    std::string text;
    for (const auto& cell : frame.cells[row]) text += static_cast<char>(cell.ch);
    return text;
}

// Waits for a question box (its text on row 11 ends in "(Y/N)") and gives its text.
std::string waitForQuestion(std::chrono::milliseconds wait = 10s) {
    std::string text;
    waitUntil(
        [&] {
            const std::string row = visibleRow(11);
            const size_t end = row.find("(Y/N)");
            if (end == std::string::npos) return false;
            const size_t start = row.find_first_not_of(" \xB3", 0);
            text = row.substr(start, end + 5 - start);
            return true;
        },
        wait);
    return text;
}

// Completion alarms sounded since the rig started recording: eight pairs of tones each.
int alarmsHeard() {
    int tones = 0;
    // Other tones are passed over. Two kinds of tone in eight pairs make 16 for one alarm, and the
    // division rounds down, so an alarm cut off after 15 tones counts as none.
    for (const auto& t : platform::recordedTones())
        if (t == platform::BeepTone{2000, 50} || t == platform::BeepTone{1000, 50}) ++tones;
    return tones / 16;
}

std::string everyByteTwice() {
    std::string s;
    // Runs through 00 to FF and then again. 512 bytes are one more than the 511 a plain session
    // puts in a packet, so the content also crosses a packet border.
    for (int i = 0; i < 512; ++i) s += static_cast<char>(i & 0xFF);
    return s;
}

// The engine with the rig's COM1 as its port, run as the menu runs it (bFromMenu 1,
// transferActive 1), on a thread of its own. The host is the test's own peer.
class CisBTest : public EngineTest {
  protected:
    CisBTest() {
        resetBState();
        setupRecord.alarmTime = 1;
        // Start-up leaves the clock gate held; a transfer opens it.
        clockGate.request();
        transferStore(transferState.transferActive, 1);
        transferStore(transferState.bFromMenu, 1);
        // The protocol's tests: what the host asks for goes without the user's answer.
        setBUploadsWithoutAsking(true);
    }
    ~CisBTest() override {
        setBReadRoundsForTests(100);
        resetBState();
    }
    // A test that failed half way leaves the engine waiting: end it as a user and a host would
    // (ESC, failures acknowledged, a stray byte), so the next test starts without it.
    void TearDown() override {
        if (!run_.valid() || run_.wait_for(0s) == std::future_status::ready) return;
        ADD_FAILURE() << "the session still ran at the end of the test\n" << host.transcript();
        rig.typeKeys("\x1b");
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        while (run_.wait_for(0s) != std::future_status::ready &&
               std::chrono::steady_clock::now() < giveUp) {
            auto ev = host.next(200ms);
            if (!ev) {
                host.sendRaw("x");
            } else if (ev->kind == BEvent::Packet) {
                host.sendAck(ev->digit);
            } else if (ev->kind == BEvent::Enq) {
                const char d = static_cast<char>('0' + host.seq());
                host.sendRaw(std::string{char(bproto::kDle), d, char(bproto::kDle), d});
            }
        }
    }

    // The session as the menu starts it: the engine sends its ENQ answer unasked.
    std::future<void>& openSession() {
        // The future is kept in the fixture and handed out by reference. TearDown looks at the
        // same one, so a test that stops at a failed ASSERT still has its session ended.
        run_ = runEngine([] { runBSession(); });
        EXPECT_TRUE(host.expectEnqAnswer()) << host.transcript();
        return run_;
    }
    // A session with the "+" exchange done.
    std::future<void>& openQuickSession(const BParams& params = {}) {
        openSession();
        // The exchange also switches the host to what was agreed: its blockSize() and crc() answer
        // for the new parameters from here on, and its next packets follow them.
        EXPECT_TRUE(host.transportParameters(params)) << host.transcript();
        return run_;
    }
    // After a session ran: it ended, and the host saw nothing it could not place.
    void expectCleanEnd(std::future<void>& run) {
        // The wait for the end comes first, since the host's counters below are final only when
        // the engine sends no more. In the later lines the message after << is evaluated only on
        // failure, which is why front() may stand beside a check that the list is empty.
        EXPECT_TRUE(finished(run)) << host.transcript();
        EXPECT_EQ(host.badChecks, 0) << host.transcript();
        EXPECT_TRUE(host.quotingFaults.empty()) << host.quotingFaults.front();
        EXPECT_EQ(host.stray, "") << printable(host.stray);
        // Nothing came twice unless the host asked for it.
        EXPECT_EQ(host.staleAcks, 0) << host.transcript();
        EXPECT_LE(host.repeats + host.outOfSequence, host.naksSent) << host.transcript();
    }
    // For tests that leave the transfer directory alone, where files land in the rig's current
    // directory. The name tests set one of their own and read from there.
    std::string fileHere(const std::string& name) { return Rig::readFile(rig.currentDir() / name); }

    // Members are destroyed from the last to the first: the future, the host, then the log. The
    // log therefore goes on recording until the others are gone.
    BScreenLog screen;
    BHost host{rig.port(1)};
    std::future<void> run_;
};

// --- the session and the transport parameters ---

struct LoopEndCase {
    const char* name;
    // Sent raw, outside any packet, as the first thing after the ENQ answer.
    std::string bytes;
    bool framingCloses;  // the transfer's closing steps run (the result is written)
};

class CisBLoopEndTest : public CisBTest, public ::testing::WithParamInterface<LoopEndCase> {};

// The menu's session answers ENQ unasked; while it waits for the host, a byte other than DLE, or
// a DLE not followed by "B", ends it without a word.
TEST_P(CisBLoopEndTest, TheWaitingSessionEndsQuietly) {
    const LoopEndCase& c = GetParam();
    // Left from an earlier transfer: only the closing steps overwrite it.
    transferStore(transferState.transferFailed, 1);
    // With the flag at 1 beforehand the two ways to end can be told apart. A session that closes
    // properly writes 0 over it, and one that leaves at a stray byte keeps the 1, so the 1
    // expected below for "x" is the old value and not a new failure.
    auto& run = openSession();
    host.sendRaw(c.bytes);
    ASSERT_TRUE(finished(run)) << host.transcript();
    EXPECT_TRUE(host.quietFor(200ms)) << host.transcript();
    EXPECT_EQ(failed(), c.framingCloses ? 0 : 1);
    // No window may open for a session in which the host asked for nothing; the title check on the
    // next line says the same from the screen's side.
    EXPECT_EQ(statusWindowOpenings(), 0);
    EXPECT_FALSE(screen.saw(BScreenLog::Title, "CIS QUICK B"));
}

// In the last case no byte follows the DLE, so the session ends only when its wait for the second
// byte runs out.
INSTANTIATE_TEST_SUITE_P(Ends, CisBLoopEndTest,
                         ::testing::Values(LoopEndCase{"StrayByte", "x", false},
                                           LoopEndCase{"DleThenNotB", "\x10x", true},
                                           LoopEndCase{"DleThenNothing", "\x10", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CisBTest, ALetterWhileTheSessionWaitsIsNotAnAbort) {
    auto& run = openSession();
    rig.typeKeys("q");
    // The key has to be read while the session is still idle. Read later, in the middle of the
    // packet exchange, the same letter would abort the transfer with a failure packet.
    ASSERT_TRUE(rig.waitForKeysRead());
    ASSERT_TRUE(host.download("KEPT.TXT", "kept")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(fileHere("KEPT.TXT"), "kept");
}

TEST_F(CisBTest, TheReplyGoesAgainWithTheChecksumUntilItIsAcknowledged) {
    auto& run = openSession();
    // Sent by hand instead of through transportParameters, because this test has to refuse the
    // reply, which that helper's plain exchange does not leave room for.
    host.sendPacket("+\x01\x01\x08\x01");
    auto reply = host.next();
    ASSERT_TRUE(reply && reply->isPacket("+") && reply->checkOk) << host.transcript();
    // A NAK does not make the engine send again at once. It first asks with ENQ which packet the
    // host has last, and the answer decides.
    host.sendNak();
    auto enq = host.next();
    ASSERT_TRUE(enq && enq->kind == BEvent::Enq) << host.transcript();
    // Digit 1 is the host's own request, so the reply, packet 2, did not arrive and is sent again.
    // The literal is cut after each \x10 because a hex escape takes in every hex digit that
    // follows, and "\x101" would be one escape.
    host.sendRaw(
        "\x10"
        "1\x10"
        "1");
    auto again = host.next();
    ASSERT_TRUE(again) << host.transcript();
    // Comparing the wire bytes covers the digit and the check as well. The reply must still carry
    // the checksum when repeated, since the agreement on CRC applies only once the reply is
    // acknowledged.
    EXPECT_TRUE(sameBytes(again->wire, reply->wire));
    host.sendAck(2);
    // The host did the exchange by hand, so its count and its check method are moved by hand too.
    // Without this its next packet would go out as 2 with a checksum where the engine awaits 3
    // with a CRC.
    host.setSeq(2);
    host.setCrc(true);
    ASSERT_TRUE(host.download("AGREED.TXT", "crc now")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(fileHere("AGREED.TXT"), "crc now");
}

struct PlusCase {
    const char* name;
    // What the host offers. The members after it are what must come of the offer once it is
    // combined with what the terminal can do.
    BParams params;
    size_t blockSize;  // data bytes per packet the terminal then sends
    bool crc;
    bool sendAhead;  // a second packet follows before the first is acknowledged
};

class CisBPlusTest : public CisBTest, public ::testing::WithParamInterface<PlusCase> {};

TEST_P(CisBPlusTest, TheReplyGoesWithTheChecksumAndTheAgreementThenApplies) {
    const PlusCase& c = GetParam();
    // Two full packets and one of 100 bytes. The second is needed to see send-ahead, and the third
    // shows that sending resumes after the acknowledgement.
    const std::string content = patternBytes(2 * c.blockSize + 100);
    Rig::writeFile(rig.currentDir() / "UP.BIN", content);
    auto& run = openSession();
    const auto reply = host.transportParameters(c.params);
    ASSERT_TRUE(reply) << host.transcript();
    // The reply states what the terminal can do and does not depend on the offer. Even an offer of
    // {1, 0, 1, 0} gets 1, 1, 8, 1, 1 back, and the lower value is then used by both sides.
    EXPECT_EQ(*reply, "+\x01\x01\x08\x01\x01"s);
    ASSERT_EQ(host.blockSize(), c.blockSize);
    ASSERT_EQ(host.crc(), c.crc);

    // An upload request gets no acknowledgement of its own. The engine's first data packet serves
    // as the answer, so the host goes straight on to take that.
    host.sendPacket("TUBUP.BIN");
    auto first = host.takePacket();
    ASSERT_TRUE(first && first->isPacket("N")) << host.transcript();
    if (c.sendAhead) {
        // The second packet has to come while the first is still unacknowledged. The quiet spell
        // after it shows that a third does not, though there are 100 more bytes to send.
        auto second = host.takePacket();
        ASSERT_TRUE(second && second->isPacket("N")) << host.transcript();
        EXPECT_TRUE(host.quietFor(300ms)) << "two packets in flight at most";
        // The acknowledgement of the second packet also acknowledges the first.
        host.sendAck(second->digit);
    } else {
        // The host holds its acknowledgement back for 300 ms. If the engine sent ahead against the
        // agreement, the second packet would turn up in that time.
        EXPECT_TRUE(host.quietFor(300ms)) << "one packet in flight at most";
        host.sendAck(first->digit);
        auto second = host.takePacket();
        ASSERT_TRUE(second && second->isPacket("N")) << host.transcript();
        host.sendAck(second->digit);
    }
    auto third = host.takePacket();
    ASSERT_TRUE(third && third->isPacket("N")) << host.transcript();
    host.sendAck(third->digit);
    auto end = host.takePacket();
    ASSERT_TRUE(end) << host.transcript();
    EXPECT_EQ(end->data, "TC");
    host.sendAck(end->digit);
    expectCleanEnd(run);
    EXPECT_EQ(failed(), 0);
    // The packet's data begins with the type letter "N", which is not part of the file, hence the
    // 1 taken off.
    EXPECT_EQ(first->data.size() - 1, c.blockSize);
    EXPECT_EQ(third->data.size() - 1, 100u);
    // Compares two truths, so it also fails when "CRC" is shown in a session that uses the
    // checksum.
    EXPECT_EQ(screen.saw(BScreenLog::Mode, "CRC"), c.crc) << screen.all(BScreenLog::Mode);
    EXPECT_TRUE(screen.saw(BScreenLog::Title, "CIS QUICK B")) << screen.all(BScreenLog::Title);
}

// In these cases the second value of an offer switches send-ahead on when it is not 0. The third
// counts blocks of 128 bytes, with 0 taken as 4 and anything above 8 as 8: 2 gives 256, 4 gives
// 512, and 9 and FF both give 1024. The fourth selects CRC when it is not 0.
INSTANTIATE_TEST_SUITE_P(
    Offers, CisBPlusTest,
    ::testing::Values(PlusCase{"FourBlocksCrcWindow", {1, 1, 4, 1}, 512, true, true},
                      PlusCase{"ZeroMeansFour", {1, 1, 0, 1}, 512, true, true},
                      PlusCase{"EightIs1K", {1, 1, 8, 1}, 1024, true, true},
                      PlusCase{"NineIs1K", {1, 1, 9, 0}, 1024, false, true},
                      PlusCase{"FFCountsUnsignedAs1K", {1, 1, 0xFF, 1}, 1024, true, true},
                      PlusCase{"OneBlockChecksumNoWindow", {1, 0, 1, 0}, 128, false, false},
                      PlusCase{"CheckMethodAboveOneIsCrc", {1, 0, 2, 2}, 256, true, false},
                      PlusCase{"ReceiveWindowAboveOne", {0, 5, 4, 1}, 512, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CisBTest, QuestionIsAnsweredAndTheWindowIsDrawnOncePerSession) {
    // A patterned screen makes a cell that was not put back stand out, where a blank one could
    // hide it. The cursor goes to the top left so that the completion notice lands in row 0, apart
    // from the rows compared later.
    paintPattern(3);
    platform::consoleSetCursorPos(0, 0);
    const auto before = screenCells();
    auto& run = openQuickSession();
    // Asked twice, because a query must leave the session open for another query and for the
    // transfer after it.
    for (int i = 0; i < 2; ++i) {
        host.sendPacket("?");
        auto answer = host.takePacket("?");
        ASSERT_TRUE(answer) << host.transcript();
        EXPECT_EQ(answer->data, "?\x01");
        host.sendAck(answer->digit);
    }
    ASSERT_TRUE(host.download("WIN.BIN", patternBytes(3000))) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(fileHere("WIN.BIN"), patternBytes(3000));
    EXPECT_TRUE(screen.saw(BScreenLog::Title, "CIS QUICK B"));
    EXPECT_TRUE(clockGate.isSet()) << "the clock is stopped again";
    EXPECT_EQ(alarmsHeard(), 1);
    // "Transfer successful" is 19 characters long; what the rest of the row holds is not looked
    // at.
    EXPECT_EQ(rig.screenRow(0).substr(0, 19), "Transfer successful");
    // Row 0 took the completion notice written to the terminal; below it every cell is as it
    // was, the window's rows included.
    const auto after = screenCells();
    // Starts at row 1 for that reason. ASSERT ends the test at the first cell that differs instead
    // of reporting up to a whole screen of them.
    for (int r = 1; r < platform::kConsoleRows; ++r)
        for (int c = 0; c < platform::kConsoleCols; ++c)
            ASSERT_EQ(after[r * 80 + c], before[r * 80 + c]) << "row " << r << " col " << c;
}

// --- packets byte for byte ---

struct KnownPacketCase {
    const char* name;
    // When set, the "+" exchange comes first. That changes the check from one checksum byte to two
    // CRC bytes, and it also moves the digits of the packets expected afterwards up by two.
    bool quick;
    std::string file;
    std::string dataPacket;  // as the terminal must send it
    std::string endPacket;
};

class CisBKnownPacketTest : public CisBTest,
                            public ::testing::WithParamInterface<KnownPacketCase> {};

// Check bytes worked out by another implementation; each data packet's check is one of the
// bytes that must be quoted.
TEST_P(CisBKnownPacketTest, ChecksAndQuotingAreExact) {
    const KnownPacketCase& c = GetParam();
    Rig::writeFile(rig.currentDir() / "ONE", c.file);
    auto& run = openSession();
    if (c.quick) {
        // The reply is compared with fixed bytes as well. Its checksum runs over everything from
        // the digit to the ETX: 32, 8F, 20, 41, 8A, 16, 2D and at last 5D, all in hex.
        host.sendPacket("+\x01\x01\x08\x01");
        auto reply = host.next();
        ASSERT_TRUE(reply) << host.transcript();
        EXPECT_EQ(reply->wire,
                  "\x10"
                  "B2+\x01\x01\x08\x01\x01\x03\x5D"s);
        host.sendAck(2);
        host.setSeq(2);
        host.setCrc(true);
    }
    host.sendPacket("TUBONE");
    auto data = host.next();
    ASSERT_TRUE(data) << host.transcript();
    EXPECT_TRUE(sameBytes(data->wire, c.dataPacket));
    // Taking events with next() leaves the host's own count at its request. With the request as
    // packet 1 the data is 2 and the end is 3; after a "+" exchange they are 3, 4 and 5.
    host.sendAck(host.seq() + 1);
    auto end = host.next();
    ASSERT_TRUE(end) << host.transcript();
    EXPECT_TRUE(sameBytes(end->wire, c.endPacket));
    host.sendAck(host.seq() + 2);
    EXPECT_TRUE(finished(run)) << host.transcript();
    EXPECT_EQ(failed(), 0);
}

// The checksum of "2", "N", 9B, ETX, in hex: 32; 64 + 4E = B2; B2 rotated is 65, and 65 + 9B =
// 100, whose carry comes back in to make 01; 02 + 03 = 05. As 05 is a byte that must be quoted, it
// goes out as DLE 45. In the CRC case the first of the two check bytes is 11 and goes out as DLE
// 51.
INSTANTIATE_TEST_SUITE_P(Checks, CisBKnownPacketTest,
                         ::testing::Values(KnownPacketCase{"Checksum", false, "\x9B",
                                                           "\x10"
                                                           "B2N\x9B\x03\x10\x45"s,
                                                           "\x10"
                                                           "B3TC\x03\x74"s},
                                           KnownPacketCase{"Crc", true, "\x0C",
                                                           "\x10"
                                                           "B4N\x0C\x03\x10\x51\x7A"s,
                                                           "\x10"
                                                           "B5TC\x03\xFE\x9E"s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CisBTest, EveryByteValueGoesOutQuotedExactlyAsTheRulesSay) {
    const std::string content = everyByteTwice();
    Rig::writeFile(rig.currentDir() / "ALL.BIN", content);
    auto& run = openSession();
    host.sendPacket("TUBALL.BIN");
    auto first = host.next();
    ASSERT_TRUE(first) << host.transcript();
    EXPECT_TRUE(
        sameBytes(first->wire, bproto::packet(2, concat("N", content.substr(0, 511)), false)));
    host.sendAck(2);
    host.setSeq(2);
    auto rest = host.takePacket();
    ASSERT_TRUE(rest) << host.transcript();
    EXPECT_TRUE(sameBytes(rest->wire, bproto::packet(3, concat("N", content.substr(511)), false)));
    host.sendAck(3);
    auto end = host.takePacket();
    ASSERT_TRUE(end && end->data == "TC") << host.transcript();
    host.sendAck(end->digit);
    expectCleanEnd(run);
}

struct WireCase {
    const char* name;
    std::string wire;  // the data after "N" as the host puts it on the line
    std::string file;  // what the terminal must write
};

class CisBWireTest : public CisBTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(CisBWireTest, DataIsWrittenAsItStandsFor) {
    const WireCase& c = GetParam();
    auto& run = openSession();
    ASSERT_TRUE(host.sendConfirmed("TDBW.BIN")) << host.transcript();
    host.sendRaw(bproto::packetFromWire(2, concat("N", c.wire), false),
                 concat("packet 2 N", printable(c.wire)));
    host.setSeq(2);
    EXPECT_TRUE(host.expectAck(2)) << host.transcript();
    EXPECT_TRUE(host.sendConfirmed("TC")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_TRUE(sameBytes(fileHere("W.BIN"), c.file));
}

// Five bits are kept of a byte after DLE: 40 and 60 both give 00, 5F gives 1F, C3 gives 03, and 10
// gives 10 itself. The expected text of that case needs the s suffix, since a plain literal
// beginning with 00 would become an empty string.
INSTANTIATE_TEST_SUITE_P(
    Quoting, CisBWireTest,
    ::testing::Values(
        WireCase{"QuotedEtxIsData",
                 "a\x10"
                 "Cb",
                 "a\x03"
                 "b"},
        WireCase{"AllSixQuoted",
                 "\x10"
                 "C\x10"
                 "E\x10"
                 "P\x10"
                 "Q\x10"
                 "S\x10"
                 "U",
                 "\x03\x05\x10\x11\x13\x15"},
        // The quote set is the six bytes below 20 hex; their high-bit twins go as they are.
        WireCase{"HighTwinsAreData", "\x83\x85\x90\x91\x93\x95\xC2",
                 "\x83\x85\x90\x91\x93\x95\xC2"},
        // A host may quote more: any byte after DLE counts by its low five bits.
        WireCase{"AnyQuotedByteCountsByItsLowBits", "\x10\x40\x10\x60\x10\x5F\x10\xC3\x10\x10",
                 "\x00\x00\x1F\x03\x10"s},
        WireCase{"EveryByteValue", bproto::quote(everyByteTwice().substr(0, 256)),
                 everyByteTwice().substr(0, 256)}),
    [](const auto& info) { return std::string(info.param.name); });

// --- waiting for a packet ---

class CisBEnqTest : public CisBTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CisBEnqTest, EnqDuringAPacketWaitGetsTheLastAcknowledgement) {
    // The enquiry comes alone, after a DLE, or after the lead-in of a packet. In each case the
    // engine must drop the packet it may have begun and answer with its last acknowledgement, 1
    // before the first data packet and 2 after it.
    const std::string interruption = GetParam();
    auto& run = openSession();
    ASSERT_TRUE(host.sendConfirmed("TDBENQ.TXT")) << host.transcript();
    host.sendRaw(interruption);
    EXPECT_TRUE(host.expectAck(1)) << host.transcript();
    // A full packet right after the answer shows that the engine starts looking for a lead-in
    // again and does not go on from the broken one.
    ASSERT_TRUE(host.sendConfirmed("Nfirst")) << host.transcript();
    host.sendRaw(interruption);
    EXPECT_TRUE(host.expectAck(2)) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed("TC")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(fileHere("ENQ.TXT"), "first");
}

std::vector<std::string> interruptionNames() {
    // Test names may hold only letters, digits and underscores, so control bytes cannot serve. The
    // names are picked by position and must stay in the order of the values below.
    return {"Alone", "AfterDle", "AfterLeadIn"};
}

INSTANTIATE_TEST_SUITE_P(Interruptions, CisBEnqTest,
                         ::testing::Values("\x05", "\x10\x05",
                                           "\x10"
                                           "B\x05"),
                         [](const auto& info) { return interruptionNames()[info.index]; });

TEST_F(CisBTest, ARepeatedPacketIsAcknowledgedAgainAndWrittenOnce) {
    auto& run = openSession();
    ASSERT_TRUE(host.sendConfirmed("TDBREP.TXT")) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed("Nonce,")) << host.transcript();
    // Sends an old digit again without moving the host's count on. The engine has just taken 2, so
    // it must treat this as a lost acknowledgement and not as new data; "then" follows as packet
    // 3.
    host.sendPacketAs(2, "Nonce,");
    EXPECT_TRUE(host.expectAck(2)) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed("Nthen")) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed("TC")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(fileHere("REP.TXT"), "once,then");
}

struct BadPacketCase {
    const char* name;
    std::string wire;  // sent where packet 2 is awaited
};

class CisBBadPacketTest : public CisBTest, public ::testing::WithParamInterface<BadPacketCase> {};

TEST_P(CisBBadPacketTest, IsAnsweredWithNakAndTheGoodOneTaken) {
    auto& run = openSession();
    ASSERT_TRUE(host.sendConfirmed("TDBBAD.TXT")) << host.transcript();
    // Raw bytes leave the host's count at 1, so "Ngood" goes out as packet 2, the one the engine
    // still awaits after its NAK.
    host.sendRaw(GetParam().wire, GetParam().name);
    EXPECT_TRUE(host.expectNak()) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed("Ngood")) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed("TC")) << host.transcript();
    expectCleanEnd(run);
    // One NAK for one fault. For the packet that is far too long this also means that its
    // remaining bytes are swallowed and not taken for further bad packets.
    EXPECT_EQ(host.naks, 1);
    EXPECT_EQ(fileHere("BAD.TXT"), "good");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CisBBadPacketTest,
    ::testing::Values(BadPacketCase{"WrongCheck", bproto::spoiltPacket(2, "Nbad", false)},
                      BadPacketCase{"SequenceFromTheFuture", bproto::packet(4, "Nbad", false)},
                      // One byte over the 1032 a packet may hold.
                      BadPacketCase{"OneByteTooLong",
                                    bproto::packet(2, concat("N", std::string(1032, 'x')), false)},
                      BadPacketCase{"FarTooLong",
                                    bproto::packet(2, concat("N", std::string(6000, 'x')), false)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CisBTest, APacketOfExactly1032BytesFits) {
    const std::string data = patternBytes(1031);
    auto& run = openSession();
    ASSERT_TRUE(host.sendConfirmed("TDBFULL.BIN")) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed(concat("N", data))) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed("TC")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(host.naks, 0);
    EXPECT_EQ(fileHere("FULL.BIN"), data);
}

TEST_F(CisBTest, ADroppedPacketIsAskedForWithNakAfterTheWait) {
    // Shortens the wait for a packet, which this test has to sit through once before the NAK
    // comes.
    setBReadRoundsForTests(10);
    const std::string content = patternBytes(2000);
    auto& run = openSession();
    host.faults.drop = {2};
    ASSERT_TRUE(host.download("DROP.BIN", content)) << host.transcript();
    expectCleanEnd(run);
    // The one NAK stands for the one packet that was lost; the repeat must then be taken at once.
    EXPECT_EQ(host.naks, 1);
    EXPECT_EQ(fileHere("DROP.BIN"), content);
}

TEST_F(CisBTest, ALostAcknowledgementIsAskedForWithEnq) {
    setBReadRoundsForTests(10);
    const std::string content = patternBytes(1200);
    Rig::writeFile(rig.currentDir() / "LOST.BIN", content);
    auto& run = openSession();
    // Without send-ahead nothing else comes while an acknowledgement is missing; the second
    // data packet's and the "T" "C"'s are lost.
    host.faults.loseAck = {2, 4};
    auto got = host.upload("LOST.BIN");
    ASSERT_TRUE(got) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(*got, content);
    // One enquiry for each lost acknowledgement. The answer names the packet as received, so the
    // engine moves on, and the sizes 511 + 511 + 178 = 1200 show that no block was repeated.
    EXPECT_EQ(host.enqs, 2) << host.transcript();
    EXPECT_EQ(host.dataSizes, (std::vector<size_t>{511, 511, 178})) << "nothing sent twice";
}

TEST_F(CisBTest, WithSendAheadALostAcknowledgementIsCoveredByTheNext) {
    const std::string content = patternBytes(5000);
    Rig::writeFile(rig.currentDir() / "AHEAD.BIN", content);
    auto& run = openQuickSession({1, 1, 8, 1});
    // The acknowledgement of a later packet stands for those before it, so with two packets in
    // flight the engine learns that the first arrived without having to ask.
    host.faults.loseAck = {1, 3};
    auto got = host.upload("AHEAD.BIN");
    ASSERT_TRUE(got) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(*got, content);
    // The gaps are closed without an enquiry, and 4 * 1024 + 904 = 5000 shows that each block went
    // out once.
    EXPECT_EQ(host.enqs, 0) << host.transcript();
    EXPECT_EQ(host.dataSizes, (std::vector<size_t>{1024, 1024, 1024, 1024, 904}));
}

struct EnqReplyCase {
    const char* name;
    std::string reply;  // the host's answer to ENQ ENQ after NAKing packet 2
    int next;           // the packet the terminal must send next
};

class CisBEnqReplyTest : public CisBTest, public ::testing::WithParamInterface<EnqReplyCase> {};

TEST_P(CisBEnqReplyTest, OnlyTheSameDigitTwiceCounts) {
    const EnqReplyCase& c = GetParam();
    // 600 bytes make one packet of 511 and one of 89, so whether the engine went on or repeated
    // can be told from the next digit, 3 or 2.
    const std::string content = patternBytes(600);
    Rig::writeFile(rig.currentDir() / "TWICE.BIN", content);
    auto& run = openSession();
    host.sendPacket("TUBTWICE.BIN");
    auto first = host.next();
    ASSERT_TRUE(first && first->isPacket("N") && first->checkOk) << host.transcript();
    EXPECT_EQ(first->digit, 2);
    host.sendNak();
    auto enq = host.next();
    ASSERT_TRUE(enq) << host.transcript();
    EXPECT_EQ(enq->kind, BEvent::Enq);
    // Both ENQ bytes are expected as a single event with a count of 2, not as two enquiries.
    EXPECT_EQ(enq->count, 2);
    host.sendRaw(c.reply);
    auto after = host.next();
    ASSERT_TRUE(after && after->kind == BEvent::Packet) << host.transcript();
    EXPECT_EQ(after->digit, c.next) << host.transcript();
    // Finish the upload from where the answer left it.
    std::string got = first->data.substr(1);
    // When packet 2 comes again its data is added below like that of a new packet, so the copy
    // from the first sending is dropped to avoid having it twice.
    if (c.next == 2) got.clear();
    host.setSeq(after->digit);
    host.sendAck(after->digit);
    got += after->data.substr(1);
    // How many data packets are left depends on the case: none when the engine went on to 3, one
    // of 89 bytes when it repeated 2. The loop therefore runs to "TC", which is acknowledged
    // before leaving so that the engine can end.
    for (;;) {
        auto p = host.takePacket();
        ASSERT_TRUE(p) << host.transcript();
        host.sendAck(p->digit);
        if (p->data == "TC") break;
        got += p->data.substr(1);
    }
    expectCleanEnd(run);
    EXPECT_EQ(got, content);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CisBEnqReplyTest,
    ::testing::Values(
        // 1 then 2: the pair is 2 2, the packet arrived; the next one follows.
        EnqReplyCase{"DiffersThenAcknowledges",
                     "\x10"
                     "1\x10"
                     "2\x10"
                     "2",
                     3},
        // 2 then 1: the pair is 1 1, the packet before; the terminal sends 2 again.
        EnqReplyCase{"DiffersThenRepeatsThePrevious",
                     "\x10"
                     "2\x10"
                     "1\x10"
                     "1",
                     2},
        // A DLE and a non-digit start the pair again: 2 x 2 is no pair, and 1 1 is.
        EnqReplyCase{"NonDigitRestarts",
                     "\x10"
                     "2\x10"
                     "x\x10"
                     "2\x10"
                     "1\x10"
                     "1",
                     2}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorLimitCase {
    const char* name;
    bool upload;
    int errors;  // NAKs the host sends, or spoilt packets it sends, for one packet
    // Whether the transfer is still expected to succeed after that many errors.
    bool survives;
};

class CisBErrorLimitTest : public CisBTest, public ::testing::WithParamInterface<ErrorLimitCase> {};

// Ten errors on one packet are borne, each NAK counting one; the eleventh gives up.
TEST_P(CisBErrorLimitTest, TenErrorsOnAPacketAreBorneAndTheEleventhEndsIt) {
    const ErrorLimitCase& c = GetParam();
    const std::string content = patternBytes(100);
    Rig::writeFile(rig.currentDir() / "LIMIT.BIN", content);
    auto& run = openSession();
    if (c.upload) {
        host.sendPacket("TUBLIMIT.BIN");
        auto p = host.next();
        ASSERT_TRUE(p && p->isPacket("N") && p->digit == 2) << host.transcript();
        for (int i = 1; i <= c.errors; ++i) {
            host.sendNak();
            if (i > 10) break;
            // Asked what arrived, the host names the packet before: it comes again.
            auto enq = host.next();
            ASSERT_TRUE(enq && enq->kind == BEvent::Enq) << host.transcript();
            host.sendRaw(
                "\x10"
                "1\x10"
                "1");
            auto again = host.next();
            ASSERT_TRUE(again && again->isPacket("N") && again->digit == 2) << host.transcript();
        }
        if (c.survives) {
            host.sendAck(2);
            host.setSeq(2);
            auto end = host.takePacket();
            ASSERT_TRUE(end && end->data == "TC") << host.transcript();
            host.sendAck(end->digit);
        }
    } else {
        ASSERT_TRUE(host.sendConfirmed("TDBLIMIT.BIN")) << host.transcript();
        for (int i = 1; i <= c.errors; ++i) {
            host.sendPacketAs(2, concat("N", content), true);
            if (i <= 10) {
                EXPECT_TRUE(host.expectNak()) << host.transcript();
            }
        }
        if (c.survives) {
            host.sendPacketAs(2, concat("N", content));
            host.setSeq(2);
            EXPECT_TRUE(host.expectAck(2)) << host.transcript();
            EXPECT_TRUE(host.sendConfirmed("TC")) << host.transcript();
        }
    }
    ASSERT_TRUE(finished(run)) << host.transcript();
    EXPECT_TRUE(host.quietFor(200ms)) << host.transcript();
    EXPECT_EQ(failed(), c.survives ? 0 : 1);
    if (!c.upload && c.survives) {
        EXPECT_EQ(fileHere("LIMIT.BIN"), content);
    } else if (!c.upload) {
        EXPECT_TRUE(screen.saw(BScreenLog::Status, kAborting)) << screen.all(BScreenLog::Status);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CisBErrorLimitTest,
    ::testing::Values(ErrorLimitCase{"TenNaksInAnUpload", true, 10, true},
                      ErrorLimitCase{"ElevenNaksInAnUpload", true, 11, false},
                      ErrorLimitCase{"TenBadPacketsInADownload", false, 10, true},
                      ErrorLimitCase{"ElevenBadPacketsInADownload", false, 11, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CisBTest, AHostPacketDuringTheAcknowledgementWaitDoesNotStallTheUpload) {
    setBReadRoundsForTests(10);
    const std::string content = patternBytes(1500);
    Rig::writeFile(rig.currentDir() / "BUSY.BIN", content);
    auto& run = openSession();
    host.sendPacket("TUBBUSY.BIN");
    auto first = host.takePacket();
    ASSERT_TRUE(first && first->digit == 2) << host.transcript();
    // A packet of the host's own where the acknowledgement belongs, then the acknowledgement.
    host.sendPacket("?");
    host.sendAck(2);
    std::string got = first->data.substr(1);
    for (;;) {
        auto p = host.takePacket();
        ASSERT_TRUE(p) << host.transcript();
        host.sendAck(p->digit);
        if (p->data == "TC") break;
        got += p->data.substr(1);
    }
    expectCleanEnd(run);
    EXPECT_EQ(got, content);
    EXPECT_EQ(failed(), 0);
}

// --- uploads and downloads ---

TEST_F(CisBTest, AnEmptyFileUploadSendsOnlyTransferComplete) {
    Rig::writeFile(rig.currentDir() / "EMPTY", "");
    auto& run = openQuickSession();
    auto got = host.upload("EMPTY");
    ASSERT_TRUE(got) << host.transcript();
    expectCleanEnd(run);
    // An upload of no bytes still succeeds, so the result holds an empty string and is not the
    // empty optional that a failed upload gives.
    EXPECT_EQ(*got, "");
    EXPECT_TRUE(host.dataSizes.empty());
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(screen.last(BScreenLog::Status), kComplete) << screen.all(BScreenLog::Status);
    EXPECT_TRUE(screen.saw(BScreenLog::Status, kUploading));
    EXPECT_TRUE(screen.saw(BScreenLog::Status, kWaitingForHost));
}

TEST_F(CisBTest, ASecondTransferRequestNeedsANewSession) {
    auto& run = openQuickSession();
    ASSERT_TRUE(host.download("FIRST.TXT", "one")) << host.transcript();
    // Right behind the first transfer's end.
    const int second = host.sendPacket("TDBSECOND.TXT");
    ASSERT_TRUE(finished(run)) << host.transcript();
    EXPECT_TRUE(host.quietFor(500ms)) << host.transcript();
    // The complete packet is still in the input, so the engine read none of it, not even the DLE.
    // The expected length is worked out with the CRC because that is what this session agreed on.
    EXPECT_EQ(rig.port().inputCount(), bproto::packet(second, "TDBSECOND.TXT", true).size())
        << "the request is left on the line";
    EXPECT_FALSE(fs::exists(rig.currentDir() / "SECOND.TXT"));
    EXPECT_EQ(fileHere("FIRST.TXT"), "one");
    EXPECT_EQ(failed(), 0);
}

TEST_F(CisBTest, AFailurePacketFromTheHostEndsTheDownload) {
    auto& run = openQuickSession();
    ASSERT_TRUE(host.sendConfirmed("TDBHALF.BIN")) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed(concat("N", patternBytes(1024)))) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed("FX")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(failed(), 1);
    EXPECT_TRUE(screen.saw(BScreenLog::Status, kFailureAborting)) << screen.all(BScreenLog::Status);
}

TEST_F(CisBTest, AFailurePacketFromTheHostEndsTheUpload) {
    Rig::writeFile(rig.currentDir() / "UP.BIN", patternBytes(3000));
    // The second value is 0, so there is no send-ahead: after one packet the engine does nothing
    // but wait for its acknowledgement, and the failure arrives in just that state.
    auto& run = openQuickSession({1, 0, 8, 1});
    host.sendPacket("TUBUP.BIN");
    auto first = host.takePacket();
    ASSERT_TRUE(first && first->isPacket("N")) << host.transcript();
    // The failure instead of the acknowledgement.
    const int f = host.sendPacket("FX");
    EXPECT_TRUE(host.expectAck(f)) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(failed(), 1);
}

TEST_F(CisBTest, ABadTerminationPacketEndsTheDownloadWithFailureN) {
    auto& run = openSession();
    ASSERT_TRUE(host.sendConfirmed("TDBTERM.TXT")) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed("Ndata")) << host.transcript();
    // "T" must be followed by "C" to end a download. Anything else is answered with a failure
    // packet in place of an acknowledgement, so the helper reports false.
    EXPECT_FALSE(host.sendConfirmed("TX")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(host.failures, "N");
    EXPECT_EQ(failed(), 1);
    EXPECT_TRUE(screen.saw(BScreenLog::Status, kBadTermination)) << screen.all(BScreenLog::Status);
}

TEST_F(CisBTest, AnUnknownPacketTypeInADownloadIsIgnored) {
    auto& run = openSession();
    ASSERT_TRUE(host.sendConfirmed("TDBSKIP.TXT")) << host.transcript();
    host.sendPacket("Zzz");
    EXPECT_TRUE(host.quietFor(300ms)) << "not acknowledged";
    // This goes out under the digit after that of the ignored packet. The engine accepts it, so
    // the packet it ignored counts in the sequence although it was not acknowledged.
    ASSERT_TRUE(host.sendConfirmed("Nkept")) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed("TC")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(fileHere("SKIP.TXT"), "kept");
}

class CisBRequestTest : public CisBTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CisBRequestTest, AnUnrecognisedRequestGetsFailureNAndEndsTheSession) {
    auto& run = openSession();
    // Each request goes wrong at another place: the type letter, the direction after "T", the kind
    // after that, and a data packet where no file is open yet.
    EXPECT_FALSE(host.sendConfirmed(GetParam())) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(host.failures, "N");
    EXPECT_EQ(failed(), 1);
    EXPECT_FALSE(fs::exists(rig.currentDir() / "NAME"));
}

std::vector<std::string> requestNames() {
    // In the order of the values below, as the names are picked by position.
    return {"UnknownType", "UnknownDirection", "UnknownKind", "DataOutOfPlace"};
}

INSTANTIATE_TEST_SUITE_P(Requests, CisBRequestTest,
                         ::testing::Values("Zstuff", "TXBNAME", "TDZNAME", "N"),
                         [](const auto& info) { return requestNames()[info.index]; });

// No file can be made in the process's own directory under /proc, not even by root.
TEST_F(CisBTest, AFileThatCannotBeCreatedIsFailureE) {
    setDownloadDir("/proc/self");
    auto& run = openSession();
    EXPECT_FALSE(host.download("NEW.BIN", "data")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(host.failures, "E");
    EXPECT_EQ(failed(), 1);
    EXPECT_TRUE(screen.saw(BScreenLog::Status, kCantOpenFile)) << screen.all(BScreenLog::Status);
}

// Files may grow to `bytes` while it lives; a longer write is cut short instead of raising
// SIGXFSZ.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // The signal is ignored before the limit is lowered, because its default action ends the
        // process. The limit holds for the whole process, the test's own output files included, so
        // an object of this class should live only as long as it is needed.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit is changed. An ordinary process may raise that again up to the hard
        // limit, but could not bring back a hard limit it had lowered.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The reverse order of the constructor: the limit goes up first, while the signal is still
        // ignored.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

  private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(CisBTest, AShortWriteIsDiskWriteErrorAndFailureE) {
    auto& run = openSession();
    {
        // The engine must come to its end inside this block, so that the write which fails, 1000
        // bytes against a limit of 100, happens while the limit holds. The other checks wait until
        // it is lifted.
        const FileSizeLimit limit(100);
        EXPECT_FALSE(host.download("BIG.BIN", patternBytes(1000))) << host.transcript();
        ASSERT_TRUE(finished(run)) << host.transcript();
    }
    expectCleanEnd(run);
    EXPECT_EQ(host.failures, "E");
    EXPECT_EQ(failed(), 1);
    EXPECT_TRUE(screen.saw(BScreenLog::Status, "   Disk write error   "))
        << screen.all(BScreenLog::Status);
}

// Memory that cannot be read at its start stands for a disk that fails: the process's own
// directory under /proc is the transfer directory, and its "mem" a regular file there.
TEST_F(CisBTest, AFailedReadIsDiskReadFailureAndFailureE) {
    setDownloadDir("/proc/self");
    auto& run = openSession();
    EXPECT_FALSE(host.upload("mem")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(host.failures, "E");
    EXPECT_EQ(failed(), 1);
    EXPECT_TRUE(screen.saw(BScreenLog::Status, "  Disk read failure   "))
        << screen.all(BScreenLog::Status);
}

// The abort that a key asks for, once the engine looks: it looks before each read of a packet
// or an acknowledgement, so the wait in progress may first end with its NAK, and a packet the
// engine was about to send may still come.
std::optional<BEvent> failureAfterKey(BHost& host) {
    std::optional<BEvent> ev;
    // Passes over at most two NAKs or data packets. The result is the last event seen, which may
    // be empty on silence or something other than "FA", so the caller has to check it.
    for (int i = 0; i < 3; ++i) {
        ev = host.next();
        if (!ev || !(ev->kind == BEvent::Nak || ev->isPacket("N"))) break;
    }
    // The engine waits for the acknowledgement of its failure packet as for any other; without it
    // the session would go on to ask and repeat before ending.
    if (ev && ev->isPacket("FA")) host.sendAck(ev->digit);
    return ev;
}

struct KeyAbortCase {
    const char* name;
    const char* key;
    bool upload;
};

class CisBKeyAbortTest : public CisBTest, public ::testing::WithParamInterface<KeyAbortCase> {};

TEST_P(CisBKeyAbortTest, AnyKeyFromTheMenuAbortsWithFailureA) {
    const KeyAbortCase& c = GetParam();
    setBReadRoundsForTests(10);
    Rig::writeFile(rig.currentDir() / "KEY.BIN", patternBytes(5000));
    auto& run = openQuickSession({1, 0, 8, 1});
    if (c.upload) {
        host.sendPacket("TUBKEY.BIN");
        auto first = host.takePacket();
        ASSERT_TRUE(first) << host.transcript();
        // Typed while the engine waits for this acknowledgement.
        rig.typeKeys(c.key);
        host.sendAck(first->digit);
    } else {
        ASSERT_TRUE(host.sendConfirmed("TDBKEY.BIN")) << host.transcript();
        ASSERT_TRUE(host.sendConfirmed(concat("N", patternBytes(1024)))) << host.transcript();
        rig.typeKeys(c.key);
    }
    auto failure = failureAfterKey(host);
    ASSERT_TRUE(failure && failure->isPacket("FA")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(failed(), 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, CisBKeyAbortTest,
                         ::testing::Values(KeyAbortCase{"LetterInADownload", "q", false},
                                           KeyAbortCase{"EscInADownload", "\x1b", false},
                                           KeyAbortCase{"LetterInAnUpload", "q", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CisBTest, EscWhileTheSessionWaitsForTheHostEndsItAndSendsNothing) {
    auto& run = openQuickSession();
    // Typed only once the engine has taken the acknowledgement of its reply: before that it is
    // still exchanging packets, where any key aborts with a failure packet.
    ASSERT_TRUE(waitUntil([&] { return rig.port(1).inputCount() == 0; }));
    rig.typeKeys("\x1b");
    ASSERT_TRUE(finished(run)) << host.transcript();
    // Here no packet is under way, so there is nothing to call off and no "FA" may be sent, unlike
    // an ESC during a transfer.
    EXPECT_TRUE(host.quietFor(200ms)) << host.transcript();
}

TEST_F(CisBTest, ADownloadFromAHostThatFallsSilentGivesUpAfterTenNaks) {
    setBReadRoundsForTests(10);
    auto& run = openQuickSession();
    ASSERT_TRUE(host.sendConfirmed("TDBSILENT.BIN")) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed(concat("N", patternBytes(1024)))) << host.transcript();
    while (host.next(5s)) {
    }
    ASSERT_TRUE(finished(run, 30s)) << host.transcript();
    EXPECT_EQ(host.naks, 10) << host.transcript();
    EXPECT_EQ(host.stray, "");
    EXPECT_EQ(failed(), 1);
    EXPECT_TRUE(screen.saw(BScreenLog::Status, kAborting)) << screen.all(BScreenLog::Status);
}

TEST_F(CisBTest, AnUploadToAHostThatFallsSilentGivesUpAfterItsEnquiries) {
    setBReadRoundsForTests(10);
    // One data packet holds it, so all the errors counted below fall on that packet.
    Rig::writeFile(rig.currentDir() / "SILENT.BIN", patternBytes(300));
    auto& run = openSession();
    host.sendPacket("TUBSILENT.BIN");
    auto first = host.takePacket();
    ASSERT_TRUE(first && first->isPacket("N")) << host.transcript();
    while (host.next(5s)) {
    }
    ASSERT_TRUE(finished(run, 30s)) << host.transcript();
    // One error for the first timeout, then one before each ENQ exchange: the second to the
    // tenth error each send ENQ ENQ, the eleventh gives up.
    EXPECT_EQ(host.enqs, 9) << host.transcript();
    EXPECT_EQ(failed(), 1);
}

// --- names from the host ---

// The transfer directory is "dl" under the rig's current directory, which holds a file of the
// same name as one in "dl" so that a name escaping the directory shows.
class CisBNameTest : public CisBTest {
  protected:
    CisBNameTest() {
        fs::create_directory(rig.currentDir() / "dl");
        setDownloadDir("dl");
        // The two files of the same name differ in content, so a test sees not only that something
        // was sent but from which directory it came.
        Rig::writeFile(rig.currentDir() / "dl" / "passwd", "the transfer directory's passwd");
        Rig::writeFile(rig.currentDir() / "passwd", "the parent's passwd");
    }
    std::vector<std::string> filesIn(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared with a list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A host's upload request against a directory that holds what a hostile host goes for: a
// dot-file, a symbolic link out of it and one to the dot-file, a directory, a FIFO, and a link
// to a file of its own. Refusals come at once, with no question; every other request waits for
// the user's Y/N unless the setting sends it unasked.
class CisBHostUploadTest : public CisBNameTest {
  protected:
    CisBHostUploadTest() {
        const fs::path dl = rig.currentDir() / "dl";
        Rig::writeFile(dl / ".bash_history", "the secret history");
        fs::create_symlink("../passwd", dl / "out");
        fs::create_symlink("/etc/passwd", dl / "etc");
        fs::create_symlink(".bash_history", dl / "hist");
        fs::create_symlink("passwd", dl / "link");
        fs::create_symlink("nowhere", dl / "dangling");
        fs::create_directory(dl / "sub");
        Rig::writeFile(dl / "sub" / "inner", "inner");
        Rig::writeFile(dl / "inner", "the other inner");
        mkfifo((dl / "fifo").c_str(), 0600);
        setBUploadsWithoutAsking(false);
    }
    std::string dlPath(const std::string& name) {
        return fs::canonical(rig.currentDir() / "dl").string() + "/" + name;
    }
};

struct HostUploadCase {
    const char* name;
    std::string asked;
    bool unasked;         // the setting sends files of the directory without the question
    const char* answer;   // nullptr: no question may come; "": the question times out
    std::string shown;    // the file the question names, in the directory
    std::string content;  // what the host gets; empty: failure "E"
};

class CisBHostUploadTableTest : public CisBHostUploadTest,
                                public ::testing::WithParamInterface<HostUploadCase> {};

TEST_P(CisBHostUploadTableTest, RefusedUnaskedOrSentOnlyOnTheUsersYes) {
    const HostUploadCase& c = GetParam();
    setBUploadsWithoutAsking(c.unasked);
    if (c.answer && !*c.answer) setBQuestionTimeForTests(300);
    auto& run = openSession();
    host.requestUpload(c.asked);
    const std::string expectedQuestion = "Send " + dlPath(c.shown) + " to the host? (Y/N)";
    if (c.answer && *c.answer) {
        const std::string question = waitForQuestion();
        ASSERT_FALSE(question.empty()) << "no question came\n" << host.transcript();
        EXPECT_EQ(question, expectedQuestion);
        EXPECT_TRUE(host.quietFor(300ms)) << "nothing goes before the answer\n"
                                          << host.transcript();
        rig.typeKeys(c.answer);
    }
    const auto got = host.takeUpload();
    expectCleanEnd(run);
    // Every question the screen showed, from the log kept as it was drawn.
    int questions = 0;
    for (const auto& text : screen.seen(BScreenLog::Question)) {
        if (text.find("(Y/N)") == std::string::npos) continue;
        ++questions;
        EXPECT_NE(text.find(expectedQuestion), std::string::npos) << text;
    }
    EXPECT_EQ(questions, c.answer ? 1 : 0) << screen.all(BScreenLog::Question);
    if (c.content.empty()) {
        EXPECT_TRUE(screen.saw(BScreenLog::Status, kUploadRefused))
            << screen.all(BScreenLog::Status);
    }
    if (!c.content.empty()) {
        ASSERT_TRUE(got) << host.transcript();
        EXPECT_EQ(*got, c.content);
        EXPECT_EQ(failed(), 0);
    } else {
        EXPECT_FALSE(got) << printable(*got);
        EXPECT_EQ(host.failures, "E");
        EXPECT_EQ(failed(), 1);
    }
}

const std::string kDlPasswd = "the transfer directory's passwd";

INSTANTIATE_TEST_SUITE_P(
    Requests, CisBHostUploadTableTest,
    ::testing::Values(HostUploadCase{"DotFile", ".bash_history", false, nullptr, "", ""},
                      HostUploadCase{"DotFileUnasked", ".bash_history", true, nullptr, "", ""},
                      HostUploadCase{"UpOneLevel", "../passwd", false, nullptr, "", ""},
                      HostUploadCase{"UpTwoLevels", "../../etc/passwd", false, nullptr, "", ""},
                      HostUploadCase{"Absolute", "/etc/passwd", false, nullptr, "", ""},
                      HostUploadCase{"AbsoluteUnasked", "/etc/passwd", true, nullptr, "", ""},
                      HostUploadCase{"InASubdirectory", "sub/inner", false, nullptr, "", ""},
                      HostUploadCase{"DosPath", "C:\\DOS\\passwd", false, nullptr, "", ""},
                      HostUploadCase{"DriveLetter", "A:passwd", false, nullptr, "", ""},
                      HostUploadCase{"SymlinkUpOut", "out", false, nullptr, "", ""},
                      HostUploadCase{"SymlinkAbsoluteOut", "etc", true, nullptr, "", ""},
                      HostUploadCase{"SymlinkToTheDotFile", "hist", true, nullptr, "", ""},
                      HostUploadCase{"DanglingSymlink", "dangling", false, nullptr, "", ""},
                      HostUploadCase{"Directory", "sub", false, nullptr, "", ""},
                      HostUploadCase{"Fifo", "fifo", true, nullptr, "", ""},
                      HostUploadCase{"Empty", "", false, nullptr, "", ""},
                      HostUploadCase{"Dot", ".", false, nullptr, "", ""},
                      HostUploadCase{"DotDot", "..", false, nullptr, "", ""},
                      HostUploadCase{"EndsInSlash", "etc/", false, nullptr, "", ""},
                      HostUploadCase{"EndsInDotDot", "dl/..", false, nullptr, "", ""},
                      HostUploadCase{"EndsInBackslashDotDot", "dl\\..", false, nullptr, "", ""},
                      HostUploadCase{"PlainYes", "passwd", false, "y", "passwd", kDlPasswd},
                      HostUploadCase{"PlainCapitalYes", "passwd", false, "Y", "passwd", kDlPasswd},
                      HostUploadCase{"PlainNo", "passwd", false, "n", "passwd", ""},
                      HostUploadCase{"PlainEsc", "passwd", false, "\x1b", "passwd", ""},
                      HostUploadCase{"PlainNoAnswer", "passwd", false, "", "passwd", ""},
                      // A link to a file of the directory names that file, and sends it on a yes.
                      HostUploadCase{"SymlinkInsideYes", "link", false, "y", "passwd", kDlPasswd},
                      HostUploadCase{"PlainUnasked", "passwd", true, nullptr, "", kDlPasswd},
                      HostUploadCase{"SymlinkInsideUnasked", "link", true, nullptr, "", kDlPasswd}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CisBNameTest, AMissingFileIsFileNotFound) {
    auto& run = openSession();
    EXPECT_FALSE(host.upload("shadow"));
    expectCleanEnd(run);
    EXPECT_EQ(host.failures, "E");
    EXPECT_TRUE(screen.saw(BScreenLog::Status, kFileNotFound)) << screen.all(BScreenLog::Status);
}

struct DownloadNameCase {
    const char* name;
    std::string asked;
    std::string created;  // in the transfer directory; empty: refused with failure "E"
};

class CisBDownloadNameTest : public CisBNameTest,
                             public ::testing::WithParamInterface<DownloadNameCase> {};

TEST_P(CisBDownloadNameTest, FilesAreCreatedInTheTransferDirectoryOnly) {
    const DownloadNameCase& c = GetParam();
    // A file of that name may already lie in /tmp for other reasons. Then its presence proves
    // nothing, and the check at the end is left out.
    const bool tmpHadIt = fs::exists("/tmp/evil.bin");
    auto& run = openSession();
    const bool done = host.download(c.asked, "payload");
    expectCleanEnd(run);
    std::vector<std::string> expected = {"passwd"};
    if (!c.created.empty()) {
        EXPECT_TRUE(done) << host.transcript();
        EXPECT_EQ(Rig::readFile(rig.currentDir() / "dl" / c.created), "payload");
        expected.push_back(c.created);
        std::sort(expected.begin(), expected.end());
    } else {
        EXPECT_FALSE(done);
        EXPECT_EQ(host.failures, "E");
    }
    // Compares the whole listing, so a file created under some other name is noticed too. The
    // fixture's "passwd" is part of it from the start.
    EXPECT_EQ(filesIn(rig.currentDir() / "dl"), expected);
    // One level up only the two entries made by the fixture may exist; a name that kept its "../"
    // would add a third.
    EXPECT_EQ(filesIn(rig.currentDir()), (std::vector<std::string>{"dl", "passwd"}));
    if (!tmpHadIt) {
        EXPECT_FALSE(fs::exists("/tmp/evil.bin"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, CisBDownloadNameTest,
    ::testing::Values(DownloadNameCase{"UpOneLevel", "../evil.bin", "evil.bin"},
                      DownloadNameCase{"Absolute", "/tmp/evil.bin", "evil.bin"},
                      DownloadNameCase{"DosPath", "C:\\TEMP\\EVIL.BIN", "EVIL.BIN"},
                      DownloadNameCase{"DriveLetter", "A:X", "X"},
                      DownloadNameCase{"NulEndsTheName", "good.txt\0junk"s, "good.txt"},
                      DownloadNameCase{"EndsInDotDot", "a/..", ""},
                      DownloadNameCase{"Empty", "", ""}, DownloadNameCase{"Dot", ".", ""},
                      DownloadNameCase{"DotDot", "..", ""},
                      DownloadNameCase{"EndsInSlash", "sub/", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What a hostile host's download may meet in the directory: a file of the same name, its "$"
// name taken too, links planted to a file outside (and to where none is yet), and names that
// would make a dot-file, carry control bytes or plant one of the program's data files.
class CisBHostileDownloadTest : public CisBNameTest,
                                public ::testing::WithParamInterface<std::tuple<bool, int>> {
  protected:
    CisBHostileDownloadTest() {
        const fs::path dl = rig.currentDir() / "dl";
        Rig::writeFile(dl / "TAKEN.TXT", "taken");
        Rig::writeFile(dl / "$AKEN.TXT", "taken too");
        Rig::writeFile(dl / "OLD.TXT", "old");
        Rig::writeFile(rig.currentDir() / "outside.txt", "outside");
        fs::create_symlink("../outside.txt", dl / "evil");
        fs::create_symlink("../outside.txt", dl / "link");
        fs::create_symlink("../outside.txt", dl / "$ink");
        fs::create_symlink("../ghost.txt", dl / "ghost");
        fs::create_directory(dl / "SUB");
    }
    std::map<std::string, std::string> dlFiles() {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(rig.currentDir() / "dl")) {
            const std::string name = e.path().filename().string();
            files[name] = e.is_symlink()     ? "-> " + fs::read_symlink(e.path()).string()
                          : e.is_directory() ? "(directory)"
                                             : Rig::readFile(e.path());
        }
        return files;
    }
};

struct HostileDownloadCase {
    const char* name;
    std::string asked;
    std::string created;  // the new file in the directory; empty: refused with failure "E"
};

const HostileDownloadCase kHostileDownloads[] = {
    {"ExistingGetsDollar", "OLD.TXT", "$LD.TXT"},
    {"DollarTakenTooIsRefused", "TAKEN.TXT", ""},
    {"PlantedLinkIsNotFollowed", "evil", "$vil"},
    {"PlantedLinkAndItsDollarLinkAreRefused", "link", ""},
    {"DanglingLinkIsNotFollowed", "ghost", "$host"},
    {"DataFileGetsAnotherName", "KORVANTE.DIR", "$ORVANTE.DIR"},
    {"DataFileInAnyCase", "korvante.Ini", "$orvante.Ini"},
    {"DotFileIsRenamed", ".bashrc", "_bashrc"},
    {"ControlBytesAreReplaced",
     "a\x1b[2J\x07"
     "b",
     "a_[2J_b"},
    {"ADirectoryIsThere", "SUB", "$UB"},
};

TEST_P(CisBHostileDownloadTest, NeverReplacesAFileNorWritesThroughALink) {
    const bool quick = std::get<0>(GetParam());
    const HostileDownloadCase& c = kHostileDownloads[std::get<1>(GetParam())];
    auto before = dlFiles();
    auto& run = quick ? openQuickSession() : openSession();
    const bool done = host.download(c.asked, "payload");
    expectCleanEnd(run);
    if (!c.created.empty()) {
        EXPECT_TRUE(done) << host.transcript();
        EXPECT_EQ(failed(), 0);
        before[c.created] = "payload";
    } else {
        EXPECT_FALSE(done);
        EXPECT_EQ(host.failures, "E");
        EXPECT_EQ(failed(), 1);
    }
    EXPECT_EQ(dlFiles(), before);
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "outside.txt"), "outside");
    EXPECT_FALSE(fs::exists(rig.currentDir() / "ghost.txt"));
    EXPECT_EQ(filesIn(rig.currentDir()), (std::vector<std::string>{"dl", "outside.txt", "passwd"}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, CisBHostileDownloadTest,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Range(0, static_cast<int>(std::size(kHostileDownloads)))),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) ? "QuickB" : "B") +
               kHostileDownloads[std::get<1>(info.param)].name;
    });

// A transfer directory the setup names but that is not there: said once on the terminal, and
// the host can neither read nor write anything, in it or in the current directory.
TEST_F(CisBNameTest, AMissingTransferDirectoryRefusesBothWays) {
    setDownloadDir("gone");
    Rig::writeFile(rig.currentDir() / "UP.TXT", "here");
    auto& run = openSession();
    EXPECT_FALSE(host.download("NEW.TXT", "payload")) << host.transcript();
    expectCleanEnd(run);
    EXPECT_EQ(host.failures, "E");
    EXPECT_FALSE(fs::exists(rig.currentDir() / "NEW.TXT"));
    EXPECT_FALSE(fs::exists(rig.currentDir() / "gone"));
    EXPECT_NE(rig.screenText().find("Download directory missing: gone"), std::string::npos)
        << rig.screenText();

    resetBState();
    host.setSeq(0);
    host.setCrc(false);
    host.failures.clear();
    auto& again = openSession();
    EXPECT_FALSE(host.upload("UP.TXT")) << host.transcript();
    expectCleanEnd(again);
    EXPECT_EQ(host.failures, "E");
}

TEST_F(CisBNameTest, TheFilenameFieldShowsAtMostThirteenCharactersAfterTheBackslash) {
    auto& run = openSession();
    ASSERT_TRUE(host.download("C:\\DIR\\AVERYLONGNAME.TXT", "x")) << host.transcript();
    expectCleanEnd(run);
    // Only the display is cut to 13 characters. The file itself keeps its full name with the
    // extension.
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "dl" / "AVERYLONGNAME.TXT"), "x");
    EXPECT_TRUE(screen.saw(BScreenLog::FileName, "AVERYLONGNAME"))
        << screen.all(BScreenLog::FileName);
    EXPECT_TRUE(screen.saw(BScreenLog::Status, kDownloading)) << screen.all(BScreenLog::Status);
    EXPECT_EQ(screen.last(BScreenLog::Status), kComplete) << screen.all(BScreenLog::Status);
}

// --- whole files over a poor line ---

enum class Variant { Plain, Quick1KCrc, Quick512Checksum };

struct RoundTripCase {
    Variant variant;
    bool upload;
    size_t size;
};

std::string roundTripName(const ::testing::TestParamInfo<RoundTripCase>& info) {
    // Indexed by the enum's value, so the names must stay in the order of Variant. The parts join
    // to a name such as Quick1KCrcUpload1025.
    const char* variants[] = {"Plain", "Quick1KCrc", "Quick512Checksum"};
    return std::string(variants[static_cast<int>(info.param.variant)]) +
           (info.param.upload ? "Upload" : "Download") + std::to_string(info.param.size);
}

std::vector<RoundTripCase> roundTripCases() {
    std::vector<RoundTripCase> cases;
    // 3 variants, 2 directions and 6 sizes make 36 tests. The sizes sit around the block limits:
    // 511 just fills a plain packet, 512 needs a second one there but fits a 512 block, and 1025
    // is one byte over 1K. 100000 is for the faults.
    for (Variant v : {Variant::Plain, Variant::Quick1KCrc, Variant::Quick512Checksum})
        for (bool upload : {true, false})
            for (size_t size : {0, 1, 511, 512, 1025, 100000}) cases.push_back({v, upload, size});
    return cases;
}

class CisBRoundTripTest : public CisBTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(CisBRoundTripTest, EveryByteArrivesThoughOnePacketInTwentyIsSpoilt) {
    const RoundTripCase& c = GetParam();
    const std::string content = patternBytes(c.size);
    // Set before the session opens, so the packets of the "+" exchange count towards the spoilt
    // ones as well.
    host.faults.corruptEvery = 20;
    auto& run = openSession();
    size_t block = 511;
    if (c.variant == Variant::Quick1KCrc) {
        ASSERT_TRUE(host.transportParameters({1, 1, 8, 1})) << host.transcript();
        block = 1024;
    } else if (c.variant == Variant::Quick512Checksum) {
        ASSERT_TRUE(host.transportParameters({1, 0, 4, 0})) << host.transcript();
        block = 512;
    }
    ASSERT_EQ(host.blockSize(), block);
    if (c.upload) {
        Rig::writeFile(rig.currentDir() / "TRIP.BIN", content);
        auto got = host.upload("TRIP.BIN");
        ASSERT_TRUE(got) << host.transcript();
        EXPECT_TRUE(sameBytes(*got, content));
        // Rounded up: 100000 bytes in blocks of 511 make 196 packets, 1025 in blocks of 1024 make
        // 2, and an empty file makes 0.
        const size_t packets = (c.size + block - 1) / block;
        ASSERT_EQ(host.dataSizes.size(), packets);
        // The last packet may be short and is left out. The form i + 1 < packets matters for an
        // empty file, where packets - 1 would wrap around to a huge number.
        for (size_t i = 0; i + 1 < packets; ++i) EXPECT_EQ(host.dataSizes[i], block) << i;
        // Each NAK of the host is followed by one ENQ exchange, after which the terminal sends
        // again.
        EXPECT_EQ(host.enqs, host.spoiltReceived) << host.transcript();
    } else {
        ASSERT_TRUE(host.download("TRIP.BIN", content)) << host.transcript();
        EXPECT_TRUE(sameBytes(fileHere("TRIP.BIN"), content));
        // Each packet spoilt on its way to the engine costs one NAK, no more, so a fault does not
        // set off further ones.
        EXPECT_EQ(host.naks, host.spoiltSent) << host.transcript();
    }
    // Checked for the large file alone. In blocks of 1024 it takes 98 data packets, of which one
    // in twenty gives at least four; the small files may end before a packet is spoilt at all.
    if (c.size == 100000) {
        EXPECT_GT(host.spoiltSent + host.spoiltReceived, 3) << "the line did spoil packets";
    }
    expectCleanEnd(run);
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(screen.last(BScreenLog::Status), kComplete) << screen.all(BScreenLog::Status);
    EXPECT_TRUE(screen.saw(BScreenLog::Status, c.upload ? kUploading : kDownloading));
}

INSTANTIATE_TEST_SUITE_P(Files, CisBRoundTripTest, ::testing::ValuesIn(roundTripCases()),
                         roundTripName);

// --- sessions the host starts while the program runs ---

class HostStartedBTest : public ProgramTest {
  protected:
    void startWithAutomaticTransfers(uint8_t on) {
        // The setup is written before the program starts, as the program is then to run with these
        // values from the beginning.
        writeSetup([on](SetupRecord& r) {
            r.cisAutoTransfers = on;
            r.alarmTime = 1;
        });
        startToMainLoop();
        // Waits of a second: an abort is seen between reads.
        setBReadRoundsForTests(10);
    }
    // A session left running by a failed test holds the port locks, and the program cannot end:
    // see it to its end as a host would.
    void TearDown() override {
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        // Only a session still marked as active is seen to. Its packets are acknowledged, and
        // after 200 ms of silence a stray byte ends a session that waits for the host.
        while (transferLoad(transferState.transferActive) == 1 &&
               std::chrono::steady_clock::now() < giveUp) {
            auto ev = host.next(200ms);
            if (ev && ev->kind == BEvent::Packet) host.sendAck(ev->digit);
            if (!ev) host.sendRaw("x");
        }
        setBReadRoundsForTests(100);
    }
    BHost host{rig.port(1)};
};

TEST_F(HostStartedBTest, TypedKeysWaitForTheSessionAndGoOutAfterIt) {
    startWithAutomaticTransfers(1);
    ASSERT_TRUE(host.startSession()) << host.transcript();
    ASSERT_TRUE(host.transportParameters({})) << host.transcript();
    rig.typeKeys("x");
    // The program has taken the key before the download begins, so the key is waiting inside the
    // program during the whole transfer and could go out at a wrong moment.
    ASSERT_TRUE(rig.waitForKeysRead());
    const std::string content = patternBytes(5000);
    ASSERT_TRUE(host.download("AUTO.BIN", content)) << host.transcript();
    // A key sent in the middle of the session would show up here as a byte outside any packet. A
    // letter also does not abort, unlike in a session started from the menu.
    EXPECT_EQ(host.stray, "") << "the typed key waits for the session";
    auto typed = host.next(5s);
    ASSERT_TRUE(typed) << host.transcript();
    EXPECT_EQ(typed->wire, "x");
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "AUTO.BIN"), content);
    // The terminal goes on.
    host.sendRaw("back in the terminal");
    EXPECT_TRUE(rig.waitForScreen("back in the terminal")) << rig.screenText();
}

TEST_F(HostStartedBTest, ACommandThatPausesWaitsForTheSession) {
    startWithAutomaticTransfers(1);
    ASSERT_TRUE(host.startSession()) << host.transcript();
    ASSERT_TRUE(host.transportParameters({})) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed("TDBPAUSE.BIN")) << host.transcript();
    rig.pressKey(0x51);  // PgDn: the protocol menu, which pauses the receive thread first
    ASSERT_TRUE(rig.waitForKeysRead());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(host.sendConfirmed(concat("N", patternBytes(1024, i)))) << host.transcript();
    EXPECT_EQ(rig.screenText().find("Transfer Protocols"), std::string::npos) << rig.screenText();
    ASSERT_TRUE(host.sendConfirmed("TC")) << host.transcript();
    EXPECT_TRUE(rig.waitForScreen("Transfer Protocols")) << rig.screenText();
    rig.typeKeys("\x1b");
    EXPECT_TRUE(waitUntil(
        [&] { return rig.screenText().find("Transfer Protocols") == std::string::npos; }));
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "PAUSE.BIN").size(), 3072u);
}

// Between packets too: the command that waits must not end the session it waits for.
TEST_F(HostStartedBTest, ACommandThatPausesBetweenPacketsLeavesTheSessionRunning) {
    startWithAutomaticTransfers(1);
    ASSERT_TRUE(host.startSession()) << host.transcript();
    ASSERT_TRUE(host.transportParameters({})) << host.transcript();
    rig.pressKey(0x51);  // PgDn while the session waits for the host's next packet
    ASSERT_TRUE(rig.waitForKeysRead());
    // A query and its answer after the key show that the session is still alive, before the larger
    // step of a download is tried.
    host.sendPacket("?");
    auto answer = host.takePacket("?");
    ASSERT_TRUE(answer) << host.transcript();
    host.sendAck(answer->digit);
    host.answerWait = 5000ms;
    EXPECT_TRUE(host.download("LATE.BIN", "late")) << host.transcript();
    EXPECT_TRUE(rig.waitForScreen("Transfer Protocols")) << rig.screenText();
    rig.typeKeys("\x1b");
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "LATE.BIN"), "late");
}

TEST_F(HostStartedBTest, EscTypedDuringTheSessionAbortsItWithFailureA) {
    startWithAutomaticTransfers(1);
    ASSERT_TRUE(host.startSession()) << host.transcript();
    ASSERT_TRUE(host.transportParameters({})) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed("TDBESC.BIN")) << host.transcript();
    ASSERT_TRUE(host.sendConfirmed(concat("N", patternBytes(1024)))) << host.transcript();
    rig.typeKeys("\x1b");
    auto failure = failureAfterKey(host);
    ASSERT_TRUE(failure && failure->isPacket("FA")) << host.transcript();
    host.sendRaw("after the abort");
    EXPECT_TRUE(rig.waitForScreen("after the abort")) << rig.screenText();
}

struct HostStartedUploadCase {
    const char* name;
    std::string asked;
    const char* answer;  // nullptr: refused with no question
    bool sent;
};

class HostStartedUploadTest : public HostStartedBTest,
                              public ::testing::WithParamInterface<HostStartedUploadCase> {};

// On the receive thread the question is a box over the terminal, and its answer the next key
// the user types: that key is the answer only, never sent to the host.
TEST_P(HostStartedUploadTest, TheAnswerIsTheNextKeyAndGoesNowhereElse) {
    const HostStartedUploadCase& c = GetParam();
    Rig::writeFile(rig.currentDir() / "UP.TXT", "asked for");
    Rig::writeFile(rig.currentDir() / ".hidden", "never sent");
    startWithAutomaticTransfers(1);
    ASSERT_TRUE(host.startSession()) << host.transcript();
    ASSERT_TRUE(host.transportParameters({})) << host.transcript();
    host.requestUpload(c.asked);
    if (c.answer) {
        const std::string question = waitForQuestion();
        EXPECT_EQ(question, "Send " + fs::canonical(rig.currentDir()).string() + "/" + c.asked +
                                " to the host? (Y/N)")
            << rig.screenText();
        EXPECT_TRUE(host.quietFor(300ms)) << host.transcript();
        rig.typeKeys(c.answer);
    }
    const auto got = host.takeUpload();
    if (c.sent) {
        ASSERT_TRUE(got) << host.transcript();
        EXPECT_EQ(*got, "asked for");
    } else {
        EXPECT_FALSE(got) << printable(*got);
        EXPECT_EQ(host.failures, "E") << host.transcript();
    }
    // The session is over and the terminal goes on; the answer did not follow it to the host.
    host.sendRaw("back in the terminal");
    EXPECT_TRUE(rig.waitForScreen("back in the terminal")) << rig.screenText();
    ASSERT_TRUE(keysHandled());
    EXPECT_TRUE(host.quietFor(300ms)) << host.transcript();
    EXPECT_EQ(host.stray, "") << printable(host.stray);
    EXPECT_EQ(visibleRow(11).find("(Y/N)"), std::string::npos) << "the box is gone";
}

INSTANTIATE_TEST_SUITE_P(Answers, HostStartedUploadTest,
                         ::testing::Values(HostStartedUploadCase{"Yes", "UP.TXT", "y", true},
                                           HostStartedUploadCase{"No", "UP.TXT", "n", false},
                                           HostStartedUploadCase{"Esc", "UP.TXT", "\x1b", false},
                                           HostStartedUploadCase{"DotFile", ".hidden", nullptr,
                                                                 false}),
                         [](const auto& info) { return std::string(info.param.name); });

class HostStartedEscTest : public HostStartedBTest, public ::testing::WithParamInterface<bool> {};

// An ESC typed once a transfer is over, while its notice still sounds or after it, answers the
// notice and goes no further; the next session the host starts runs as if it had never been typed.
TEST_P(HostStartedEscTest, AnEscTypedAfterATransferGoesOutAtOnceAndEndsNoLaterSession) {
    const bool duringTheNotice = GetParam();
    Rig::writeFile(rig.currentDir() / "UP.TXT", "the first file");
    writeSetup([](SetupRecord& r) {
        r.cisAutoTransfers = 1;
        r.alarmTime = 8;  // a notice of over six seconds, as long as its tones take
    });
    startToMainLoop();
    setBReadRoundsForTests(10);
    setBUploadsWithoutAsking(true);
    platform::setBeepSleeps(duringTheNotice);
    ASSERT_TRUE(host.startSession()) << host.transcript();
    const auto sent = host.upload("UP.TXT");
    ASSERT_TRUE(sent) << host.transcript();
    EXPECT_EQ(*sent, "the first file");
    if (duringTheNotice) {
        ASSERT_TRUE(waitUntil([] {
            return visibleRow(11).find("Transfer successful") != std::string::npos;
        })) << rig.screenText();
    } else {
        ASSERT_TRUE(rig.waitForScreen("Transfer successful", 20s)) << rig.screenText();
        ASSERT_TRUE(waitUntil([] { return transferLoad(transferState.transferActive) == 0; }));
    }
    rig.typeKeys("\x1b");
    ASSERT_TRUE(keysHandled());
    EXPECT_TRUE(host.quietFor(500ms)) << "the notice's ESC reached the host\n" << host.transcript();
    host.stray.clear();
    platform::setBeepSleeps(false);
    ASSERT_TRUE(rig.waitForScreen("Transfer successful", 20s)) << rig.screenText();
    ASSERT_TRUE(waitUntil([] { return transferLoad(transferState.transferActive) == 0; }));

    // The host starts a Quick B download: the session answers and runs to its end.
    ASSERT_TRUE(host.startSession()) << host.transcript();
    ASSERT_TRUE(host.transportParameters({1, 1, 8, 1})) << host.transcript();
    const std::string content = patternBytes(3000);
    ASSERT_TRUE(host.download("QUICK.BIN", content)) << host.transcript();
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "QUICK.BIN"), content);
    host.sendRaw("back in the terminal");
    EXPECT_TRUE(rig.waitForScreen("back in the terminal")) << rig.screenText();
    EXPECT_EQ(host.stray, "") << printable(host.stray);
}

INSTANTIATE_TEST_SUITE_P(When, HostStartedEscTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "DuringTheNotice" : "AfterTheNotice");
});

TEST_F(HostStartedBTest, WithoutAutomaticTransfersEnqLeavesNoTrace) {
    startWithAutomaticTransfers(0);
    // Cut in two because "b" is a hex digit and would be taken into the escape before it. The two
    // letters must appear side by side, so the ENQ may leave neither a character nor a gap.
    host.sendRaw(
        "a\x05"
        "b");
    ASSERT_TRUE(rig.waitForScreen("ab")) << rig.screenText();
    EXPECT_TRUE(host.quietFor(300ms)) << host.transcript();
    // The silence alone would not rule out a session that began and ended without a word; the
    // count does.
    EXPECT_EQ(hostBTransferCountForTests(), 0);
}

}  // namespace
}  // namespace korvante::test
