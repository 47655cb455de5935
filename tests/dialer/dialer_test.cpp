// The dialer against a scripted modem on the rig's loopback: what reaches the line, how the
// modem's answers and the user's keys end a wait, the dial window, redialing, queue dialing,
// redial and manual dial.
#include "dialer/dialer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dialer/modem_fixture.h"
#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/threads.h"
#include "support/concat.h"

namespace korvante::test {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

class DialerTest : public ModemFixture {
  protected:
    // A row of the dial window: its side borders round 44 cells holding texts at their columns.
    static std::string inside(std::initializer_list<std::pair<int, std::string_view>> texts) {
        std::string cells(44, ' ');
        for (const auto& [col, text] : texts) cells.replace(col - 1, text.size(), text);
        return concat("\xB3", cells, "\xB3");
    }
};

// --- one exchange ---

TEST_F(DialerTest, DialLineIsPrefixFifteenCharactersSuffixWithTheEntrysLineSettings) {
    putEntry(1, "555-1234", 2400, 'E', '7', '1');
    // Left over from before the call: the flush must drop it, so it cannot answer the dial.
    rig.hostSends("CONNECT 9600\r\n");
    ScriptedModem modem(rig.port(), dialReplies({"ATDT       555-1234\r\r\nCONNECT 1200\r\n"}));

    EXPECT_EQ(DialNumber(1), 1);
    EXPECT_EQ(loadDialResult(), 2);
    EXPECT_EQ(modem.lines(), std::vector<std::string>{"ATDT       555-1234\r"});  // no hang-up
    EXPECT_EQ(rig.port().baudRate(), 2400u);
    EXPECT_EQ(rig.port().lineControl(), (platform::LineControl{7, 2, 1}));
    // The entry's settings are the line settings from now on.
    EXPECT_EQ(+setupRecord.baudRate, 2400);
    EXPECT_EQ(setupRecord.dataBits, 7);
    EXPECT_EQ(setupRecord.parity, 2);
    EXPECT_EQ(setupRecord.stopBits, 1);
    EXPECT_EQ(lastDialedEntry, 1);
    EXPECT_EQ(dialedEntry, &directoryEntry(1));
}

TEST_F(DialerTest, NumberCharactersAndAccessCodes) {
    struct Case {
        std::string_view number;
        std::string_view codeA;
        int lengthA;
        std::string_view sent;  // the 15 characters between prefix and suffix, expanded
    };
    const Case cases[] = {
        {"A123", "9,", 2, "           9,123"},
        {"A123", "", 0, "           123"},         // an empty code sends nothing
        {"A123", "9,8,7", 2, "           9,123"},  // the length byte is the authority
        {"B5", "", 0, "             5"},           // so is B's, which is empty
        {"9W555-1234", "", 0, "     9W555-1234"},  // dial modifiers go to the modem as typed
        {"a123G", "9,", 2, "          a123G"},     // above "F": not a code, sent unchanged
        {"(555) 123", "", 0, "      (555) 123"},   // blanks inside and leading are kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.number));
        setAccessCode(0, c.codeA, c.lengthA);
        putEntry(1, c.number);
        ScriptedModem modem(rig.port(), dialReplies({"CONNECT\r"}));
        EXPECT_EQ(DialNumber(1), 0);
        EXPECT_EQ(modem.dialLines(),
                  std::vector<std::string>{"ATDT"s + std::string(c.sent) + "\r"});
    }
}

TEST_F(DialerTest, ModemAnswersGiveTheirResultAndOnlyFailuresHangUp) {
    struct Case {
        std::string_view answer;
        int status;
        uint8_t result;
    };
    const Case cases[] = {
        {"\r\nCONNECT 1200\r\n", 1, 2},  // string 1 ("CONNECT" CR) fails at the blank
        {"CONNECT\r", 0, 1},
        {"xCONNECT\r", 0, 1},  // a mismatch before the start is harmless
        {"CONNECT 2400\r", 2, 3},
        {"RINGING\r\nCONNECT 9600\r", 3, 4},
        {"VOICE\r", 4, 5},
        {"BUSY\r", 5, 6},
        {"NO CARRIER\r", 6, 7},
        {"TIMEOUT\r", 7, 8},
        {"NO DIAL TONE\r", 8, 9},
        {"CCONNECT\r", 7, 8},  // the second C resets string 1 without starting it again
        {"BUSCONNECT 2400\r", 2, 3},
        // A Hayes modem's own words that no connect string spells: a connection at a speed no
        // string names is a connection, and NO DIALTONE is the NO DIAL TONE string's result.
        {"\r\nCONNECT 19200\r\n", 0, 1},
        {"CONNECT 4800\r", 0, 1},
        {"CONNECT 115200/ARQ\r", 0, 1},
        {"\r\nNO DIALTONE\r\n", 8, 9},
    };
    setupRecord.carrierTimeout = 3;
    putEntry(1, "5551234");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer));
        ScriptedModem modem(rig.port(), dialReplies({std::string(c.answer)}));
        EXPECT_EQ(DialNumber(1), c.status);
        EXPECT_EQ(loadDialResult(), c.result);
        const bool hungUp = c.result >= 5;
        if (hungUp) {
            ASSERT_TRUE(modem.waitForLines(2));
            EXPECT_EQ(modem.lines()[1], "ATH\r");
        }
        EXPECT_EQ(modem.lines().size(), hungUp ? 2u : 1u);
    }
}

