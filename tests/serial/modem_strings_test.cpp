// Modem strings in their escape form, the init string, both ways of hanging up and the Alt-H
// prompt, with the rig's loopback playing the modem.
#include "serial/modem_strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/host_terminal/beep.h"
#include "serial/port_fixture.h"

namespace korvante::test {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

class ModemStringsTest : public PortFixture {
  protected:
    ModemStringsTest() { openComPort(); }
    void expectHangUpBox();
    // The box is drawn before the cursor moves into it and is shown: wait for the whole prompt.
    bool waitForHangUpPrompt() {
        return rig.waitForScreen("Hang up (Y/N)?") && waitUntil([&] {
                   int row, col;
                   rig.cursor(row, col);
                   return row == 12 && col == 47 && !platform::consoleGetCursorType().hidden;
               });
    }
};

using Clock = std::chrono::steady_clock;

TEST_F(ModemStringsTest, EscapeFormBecomesTheBytesOnTheLine) {
    struct Case {
        std::string_view text;  // as stored, NULs included
        uint16_t length;
        std::string_view sent;
        int pauses;  // of 500 ms each
    };
    const Case cases[] = {
        {"ATE1 S7=255 S11=55 V1 X3 S0=0 ^M"sv, 32, "ATE1 S7=255 S11=55 V1 X3 S0=0 \r"sv, 0},
        {"^^"sv, 2, "^"sv, 0},
        {"^1"sv, 2, "1"sv, 0},
        {"^ ^@^A^["sv, 8, " @\x01\x1b"sv, 0},  // below "A" itself; from "A" up minus 40 hex
        {"^m^Z"sv, 4, "-\x1a"sv, 0},           // a lowercase letter gives 21 to 3A hex
        {"^\x80^\xff"sv, 4, "\x40\xbf"sv, 0},
        {"ATDT5551234"sv, 4, "ATDT"sv, 0},  // the length is the authority
        {"AT\0DT"sv, 5, "AT"sv, 0},         // a NUL ends it early
        {"AT^"sv, 3, "AT"sv, 0},            // a caret with nothing after it sends nothing
        {"AT^M"sv, 3, "AT"sv, 0},           // the character after it is not counted
        {"AT^\0M"sv, 5, "AT"sv, 0},
        {"A~B"sv, 3, "AB"sv, 1},
        {"^~"sv, 2, ""sv, 1},
        {"~"sv, 1, ""sv, 1},
        {""sv, 0, ""sv, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto start = Clock::now();
        sendModemString(c.text.data(), c.length);
        const auto took = Clock::now() - start;
        EXPECT_EQ(rig.takeLine(), std::string(c.sent));
        EXPECT_GE(took, c.pauses * 500ms);
    }
}

TEST_F(ModemStringsTest, InitStringIsSentAndTheModemsAnswerDiscarded) {
    // The modem's echo and answer are there before the first empty read: they must go.
    rig.hostSends("ATE1 S7=255 S11=55 V1 X3 S0=0 \r\r\nOK\r\n");
    sendInitString();
    EXPECT_EQ(rig.lineReceived(), "ATE1 S7=255 S11=55 V1 X3 S0=0 \r");
    EXPECT_EQ(rig.port().inputCount(), 0u);
    // What comes after the empty read stays for the receive thread.
    rig.hostSends("RING\r\n");
    EXPECT_EQ(rig.port().inputCount(), 6u);
    EXPECT_FALSE(portReadLock.isSet());
    EXPECT_FALSE(pauseFlag.isSet());
}

TEST_F(ModemStringsTest, StoredLengthsPastTheFieldStopAtItsEnd) {
    // A damaged file: a full answer field without a NUL and a length far beyond it.
    std::memset(setupRecord.answerString, 'A', sizeof setupRecord.answerString);
    setupRecord.answerLength = 60000;
    autoAnswer();
    EXPECT_EQ(rig.takeLine(), std::string(sizeof setupRecord.answerString, 'A'));

    std::strcpy(setupRecord.answerString, "ATS0=1^M");
    setupRecord.answerLength = 8;
    autoAnswer();
    EXPECT_EQ(rig.takeLine(), "ATS0=1\r");
}

TEST_F(ModemStringsTest, HangUpByDtrDropsItForOneSecond) {
    setupRecord.dtrControl = 1;
    const auto start = SerialClock::now();
    hangUp();
    const auto dtr = changesOf(LineSignal::Dtr);
    ASSERT_EQ(dtr.size(), 3u);  // raised by the open, then off and on
    EXPECT_EQ(dtr[1].value, 0u);
    EXPECT_EQ(dtr[2].value, 1u);
    EXPECT_GE(dtr[1].when - start, 250ms);
    EXPECT_GE(dtr[2].when - dtr[1].when, 1000ms);
    EXPECT_EQ(changesOf(LineSignal::Rts).size(), 1u);  // only the open
    EXPECT_EQ(rig.lineReceived(), "");
}

TEST_F(ModemStringsTest, HangUpByStringSendsItAndDiscardsTheAnswer) {
    setupRecord.dtrControl = 0;
    pauseReceiver();
    rig.hostSends("\r\nOK\r\n");
    const auto start = Clock::now();
    hangUp();
    const auto took = Clock::now() - start;
    resumeReceiver();
    EXPECT_EQ(rig.lineReceived(), "+++ATH\r");
    EXPECT_GE(took, 1500ms + 1000ms);  // three "~" and the second after it
    EXPECT_EQ(rig.port().inputCount(), 0u);
    EXPECT_EQ(changesOf(LineSignal::Dtr).size(), 1u);
}

constexpr uint8_t kPopup = 0x4F;

void ModemStringsTest::expectHangUpBox() {
    EXPECT_EQ(rig.cellChar(11, 30), 0xC9);
    EXPECT_EQ(rig.cellChar(11, 49), 0xBB);
    EXPECT_EQ(rig.cellChar(13, 30), 0xC8);
    EXPECT_EQ(rig.cellChar(13, 49), 0xBC);
    EXPECT_EQ(cellsText(12, 30, 20), "\xBA Hang up (Y/N)?   \xBA");
    EXPECT_EQ(rig.cellChar(11, 29), 'l');  // outside the box: untouched
    EXPECT_EQ(rig.cellChar(11, 50), 'l');
    for (int r = 11; r <= 13; ++r)
        for (int c = 30; c <= 49; ++c) ASSERT_EQ(rig.cellAttr(r, c), kPopup) << r << "," << c;
    int row, col;
    rig.cursor(row, col);
    EXPECT_EQ(row, 12);
    EXPECT_EQ(col, 47);
    EXPECT_FALSE(consoleGetCursorType().hidden);
}

TEST_F(ModemStringsTest, HangUpPromptYesDropsDtrAndRestoresTheScreen) {
    setupRecord.popupColors.normal = kPopup;
    fillScreen();
    consoleSetCursorPos(20, 5);
    const auto before = screenCells();
    auto done = runAside([] { hangUpPrompt(); });
    AnswerIfStuck stuck{rig, done, "n"};
    ASSERT_TRUE(waitForHangUpPrompt());
    expectHangUpBox();

    rig.typeKeys("xq\r\x1b");
    ASSERT_TRUE(rig.waitForKeysRead());
    EXPECT_TRUE(recordedTones().empty());
    expectHangUpBox();
    EXPECT_EQ(changesOf(LineSignal::Dtr).size(), 1u);

    rig.typeKeys("Y");
    // The answer is shown where the cursor was while the line is down.
    EXPECT_TRUE(waitUntil([&] { return rig.cellChar(12, 47) == 'Y'; }));
    EXPECT_EQ(rig.cellAttr(12, 47), kPopup);
    done.get();

    const auto dtr = changesOf(LineSignal::Dtr);
    ASSERT_EQ(dtr.size(), 3u);
    EXPECT_EQ(dtr[1].value, 0u);
    EXPECT_GE(dtr[2].when - dtr[1].when, 1000ms);
    EXPECT_EQ(changesOf(LineSignal::Rts).size(), 1u);
    EXPECT_EQ(screenCells(), before);
    int row, col;
    rig.cursor(row, col);
    EXPECT_EQ(row, 20);
    EXPECT_EQ(col, 5);
    EXPECT_FALSE(consoleGetCursorType().hidden);
}

TEST_F(ModemStringsTest, HangUpPromptNoSendsNothing) {
    for (const char* answer : {"n", "N"}) {
        SCOPED_TRACE(answer);
        fillScreen();
        consoleSetCursorPos(2, 70);
        const auto before = screenCells();
        auto done = runAside([] { hangUpPrompt(); });
        AnswerIfStuck stuck{rig, done, "n"};
        ASSERT_TRUE(waitForHangUpPrompt());
        rig.typeKeys(answer);
        done.get();
        EXPECT_EQ(screenCells(), before);
        int row, col;
        rig.cursor(row, col);
        EXPECT_EQ(row, 2);
        EXPECT_EQ(col, 70);
        EXPECT_EQ(changesOf(LineSignal::Dtr).size(), 1u);
        EXPECT_EQ(rig.lineReceived(), "");
    }
}

// A program on the line is not started again by the hang-up itself; the terminal says what does.
TEST_F(ModemStringsTest, HangingUpAProgramLineSaysThatAKeyStartsItAgain) {
    portClose(portHandle);
    setComDevice(1, "exec:/bin/sh");
    ASSERT_EQ(openPort(), 0);
    uint8_t lines = 0;
    ASSERT_EQ(portGetModemInput(portHandle, lines), kSerialOk);
    ASSERT_NE(lines & kModemDcd, 0);
    consoleSetCursorPos(3, 0);
    auto done = runAside([] { hangUpPrompt(); });
    AnswerIfStuck stuck{rig, done, "n"};
    ASSERT_TRUE(waitForHangUpPrompt());
    rig.typeKeys("y");
    done.get();
    EXPECT_TRUE(rig.waitForScreen(kProgramHungUpText)) << rig.screenText();
    ASSERT_EQ(portGetModemInput(portHandle, lines), kSerialOk);
    EXPECT_EQ(lines & kModemDcd, 0) << "started again by the hang-up";
}

}  // namespace
}  // namespace korvante::test
