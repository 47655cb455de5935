/*
 * Checks how key events become single codes and how the record of the last key follows each read.
 * Keys are queued first and then taken by readKey or pollKey on the test thread, while
 * currentKeyEvent and keyEventChar look at the shared record without taking a key. Two short tests
 * cover the cursor and the error beep.
 */
#include "ui/key_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "toolkit_fixture.h"
#include "ui/cursor.h"
#include "ui/sounds.h"

namespace korvante::test {
namespace {

using platform::KeyEvent;
using platform::keyForChar;
using platform::keyForScan;

struct CodeCase {
    KeyEvent key;
    int code;
};

TEST_F(ToolkitTest, ReadKeyGivesCharactersOrMinusTheScanCode) {
    const CodeCase cases[] = {
        {keyForChar('a'), 'a'},
        {keyForChar('\r'), kKeyEnter},
        {platform::keyForKeypad('\r'), kKeyEnter},  // keypad Enter: CR with scan code E0
        {keyForChar(0x1B), kKeyEsc},
        {keyForChar(0x08), kKeyBackspace},
        {keyForChar(0xFF), 255},
        {keyForScan(0x3B), kKeyF1},
        {keyForScan(0x48, 0xE0), kKeyUp},  // the grey cursor block
        {keyForScan(0x53, 0xE0), kKeyDel},
        {platform::keyForAlt('x'), -0x2D},
        {keyForChar(0xE0), 0xE0},  // the character E0 typed by its code is no grey key
    };
    // All keys are queued before the first read, so the second loop also proves that they come out
    // in order.
    for (const CodeCase& c : cases) platform::kbdPushKey(c.key);
    for (const CodeCase& c : cases) {
        EXPECT_EQ(readKey(), c.code)
            << "char " << int(c.key.charCode) << " scan " << int(c.key.scanCode);
        const KeyEvent seen = currentKeyEvent();
        EXPECT_EQ(seen.charCode, c.key.charCode);
        EXPECT_EQ(seen.scanCode, c.key.scanCode);
        EXPECT_EQ(seen.status & platform::kKeyStatusFinal, platform::kKeyStatusFinal);
    }
}

TEST_F(ToolkitTest, PollKeyReturnsZeroAtOnceAndClearsTheRecord) {
    platform::kbdPushKey(keyForScan(0x50));
    EXPECT_EQ(pollKey(), kKeyDown);
    EXPECT_EQ(currentKeyEvent().scanCode, 0x50);
    EXPECT_EQ(pollKey(), 0);
    // An empty poll wipes the record, so the Down key just read can't be mistaken for a new one.
    EXPECT_EQ(currentKeyEvent().status, 0);
    EXPECT_EQ(currentKeyEvent().scanCode, 0);
}

// Another thread (the B engine) watches the record for ESC while keys are read.
TEST_F(ToolkitTest, TheKeyRecordCanBeWatchedFromAnotherThread) {
    std::atomic<bool> sawEsc{false};
    std::thread watcher([&] { sawEsc = waitUntil([] { return keyEventChar() == 0x1B; }); });
    // ESC comes last because each read replaces the record: with no read after it, it stays there
    // until the watcher has seen it.
    pushKeys({'a', 'b', kKeyEsc});
    EXPECT_EQ(readKey(), 'a');
    EXPECT_EQ(readKey(), 'b');
    EXPECT_EQ(readKey(), kKeyEsc);
    watcher.join();
    EXPECT_TRUE(sawEsc);
}

TEST_F(ToolkitTest, HidingAndShowingTheCursorKeepsItsShape) {
    platform::consoleSetCursorType({3, 7, false});
    hideCursor();
    EXPECT_EQ(platform::consoleGetCursorType(), (platform::CursorShape{3, 7, true}));
    // Hiding twice and showing once leaves the cursor visible, so the calls are not counted as
    // nested.
    hideCursor();
    showCursor();
    EXPECT_EQ(platform::consoleGetCursorType(), (platform::CursorShape{3, 7, false}));
}

TEST_F(ToolkitTest, ErrorBeepIsHighThenLow) {
    errorBeep();
    EXPECT_EQ(platform::recordedTones(), (std::vector<platform::BeepTone>{{400, 50}, {200, 50}}));
}

}  // namespace
}  // namespace korvante::test