TEST_F(DialerTest, AnEmptyConnectStringIsCompletedOnlyByAZeroByte) {
    std::memset(setupRecord.connectStrings[kModemVoice], 0, 23);
    // What a cleared field may still hold after its NUL must not matter.
    std::memcpy(setupRecord.connectStrings[kModemVoice] + 1, "OICE", 4);
    setupRecord.carrierTimeout = 3;
    putEntry(1, "5551234");
    {
        ScriptedModem modem(rig.port(), dialReplies({"VOICE\rOICE\r"}));
        EXPECT_EQ(DialNumber(1), 7);  // nothing matched: the timeout
    }
    {
        ScriptedModem modem(rig.port(), dialReplies({"\r\n"s + '\0'}));
        EXPECT_EQ(DialNumber(1), 4);
        EXPECT_EQ(loadDialResult(), 5);
    }
}

TEST_F(DialerTest, SilentModemTimesOutAfterCarrierTimeoutEmptyReads) {
    putEntry(1, "5551234");
    struct Case {
        uint8_t carrierTimeout;
        int ticks;
    };
    for (const Case c : {Case{5, 5}, Case{1, 1}, Case{0, 256}}) {
        SCOPED_TRACE(c.carrierTimeout);
        setupRecord.carrierTimeout = c.carrierTimeout;
        ScriptedModem modem(rig.port(), dialReplies({}));
        EXPECT_EQ(DialNumber(1), 7);
        EXPECT_EQ(loadDialResult(), 8);
        EXPECT_EQ(lastWaitTicksForTests(), c.ticks);
        ASSERT_TRUE(modem.waitForLines(2));
        EXPECT_EQ(modem.lines()[1], "ATH\r");
    }
}

TEST_F(DialerTest, KeysWhileWaiting) {
    struct Case {
        std::string_view what;
        std::function<void()> press;
        int status;
        uint8_t result;
    };
    const Case cases[] = {
        {"SPACE", [] { pushChar(' '); }, 9, 0xB9},
        {"DEL", [] { pushDel(); }, 10, 0xD3},
        {"ESC", [] { pushChar(27); }, 11, 0x81},
        // Any other key is taken and dropped; the wait goes on to its timeout.
        {"x", [] { pushChar('x'); }, 7, 8},
    };
    setupRecord.carrierTimeout = 20;
    putEntry(1, "5551234");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what));
        ScriptedModem modem(rig.port(), dialReplies({}, [&](int) { c.press(); }));
        EXPECT_EQ(DialNumber(1), c.status);
        EXPECT_EQ(loadDialResult(), c.result);
        EXPECT_EQ(platform::kbdQueuedKeys(), 0u);
        ASSERT_TRUE(modem.waitForLines(2));  // every key result hangs up
        EXPECT_EQ(modem.lines()[1], "ATH\r");
    }
}

