/*
 * Runs the event notice and its alarm against the test console and compares the tones, cells,
 * overlay and terminal bytes they leave. A test first fills setupRecord and transferState, which
 * choose the text, colours, length and form of the notice, and then calls eventPopup. What is
 * visible during the alarm is captured from the bell hook, because the pop-up is gone by the time
 * eventPopup returns. Two kinds of reading are kept apart throughout: a snapshot includes what
 * lies on top, while screenCells and cellText read the screen beneath.
 */
#include "ui/event_notice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_terminal/host_terminal.h"
#include "support/concat.h"
#include "toolkit_fixture.h"
#include "ui/key_reader.h"
#include "ui/sounds.h"

namespace korvante::test {
namespace {

using platform::BeepTone;
using platform::consoleCellAt;
using platform::ConsoleFrame;

// Builds the tone record an alarm should leave: each pair is a 2000 tone and then a 1000 tone, so
// the vector holds twice as many entries as pairs. An alarm time of 3 gives 3 * 8 = 24 pairs, or
// 48 tones.
std::vector<BeepTone> alarmTones(int pairs) {
    std::vector<BeepTone> tones;
    for (int i = 0; i < pairs; ++i) {
        tones.push_back({2000, 50});
        tones.push_back({1000, 50});
    }
    return tones;
}

// Writes both flags on each call, so no test depends on what was there before. Active chooses
// between the call text and a transfer text, and failed matters only when active is set.
void setTransfer(bool active, bool failed) {
    transferState.transferActive = active ? 1 : 0;
    transferState.transferFailed = failed ? 1 : 0;
}

// What was shown while the alarm began: the bell of the first tone is rung on the notice's own
// thread, with its pop-up up.
class NoticeTest : public ToolkitTest {
  protected:
    NoticeTest() {
        platform::setBellHook([this] {
            // The hook runs at every bell, but only the first one may fill the frame; later bells
            // would replace the picture from the start of the alarm.
            if (!seen) {
                seen.emplace();
                platform::consoleSnapshot(*seen);
                popUpWasUp = platform::consolePopUpActive();
            }
        });
    }
    // Stays empty until a bell rings, so an empty value after eventPopup also proves that the
    // alarm was silent.
    std::optional<ConsoleFrame> seen;
    bool popUpWasUp = false;
};

TEST_F(ToolkitTest, TheAlarmSoundsEightPairsASecond) {
    setupRecord.alarmTime = 3;
    soundAlarm();
    EXPECT_EQ(platform::recordedTones(), alarmTones(24));
}

TEST_F(ToolkitTest, EscStopsTheAlarmAndOtherKeysAreDropped) {
    setupRecord.alarmTime = 3;
    // The ESC sits behind two keys the alarm has to drop to reach it, and two pairs instead of 24
    // show that it then stopped early.
    pushKeys({'a', kKeyF1, kKeyEsc, 'b'});
    soundAlarm();
    EXPECT_EQ(platform::recordedTones(), alarmTones(2));
    EXPECT_EQ(platform::kbdQueuedKeys(), 1u);  // the key after ESC is still there
    EXPECT_EQ(readKey(), 'b');
}

TEST_F(ToolkitTest, AnAlarmTimeOfZeroIsSilentAndReadsNoKey) {
    setupRecord.alarmTime = 0;
    // A running alarm would drop this key, so finding it still queued shows that the keyboard was
    // not read.
    pushKeys({'a'});
    soundAlarm();
    EXPECT_TRUE(platform::recordedTones().empty());
    EXPECT_EQ(platform::kbdQueuedKeys(), 1u);
}

struct NoticeCase {
    const char* name;
    bool transferActive;
    bool transferFailed;
    const char* text;
    // The text is centred in the 25 cells inside the frame, columns 26 to 50. "Call connected" has
    // 14 characters, so (25 - 14) / 2 = 5 and it starts at 26 + 5 = 31; the 19-character transfer
    // texts start at 26 + 3 = 29.
    int col;
    const char* resultLine;  // written to the terminal after the notice, or empty
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const NoticeCase& c, std::ostream* os) {
    *os << c.name;
}

// NoticeTest already brings in the test base class, so only the parameter interface is added;
// TestWithParam would add a second base.
class NoticeCases : public NoticeTest, public testing::WithParamInterface<NoticeCase> {};

TEST_P(NoticeCases, ShowsTheBoxOverTheTerminalThenLeavesTheResultLine) {
    const NoticeCase& c = GetParam();
    setupRecord.popupColors = {0x1E, 0x4F};
    setupRecord.alarmTime = 3;
    setTransfer(c.transferActive, c.transferFailed);
    paintPattern();
    // Row 20 lies below the box, which covers rows 10 to 14, so the result line and the restored
    // box area can be checked separately.
    platform::consoleSetCursorPos(20, 0);
    const auto before = screenCells();

    eventPopup();

    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(popUpWasUp);
    // This frame dates from the first bell. The checks after the tones read the console as
    // eventPopup left it.
    const ConsoleFrame& f = *seen;
    EXPECT_EQ(frameText(f, 10, 25, 27), concat("\xC9", std::string(25, '\xCD'), "\xBB"));
    EXPECT_EQ(frameText(f, 13, 25, 27), "\xBA  Press ESC to continue  \xBA");
    EXPECT_EQ(frameText(f, 14, 25, 27), concat("\xC8", std::string(25, '\xCD'), "\xBC"));
    const std::string text = c.text;
    EXPECT_EQ(frameText(f, 11, c.col, static_cast<int>(text.size())), text);
    EXPECT_EQ(f.cells[11][c.col].attr, 0x4F);
    // The first and last characters of the text carry the highlight colour, while the padding at
    // column 26 has the normal one, so the highlight covers the text and not the whole row.
    EXPECT_EQ(f.cells[11][c.col + static_cast<int>(text.size()) - 1].attr, 0x4F);
    EXPECT_EQ(f.cells[11][26].attr, 0x1E);
    EXPECT_EQ(f.cells[13][30].attr, 0x1E);
    EXPECT_EQ(f.cells[11][24], before[11 * 80 + 24]);  // transparent: the terminal around it
    EXPECT_EQ(f.cells[15][30], before[15 * 80 + 30]);
    EXPECT_TRUE(f.cursor.hidden);

    EXPECT_EQ(platform::recordedTones(), alarmTones(24));
    EXPECT_FALSE(platform::consolePopUpActive());
    EXPECT_FALSE(platform::consoleGetCursorType().hidden);  // only the pop-up's was hidden
    const std::string line = c.resultLine;
    // Compares the whole screen with the one before the notice. Only the first line.size() cells
    // of row 20 may differ, and there just the character is checked; with an empty result line
    // nothing may have changed.
    for (int r = 0; r < 25; ++r) {
        for (int col = 0; col < 80; ++col) {
            if (r == 20 && col < static_cast<int>(line.size())) {
                EXPECT_EQ(consoleCellAt(r, col).ch, static_cast<uint8_t>(line[col]));
            } else {
                ASSERT_EQ(consoleCellAt(r, col), before[r * 80 + col]) << r << "," << col;
            }
        }
    }
    int row = -1, col = -1;
    platform::consoleGetCursorPos(row, col);
    EXPECT_EQ(row, line.empty() ? 20 : 21);  // CR LF after the line
    EXPECT_EQ(col, 0);
}

// The second case sets failed without active and still expects the call text, so a failure left
// from an earlier transfer must not leak into it. The last argument turns each case's name into
// the test's name, which has to be unique.
INSTANTIATE_TEST_SUITE_P(
    Events, NoticeCases,
    testing::Values(NoticeCase{"CallConnected", false, false, "Call connected", 31, ""},
                    NoticeCase{"CallConnectedIgnoresAStaleFailure", false, true, "Call connected",
                               31, ""},
                    NoticeCase{"TransferSuccessful", true, false, "Transfer successful", 29,
                               "Transfer successful"},
                    NoticeCase{"TransferAborted", true, true, " Transfer aborted  ", 29,
                               " Transfer aborted  "}),
    [](const testing::TestParamInfo<NoticeCase>& info) { return info.param.name; });

TEST_F(NoticeTest, AlarmOnlyStillWritesTheTransferResult) {
    setupRecord.popups = 0;
    setupRecord.alarmTime = 1;
    setTransfer(true, true);
    platform::consoleSetCursorPos(3, 0);
    eventPopup();
    ASSERT_TRUE(seen.has_value());
    EXPECT_FALSE(popUpWasUp);
    // With pop-ups off the bell still rings, so a frame is captured, but the area where the box
    // would stand is blank in it.
    EXPECT_EQ(frameText(*seen, 11, 25, 27), std::string(27, ' '));
    EXPECT_EQ(platform::recordedTones(), alarmTones(8));
    EXPECT_EQ(cellText(3, 0, 20), " Transfer aborted   ");
    int row = -1, col = -1;
    platform::consoleGetCursorPos(row, col);
    EXPECT_EQ(row, 4);
    EXPECT_EQ(cellText(11, 25, 27), std::string(27, ' '));
}

TEST_F(NoticeTest, ASilentAlarmEndsThePopUpAtOnceAndTheNoticeStaysShown) {
    setupRecord.alarmTime = 0;
    paintPattern();
    const auto before = screenCells();
    eventPopup();
    // No tone means no bell, so the hook never ran.
    EXPECT_FALSE(seen.has_value());
    EXPECT_TRUE(platform::recordedTones().empty());
    EXPECT_FALSE(platform::consolePopUpActive());
    // The overlay is up at this point, yet these cells match because they are read from the screen
    // beneath it.
    EXPECT_EQ(screenCells(), before);
    EXPECT_TRUE(platform::consoleOverlayShown());
}

// After its alarm the notice stays over the screen, which goes on beneath it, until a key takes
// it down; an ESC during the alarm has already answered it.
TEST_F(NoticeTest, TheNoticeOutlivesItsAlarmUnlessEscEndedIt) {
    setupRecord.alarmTime = 3;
    setTransfer(false, false);
    paintPattern();
    const auto before = screenCells();
    eventPopup();
    ASSERT_TRUE(platform::consoleOverlayShown());
    ConsoleFrame shown;
    platform::consoleSnapshot(shown);
    EXPECT_EQ(frameText(shown, 11, 31, 14), "Call connected");
    EXPECT_EQ(frameText(shown, 13, 25, 27), "\xBA  Press ESC to continue  \xBA");
    EXPECT_EQ(shown.cells[9][25], before[9 * 80 + 25]);
    EXPECT_EQ(screenCells(), before) << "drawn over the screen, not into it";
    // Columns 0 to 6 of row 11 are left of the box, so one snapshot can show both the new text and
    // the notice on the same row.
    platform::consoleWriteCharStrAtt(11, 0, "beneath", 0x07);
    platform::consoleSnapshot(shown);
    EXPECT_EQ(frameText(shown, 11, 0, 7), "beneath");
    EXPECT_EQ(frameText(shown, 11, 31, 14), "Call connected");

    platform::KeyEvent esc{};
    esc.charCode = 0x1B;
    esc.scanCode = 0x01;
    EXPECT_TRUE(dismissNotice(esc));
    EXPECT_FALSE(platform::consoleOverlayShown());
    EXPECT_FALSE(dismissNotice(esc)) << "with no notice shown ESC is the host's";

    // Queued before the notice starts, so the alarm itself reads this ESC. It is used up there,
    // and no overlay is left for a second key to dismiss.
    pushKeys({kKeyEsc});
    eventPopup();
    EXPECT_FALSE(platform::consoleOverlayShown());
    EXPECT_EQ(platform::kbdQueuedKeys(), 0u);
}

// The receive thread gives the notice of a host-started transfer while the main thread goes on
// drawing: the notice stays on its pop-up, the drawing on the screen underneath.
TEST_F(ToolkitTest, ANoticeOnAnotherThreadLeavesTheMainThreadDrawing) {
    setupRecord.alarmTime = 2;
    setTransfer(true, false);
    std::mutex m;
    std::condition_variable cv;
    bool drawn = false;
    std::atomic<bool> alarmBegan{false};
    platform::setBellHook([&] {
        // exchange returns the old value, so only the first bell waits and the later ones pass
        // straight through. That holds the notice's thread in mid-alarm with its pop-up up while
        // the main thread draws; the five-second limit lets the alarm go on if the signal does not
        // come.
        if (alarmBegan.exchange(true)) return;
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return drawn; });
    });
    platform::consoleSetCursorPos(0, 0);