TEST_F(DialerTest, ParityLetters) {
    // M and S are not in the editor's lists but can be in a file; any other letter dials
    // without parity.
    const std::pair<char, uint8_t> cases[] = {{'N', 0}, {'O', 1}, {'E', 2}, {'M', 3},
                                              {'S', 4}, {'X', 0}, {'e', 0}, {'\0', 0}};
    for (const auto& [letter, code] : cases) {
        SCOPED_TRACE(letter);
        setupRecord.parity = 9;
        putEntry(1, "5551234", 1200, letter);
        ScriptedModem modem(rig.port(), dialReplies({"CONNECT\r"}));
        EXPECT_EQ(DialNumber(1), 0);
        EXPECT_EQ(setupRecord.parity, code);
    }
}

// --- the window ---

TEST_F(DialerTest, DialWindowShowsTheEntryAndItsStatusThenCloses) {
    const std::string before = rig.screenText();
    setupRecord.popupColors.normal = 0x1E;
    putEntry(4, "A123", 19200, 'E', '7', '1', "   Far Away BBS", "");
    ScriptedModem modem(rig.port(),
                        dialReplies({"CONNECT 2400\r", "BUSY\r", "\r\nCONNECT 19200\r\n"}));

    EXPECT_EQ(DialAttempt(4), 2);
    EXPECT_EQ(dialWindowState, 1);
    std::vector<std::string> expected = {
        concat("\xDA", std::string(44, '\xC4'), "\xBF"),
        inside({{10, "Dialing Number"}}),
        concat("\xC3", std::string(44, '\xC4'), "\xB4"),
        inside({{2, "      NAME:"}, {15, "Far Away BBS"}}),
        inside({{2, "    NUMBER:"}, {15, "A123"}}),
        inside({{2, "PARAMETERS:"}, {15, "19200,E,7,1.5"}}),
        inside({{2, "    STATUS:  Dialing      "}, {15, "CONNECT 2400"}}),
        inside({{2, "DIAL COUNT:"}, {15, "1"}}),
        inside({}),
        inside({{3, "[ESC] exit   [DEL] remove  [SPACE] repeat"}}),
        concat("\xC0", std::string(44, '\xC4'), "\xD9"),
    };
    for (int r = 0; r < 11; ++r) {
        EXPECT_EQ(rig.screenRow(5 + r).substr(5, 46), expected[r]) << "window row " << r;
        EXPECT_EQ(rig.cellAttr(5 + r, 5), 0x1E);
        EXPECT_EQ(rig.cellAttr(5 + r, 30), 0x1E);
    }

    // A second attempt in the same window: the count goes on, the status is rewritten.
    EXPECT_EQ(DialAttempt(4), 5);
    expected[6] = inside({{2, "    STATUS:  Dialing      "}, {15, "BUSY        "}});
    expected[7] = inside({{2, "DIAL COUNT:"}, {15, "2"}});
    for (int r = 0; r < 11; ++r) {
        EXPECT_EQ(rig.screenRow(5 + r).substr(5, 46), expected[r]) << "window row " << r;
    }

    // A connection no connect string names is told in the modem's own words, at once.
    EXPECT_EQ(DialAttempt(4), 0);
    expected[6] = inside({{2, "    STATUS:  Dialing      "}, {15, "CONNECT 19200"}});
    expected[7] = inside({{2, "DIAL COUNT:"}, {15, "3"}});
    for (int r = 0; r < 11; ++r) {
        EXPECT_EQ(rig.screenRow(5 + r).substr(5, 46), expected[r]) << "window row " << r;
    }

    dialWindowState = 2;
    EXPECT_EQ(DialAttempt(4), 0);
    EXPECT_EQ(dialWindowState, 0);
    EXPECT_EQ(dialCount, 1);
    EXPECT_EQ(rig.screenText(), before);
    EXPECT_EQ(modem.dialLines().size(), 3u);
}

// --- single dialing ---

TEST_F(DialerTest, EmptySlotOnlyBeeps) {
    ScriptedModem modem(rig.port(), dialReplies({"CONNECT\r"}));
    for (int n : {1, 201, 0, 202}) {
        SCOPED_TRACE(n);
        platform::startToneRecording();
        EXPECT_EQ(DialEntry(n), -1);
        EXPECT_TRUE(errorBeeped());
    }
    EXPECT_EQ(lastDialedEntry, 0);
    EXPECT_TRUE(modem.lines().empty());
    EXPECT_EQ(rig.port().inputCount(), 0u);
}

TEST_F(DialerTest, SpaceWhileWaitingRedialsAtOnceAndTheConnectGivesTheNotice) {
    putEntry(2, "5551234");
    const std::string before = rig.screenText();
    ScriptedModem modem(rig.port(), dialReplies({"", "CONNECT 1200\r"}, [](int dial) {
                            if (dial == 0) pushChar(' ');
                        }));
    EXPECT_EQ(runDial([] { return DialEntry(2); }), 1);
    EXPECT_EQ(modem.lines(),
              (std::vector<std::string>{dialLine("5551234"), "ATH\r", dialLine("5551234")}));
    EXPECT_EQ(loadDialResult(), 2);
    EXPECT_GT(alarmTones(), 0);
    EXPECT_EQ(dialWindowState, 0);
    EXPECT_EQ(rig.screenText(), before);
}

TEST_F(DialerTest, EntryWithAScriptConnectsWithoutTheNotice) {
    putEntry(2, "5551234", 1200, 'N', '8', '0', "BBS", "LOGIN");
    ScriptedModem modem(rig.port(), dialReplies({"CONNECT\r"}));
    EXPECT_EQ(runDial([] { return DialEntry(2); }), 1);
    EXPECT_EQ(alarmTones(), 0);
}

TEST_F(DialerTest, FailedAttemptsRedialUntilTheConnect) {
    putEntry(2, "5551234");
    setupRecord.carrierTimeout = 3;
    ScriptedModem modem(rig.port(), dialReplies({"BUSY\r", "", "NO CARRIER\r", "CONNECT\r"}));
    EXPECT_EQ(runDial([] { return DialEntry(2); }), 1);
    EXPECT_EQ(modem.dialLines().size(), 4u);
    EXPECT_EQ(loadDialResult(), 1);
}

TEST_F(DialerTest, EscAndDelStopSingleDialing) {
    struct Case {
        std::string_view what;
        std::function<void()> press;
        uint8_t result;
    };
    const Case cases[] = {
        {"ESC", [] { pushChar(27); }, 0x81},
        {"DEL", [] { pushDel(); }, 0xD3},
    };
    putEntry(2, "5551234");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what));
        ScriptedModem modem(rig.port(), dialReplies({}, [&](int) { c.press(); }));
        EXPECT_EQ(runDial([] { return DialEntry(2); }), -1);
        EXPECT_EQ(loadDialResult(), c.result);
        EXPECT_EQ(modem.dialLines().size(), 1u);
        EXPECT_EQ(dialWindowState, 0);
    }
}

TEST_F(DialerTest, EscBetweenAttemptsStopsAfterTheFailure) {
    putEntry(2, "5551234");
    // The answer is there before the key, so the wait ends with BUSY and the key waits for the
    // look at the keyboard between the attempts.
    ScriptedModem modem(rig.port(), [](const std::string& line) {
        if (line.rfind("ATH", 0) == 0) pushChar(27);
        return line.rfind("ATDT", 0) == 0 ? "BUSY\r"s : ""s;
    });
    EXPECT_EQ(runDial([] { return DialEntry(2); }), -1);
    EXPECT_EQ(loadDialResult(), 6);
    EXPECT_EQ(modem.dialLines().size(), 1u);
    EXPECT_EQ(dialWindowState, 0);
}