    std::thread receiveThread(eventPopup);
    // Drawing may start only once the other thread is inside the hook, otherwise the pop-up might
    // not be up yet.
    ASSERT_TRUE(waitUntil([&] { return alarmBegan.load(); }));

    ConsoleFrame shownNow;
    platform::consoleSnapshot(shownNow);
    EXPECT_EQ(frameText(shownNow, 11, 29, 19), "Transfer successful");
    // Columns 20 to 38 run across the left edge of the box at 25 and into its text at 29, so this
    // write would damage the notice if both shared one set of cells.
    platform::consoleWriteCharStrAtt(11, 20, "main thread drawing", 0x2A);
    platform::consoleWriteCharStrAtt(5, 0, "elsewhere", 0x07);
    EXPECT_EQ(cellText(11, 20, 19), "main thread drawing");  // underneath, for this thread
    platform::consoleSnapshot(shownNow);
    EXPECT_EQ(frameText(shownNow, 11, 29, 19), "Transfer successful");  // still shown on top
    {
        // The flag changes under the mutex so that the waiting thread cannot miss it between
        // testing the condition and going to sleep.
        std::lock_guard lock(m);
        drawn = true;
    }
    cv.notify_all();
    // The result line and the full tone record exist only after eventPopup has returned, so the
    // final checks wait for the join.
    receiveThread.join();