// --- queue dialing ---

class QueueDialTest : public DialerTest {
  protected:
    QueueDialTest() {
        putEntry(3, "333").mark = kMarkQueued;
        putEntry(5, "555");  // in use, not marked
        putEntry(7, "777").mark = kMarkQueued;
    }
    // The entries dialed, told by their numbers.
    static std::vector<std::string> dialed(ScriptedModem& modem) {
        std::vector<std::string> out;
        for (const std::string& l : modem.dialLines()) out.push_back(l.substr(16, 3));
        return out;
    }
};

TEST_F(QueueDialTest, CyclesTheMarkedEntriesUntilOneConnectsAndUnmarksIt) {
    ScriptedModem modem(rig.port(), dialReplies({"BUSY\r", "BUSY\r", "BUSY\r", "CONNECT 2400\r"}));
    EXPECT_EQ(runDial(QueueDial), 1);
    EXPECT_EQ(dialed(modem), (std::vector<std::string>{"333", "777", "333", "777"}));
    EXPECT_EQ(directoryEntry(7).mark, kMarkBlank);
    EXPECT_EQ(directoryEntry(3).mark, kMarkQueued);  // unsuccessful entries stay queued
    EXPECT_EQ(lastDialedEntry, 7);
    EXPECT_EQ(loadDialResult(), 3);
    EXPECT_GT(alarmTones(), 0);
    EXPECT_EQ(dialWindowState, 0);
}

TEST_F(QueueDialTest, DelAfterABusyRemovesTheEntryAndTheQueueGoesOnWithTheRest) {
    ScriptedModem modem(rig.port(), dialReplies({"BUSY\r", "BUSY\r", "CONNECT\r"}, [](int dial) {
                            if (dial == 0) pushDel();
                        }));
    EXPECT_EQ(runDial(QueueDial), 1);
    EXPECT_EQ(dialed(modem), (std::vector<std::string>{"333", "777", "777"}));
    EXPECT_EQ(directoryEntry(3).mark, kMarkBlank);
    EXPECT_EQ(directoryEntry(7).mark, kMarkBlank);
}

TEST_F(QueueDialTest, DelWhileWaitingRemovesTheEntryAndSpaceRedialsIt) {
    ScriptedModem modem(rig.port(), dialReplies({"", "", "CONNECT\r"}, [](int dial) {
                            if (dial == 0) pushChar(' ');  // 3 again
                            if (dial == 1) pushDel();      // 3 off the queue
                        }));
    EXPECT_EQ(runDial(QueueDial), 1);
    EXPECT_EQ(dialed(modem), (std::vector<std::string>{"333", "333", "777"}));
    EXPECT_EQ(directoryEntry(3).mark, kMarkBlank);
}

TEST_F(QueueDialTest, EveryMarkRemovedEmptiesTheQueue) {
    ScriptedModem modem(rig.port(), dialReplies({}, [](int) { pushDel(); }));
    auto done = std::async(std::launch::async, QueueDial);
    EXPECT_TRUE(rig.waitForScreen("Dialing queue empty"));
    EXPECT_EQ(finish(done), 0);
    EXPECT_EQ(dialed(modem), (std::vector<std::string>{"333", "777"}));
    EXPECT_EQ(dialWindowState, 0);
}

TEST_F(QueueDialTest, EscOrAnotherKeyStopsTheQueue) {
    {
        ScriptedModem modem(rig.port(), dialReplies({}, [](int) { pushChar(27); }));
        EXPECT_EQ(runDial(QueueDial), 0);
        EXPECT_EQ(dialed(modem), std::vector<std::string>{"333"});
    }
    {
        // A key other than SPACE or DEL after a failed attempt.
        ScriptedModem modem(rig.port(), [](const std::string& line) {
            if (line.rfind("ATH", 0) == 0) pushChar('q');
            return line.rfind("ATDT", 0) == 0 ? "NO CARRIER\r"s : ""s;
        });
        EXPECT_EQ(runDial(QueueDial), 0);
        EXPECT_EQ(dialed(modem), std::vector<std::string>{"333"});
    }
    EXPECT_EQ(directoryEntry(3).mark, kMarkQueued);
    EXPECT_EQ(directoryEntry(7).mark, kMarkQueued);
    EXPECT_EQ(dialWindowState, 0);
}

TEST_F(DialerTest, QueueWithNothingMarkedOrNoDirectory) {
    putEntry(3, "333");
    ScriptedModem modem(rig.port(), dialReplies({"CONNECT\r"}));
    {
        auto done = std::async(std::launch::async, QueueDial);
        EXPECT_TRUE(rig.waitForScreen("Dialing queue empty"));
        EXPECT_EQ(finish(done), 0);
    }
    directoryState = -1;
    {
        auto done = std::async(std::launch::async, QueueDial);
        EXPECT_TRUE(rig.waitForScreen("Unable to access directory: Invalid KORVANTE.DIR"));
        EXPECT_EQ(finish(done), -1);
    }
    EXPECT_TRUE(modem.lines().empty());
}

TEST_F(DialerTest, QueueLoadsTheDirectoryOnFirstUse) {
    directoryState = 0;
    // No file anywhere: the first use creates an empty directory, so the queue is empty.
    auto done = std::async(std::launch::async, QueueDial);
    EXPECT_TRUE(rig.waitForScreen("Dialing queue empty"));
    EXPECT_EQ(finish(done), 0);
    EXPECT_EQ(directoryState, 1);
}

// --- redial and manual dial ---

TEST_F(DialerTest, RedialBeforeAnyDialSaysSo) {
    auto done = std::async(std::launch::async, RedialLast);
    EXPECT_TRUE(rig.waitForScreen("No number to redial"));
    EXPECT_EQ(finish(done), -1);
}

TEST_F(DialerTest, ManualDialThenRedialDialsTheTypedNumberAgain) {
    putEntry(1, "111");
    ScriptedModem modem(rig.port(), dialReplies({"CONNECT\r", "CONNECT\r"}));
    // Name, number, then the four lists as they stand and an empty script.
    rig.typeKeys("Test\r555 1234\r\r\r\r\r\r");
    EXPECT_EQ(runDial(ManualDial), 1);
    EXPECT_EQ(lastDialedEntry, ManualDialSlot);
    EXPECT_EQ(directoryModified, 0);
    EXPECT_EQ(runDial(RedialLast), 1);
    EXPECT_EQ(modem.dialLines(),
              (std::vector<std::string>{dialLine("555 1234"), dialLine("555 1234")}));
}

TEST_F(DialerTest, ManualDialLeftInTheEditorDialsNothing) {
    putEntry(1, "111");
    lastDialedEntry = 1;
    ScriptedModem modem(rig.port(), dialReplies({"CONNECT\r"}));
    rig.typeKeys("Test\x1b");
    EXPECT_EQ(runDial(ManualDial), -1);
    EXPECT_EQ(directoryEntry(ManualDialSlot).inUse, 0);
    EXPECT_EQ(lastDialedEntry, 1);
    EXPECT_TRUE(modem.lines().empty());
}

TEST_F(DialerTest, RedialDialsWhatTheSlotHoldsNow) {
    putEntry(6, "666");
    ScriptedModem modem(rig.port(), dialReplies({"CONNECT\r", "CONNECT\r"}));
    EXPECT_EQ(runDial([] { return DialEntry(6); }), 1);
    putEntry(6, "999");  // the entry was changed meanwhile
    EXPECT_EQ(runDial(RedialLast), 1);
    EXPECT_EQ(modem.dialLines(), (std::vector<std::string>{dialLine("666"), dialLine("999")}));
    directoryEntry(6) = EmptyEntry;  // and then deleted: an empty slot only beeps
    platform::startToneRecording();
    EXPECT_EQ(RedialLast(), -1);
    EXPECT_TRUE(errorBeeped());
    EXPECT_EQ(modem.dialLines().size(), 2u);
}

// --- the dial frame ---