    EXPECT_FALSE(platform::consolePopUpActive());
    EXPECT_EQ(cellText(11, 20, 19), "main thread drawing");
    EXPECT_EQ(consoleCellAt(11, 20).attr, 0x2A);
    EXPECT_EQ(cellText(5, 0, 9), "elsewhere");
    EXPECT_EQ(cellText(0, 0, 19), "Transfer successful");
    // The box's corner stood here; blanks show that closing the pop-up left nothing of it in the
    // screen.
    EXPECT_EQ(cellText(10, 25, 2), "  ");
    EXPECT_EQ(platform::recordedTones(), alarmTones(16));
}

// A pseudo-terminal as the user's terminal, so the notification's bytes can be read.
class NoticeOnATerminal : public ToolkitTest {
  protected:
    NoticeOnATerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave side can be opened only after grantpt and unlockpt. If a step fails, slave
        // stays -1 and the test stops at its first assertion.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
    ~NoticeOnATerminal() override {
        // The terminal state is reset before the descriptors it was started with are closed.
        platform::resetHostTerminalState();
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    // Reads what the terminal was sent until it holds `text` or five seconds pass.
    bool terminalGot(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (bytes.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd p{master, POLLIN, 0};
            // A timeout and an error both go round again; the short 20 ms wait keeps the deadline
            // check above running.
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) bytes.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    int master = -1;
    int slave = -1;
    // Grows over the whole test and is never cleared, so a later search also sees earlier output
    // and a wait needs a text that has not been sent before.
    std::string bytes;
};

TEST_F(NoticeOnATerminal, AUserElsewhereGetsADesktopNotification) {
    ASSERT_GE(slave, 0);
    ASSERT_EQ(platform::hostTerminalStart(slave, slave), 0);
    setupRecord.alarmTime = 0;
    setTransfer(true, true);

    platform::hostSetFocus(true);
    eventPopup();
    platform::hostSetFocus(false);
    eventPopup();
    ASSERT_TRUE(terminalGot("\x1b]777;notify;KORVANTE;Transfer aborted\x07"));
    // Equal first and last positions rule out a second notification, though they would also match
    // if there were none; the next check shows that there is one.
    EXPECT_EQ(bytes.find("\x1b]9;"), bytes.rfind("\x1b]9;"));  // once: not while focused
    EXPECT_NE(bytes.find("\x1b]9;Transfer aborted\x07"), std::string::npos);

    // Alarm only: no pop-up, so nothing to tell the desktop either.
    setupRecord.popups = 0;
    setTransfer(false, false);
    eventPopup();
    // Output arrives in order, so once this probe has been read, anything the notice had sent
    // before it would be in bytes too.
    platform::hostNotify("probe", "end");
    ASSERT_TRUE(terminalGot("end\x07"));
    EXPECT_EQ(bytes.find("Call connected"), std::string::npos);
}

}  // namespace
}  // namespace korvante::test