class DialFrameTest : public DialerTest {
  protected:
    // What the frame had set up when its command ran.
    struct Inside {
        uint16_t readTimeout = 0;
        uint8_t readMode = 0;
        int priorityClass = 0;
        uint8_t dialResult = 0;
        bool paused = false;
        bool cursorHidden = false;
    };

    // Runs the frame for a key with a command that records the frame and leaves `result` as
    // the dial's result.
    Inside runFrame(uint8_t scan, uint8_t result) {
        Inside in;
        setCommandActionForTests(scan, [&] {
            platform::DeviceControlBlock dcb{};
            EXPECT_EQ(platform::portGetDcb(portHandle, dcb), 0);
            in = {dcb.usReadTimeout,
                  static_cast<uint8_t>(dcb.fbTimeout & platform::kReadModeMask),
                  platform::currentPriorityClass(),
                  loadDialResult(),
                  pauseFlag.isSet(),
                  platform::consoleGetCursorType().hidden};
            storeDialResult(result);
        });
        runCommand(scan);
        return in;
    }
};

TEST_F(DialFrameTest, SettingsDuringTheCommandAndAfter) {
    struct Case {
        uint8_t scan;
        bool hidesCursor;
    };
    const Case cases[] = {
        {0x20, false},
        {0x10, true},
        {0x13, true},
    };
    setupRecord.downloadPriority = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.scan));
        storeDialResult(3);  // a call from before: the frame starts with no result
        const Inside in = runFrame(c.scan, 7);
        EXPECT_EQ(in.readTimeout, 100);
        EXPECT_EQ(in.readMode, platform::kReadModeNormal);
        EXPECT_EQ(in.priorityClass, platform::kPriorityTimeCritical);
        EXPECT_EQ(in.dialResult, 255);
        EXPECT_TRUE(in.paused);
        EXPECT_EQ(in.cursorHidden, c.hidesCursor);

        platform::DeviceControlBlock dcb{};
        ASSERT_EQ(platform::portGetDcb(portHandle, dcb), 0);
        EXPECT_EQ(dcb.fbTimeout & platform::kReadModeMask, platform::kReadModeWait);
        EXPECT_EQ(platform::currentPriorityClass(), platform::kPriorityRegular);
        EXPECT_FALSE(pauseFlag.isSet());
        EXPECT_FALSE(platform::consoleGetCursorType().hidden);
        EXPECT_EQ(loadDialResult(), 7);
    }
    // No call was made: no online line, no call record, no script.
    EXPECT_EQ(onlineLinesForTests(), 0);
    EXPECT_EQ(callStartsForTests(), 0);
    EXPECT_EQ(entryScriptRunsForTests(), 0);
}

TEST_F(DialFrameTest, AConnectedDialGetsTheOnlineLineTheCallRecordAndTheScript) {
    for (uint8_t result : {1, 4}) {
        runFrame(0x10, result);
        EXPECT_EQ(loadDialResult(), result);
    }
    EXPECT_EQ(onlineLinesForTests(), 2);
    EXPECT_EQ(callStartsForTests(), 2);
    EXPECT_EQ(entryScriptRunsForTests(), 2);
    runFrame(0x13, 255);  // Alt-R before any dial: nothing dialed
    EXPECT_EQ(entryScriptRunsForTests(), 2);
}

TEST_F(DialFrameTest, QueueKeyDialsThroughTheFrame) {
    putEntry(3, "333").mark = kMarkQueued;
    ScriptedModem modem(rig.port(), dialReplies({"CONNECT 2400\r"}));
    EXPECT_EQ(runDial([] {
                  runCommand(0x10);
                  return 0;
              }),
              0);
    EXPECT_EQ(modem.dialLines(), std::vector<std::string>{dialLine("333")});
    EXPECT_EQ(loadDialResult(), 3);
    EXPECT_EQ(entryScriptRunsForTests(), 1);
    EXPECT_EQ(directoryEntry(3).mark, kMarkBlank);
}

}  // namespace
}  // namespace korvante::test
