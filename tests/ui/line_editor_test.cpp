/*
 * Drives the line editor with queued keys and checks the returned length, the buffer, the beeps
 * and the cells on the screen. Most tests queue the whole input, ending in Enter or ESC, before
 * they call lineEdit, which then runs to its end on the test thread. The cursor tests need to look
 * in mid-edit, so they run lineEdit on a second thread and wait for each visible effect before
 * going on.
 */
#include "ui/line_editor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "toolkit_fixture.h"
#include "ui/key_reader.h"

namespace korvante::test {
namespace {

using platform::consoleCellAt;

constexpr int kRow = 5;
constexpr int kCol = 10;
constexpr uint8_t kAttr = 0x70;

struct EditCase {
    const char* name;
    const char* entry;
    int maxLength;
    std::vector<int> keys;  // key codes as readKey gives them
    // The length of the text after Enter, or 0 after ESC even though the buffer then holds the
    // entry text again.
    int result;
    const char* buffer;
    int beeps;
};

void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.name;
}

std::string caseName(const testing::TestParamInfo<EditCase>& info) {
    return info.param.name;
}

class LineEditCases : public ToolkitTest, public testing::WithParamInterface<EditCase> {};

TEST_P(LineEditCases, EndsWithTheTextAndTheBeepsExpected) {
    const EditCase& c = GetParam();
    for (int key : c.keys) {
        // Negative codes stand for keys without a character, so the sign is dropped to get the
        // scan code; the others are queued as characters, including those above 0x7F.
        kbdPushKey(key < 0 ? platform::keyForScan(static_cast<uint8_t>(-key))
                           : platform::keyForChar(static_cast<uint8_t>(key)));
    }
    // Sized for the largest field, not for maxLength, since one case puts 7 characters into a
    // field of 4 and expects lineEdit to cut them.
    char buffer[kLineEditMax + 1] = {};
    std::strcpy(buffer, c.entry);
    EXPECT_EQ(lineEdit(kRow, kCol, buffer, c.maxLength, kAttr), c.result);
    EXPECT_STREQ(buffer, c.buffer);
    EXPECT_EQ(errorBeepsHeard(), c.beeps);
    // An empty queue shows that editing ended on the last key and not before it.
    EXPECT_EQ(platform::kbdQueuedKeys(), 0u);
}

// Editing starts in overwrite mode on the first character. In the longer Backspace case, End and
// Backspace turn ABCD into ABC, then Home, Right and Backspace remove the A and leave BC. In the
// full-field overwrite case, End goes to position 5 and Left to 4, Z replaces the E and moves on
// to 5, and Q finds no cell and beeps. The refused-character case counts one beep for each of its
// nine keys before Enter.
INSTANTIATE_TEST_SUITE_P(
    Keys, LineEditCases,
    testing::Values(
        EditCase{"EndThenDigitAppends", "ATDT", 10, {kKeyEnd, '9', kKeyEnter}, 5, "ATDT9", 0},
        EditCase{"RightStopsOnTheLastCharacter",
                 "ATDT",
                 10,
                 {kKeyRight, kKeyRight, kKeyRight, kKeyRight, kKeyRight, kKeyRight, 'X', kKeyEnter},
                 4,
                 "ATDX",
                 0},
        EditCase{
            "RightAtTheEndStaysThere", "AB", 10, {kKeyEnd, kKeyRight, 'C', kKeyEnter}, 3, "ABC", 0},
        EditCase{
            "InsertIntoAFullFieldBeeps", "ABCDE", 5, {kKeyIns, 'X', 'Y', kKeyEnter}, 5, "ABCDE", 2},
        EditCase{"InsertOpensAGap",
                 "ABD",
                 5,
                 {kKeyRight, kKeyRight, kKeyIns, 'C', kKeyEnter},
                 4,
                 "ABCD",
                 0},
        EditCase{
            "InsTwiceIsOverwriteAgain", "ABD", 5, {kKeyIns, kKeyIns, 'X', kKeyEnter}, 3, "XBD", 0},
        EditCase{"OverwriteReplacesTheLastCellThenBeeps",
                 "ABCDE",
                 5,
                 {kKeyEnd, kKeyLeft, 'Z', 'Q', kKeyEnter},
                 5,
                 "ABCDZ",
                 1},
        EditCase{"EscGivesBackTheEntryText",
                 "HELLO",
                 10,
                 {kKeyDel, 'x', kKeyEnd, 'y', kKeyIns, 'z', kKeyEsc},
                 0,
                 "HELLO",
                 0},
        EditCase{"EnterOnAnEmptiedField", "AB", 10, {kKeyDel, kKeyDel, kKeyEnter}, 0, "", 0},
        EditCase{"BackspaceAtTheFirstPositionDoesNothing", "AB", 10, {8, kKeyEnter}, 2, "AB", 0},
        EditCase{"DelAtTheEndDoesNothing", "AB", 10, {kKeyEnd, kKeyDel, kKeyEnter}, 2, "AB", 0},
        EditCase{"BackspaceRemovesTheCharacterBefore",
                 "ABCD",
                 10,
                 {kKeyEnd, 8, kKeyHome, kKeyRight, 8, kKeyEnter},
                 2,
                 "BC",
                 0},
        EditCase{"DelClosesTheGap", "ABCD", 10, {kKeyRight, kKeyDel, kKeyEnter}, 3, "ACD", 0},
        EditCase{"LeftStopsAtTheFirstCharacter", "AB", 10, {kKeyLeft, 'X', kKeyEnter}, 2, "XB", 0},
        EditCase{"HomeGoesToTheFirstCharacter",
                 "ABC",
                 10,
                 {kKeyEnd, kKeyHome, 'X', kKeyEnter},
                 3,
                 "XBC",
                 0},
        EditCase{"HighAndControlCharactersAreRefused",
                 "AB",
                 10,
                 {0x80, 0xE0, 0xE1, 0xFF, 0x01, '\t', 0x7F, 0x1A, kKeyF1, kKeyEnter},
                 2,
                 "AB",
                 9},
        EditCase{"SpaceAndTildeAreTyped", "", 10, {' ', '~', kKeyEnter}, 2, " ~", 0},
        EditCase{"AnEntryTextLongerThanTheFieldIsCut", "ABCDEFG", 4, {kKeyEnter}, 4, "ABCD", 0}),
    caseName);

// The cut maximum, shown by filling a field asked for as 200 cells: 99 characters go in.
TEST_F(ToolkitTest, FieldsHoldAtMost99Characters) {
    for (int i = 0; i < 100; ++i) pushKeys({'a'});
    pushKeys({kKeyEnter});
    char buffer[kLineEditMax + 1] = {};
    EXPECT_EQ(lineEdit(0, 0, buffer, 200, kAttr), 99);
    EXPECT_EQ(std::string(buffer), std::string(99, 'a'));
    // One key too many was queued, so the hundredth 'a' is the one that beeps.
    EXPECT_EQ(errorBeepsHeard(), 1);
}

TEST_F(ToolkitTest, TheFieldShowsAsABarAndDelBlanksTheCellThatCameFree) {
    platform::consoleWriteCharStrAtt(kRow, 0, std::string(80, '.'), 0x07);
    // Right moves to the B and Del removes it: C and D move left, and the fourth cell is blanked.
    // The fifth to eighth cells of the field keep their dots.
    pushKeys({kKeyRight, kKeyDel, kKeyEnter});
    char buffer[kLineEditMax + 1] = "ABCD";
    EXPECT_EQ(lineEdit(kRow, kCol, buffer, 8, kAttr), 3);
    EXPECT_EQ(cellText(kRow, kCol - 1, 10), ".ACD .....");  // the old cells beyond the text stay
    for (int c = 0; c < 80; ++c) {
        // The attribute must cover all eight cells of the field, also those whose old character
        // stays, and stop exactly at its ends.
        const bool inField = c >= kCol && c < kCol + 8;
        EXPECT_EQ(consoleCellAt(kRow, c).attr, inField ? kAttr : 0x07) << "column " << c;
    }
}

TEST_F(ToolkitTest, InsertWritesTheRestOfTheTextOnTheScreen) {
    pushKeys({kKeyIns, 'X', kKeyEnter});
    char buffer[kLineEditMax + 1] = "ABC";
    EXPECT_EQ(lineEdit(kRow, kCol, buffer, 8, kAttr), 4);
    // Inserting has to redraw the characters after the gap as well; writing the X alone would
    // leave XBC here.
    EXPECT_EQ(cellText(kRow, kCol, 4), "XABC");
}

TEST_F(ToolkitTest, PromptLineStartsEmpty) {
    pushKeys({'N', 'E', 'W', kKeyEnter});
    char buffer[kLineEditMax + 1] = "OLD TEXT";
    EXPECT_EQ(promptLine(kRow, kCol, buffer, 20, kAttr), 3);
    // The old text is longer than the new one, so any part of it left in the buffer would show
    // after NEW.
    EXPECT_STREQ(buffer, "NEW");

    // ESC gives back what lineEdit found, the emptied buffer, so the caller sees no value.
    pushKeys({'x', kKeyEsc});
    std::strcpy(buffer, "OLD TEXT");
    EXPECT_EQ(promptLine(kRow, kCol, buffer, 20, kAttr), 0);
    EXPECT_EQ(buffer[0], '\0');
}

// The cursor while editing, watched from the test thread while lineEdit runs on another.
class LineEditCursor : public ToolkitTest {
  protected:
    // Gives the cursor a position and shape away from those used in editing, so the return to both
    // can be told from no change.
    void SetUp() override {
        platform::consoleSetCursorPos(20, 3);
        platform::consoleSetCursorType(kEntryShape);
    }
    void TearDown() override {
        // Covers tests that end without a join, be it by a failed assertion or by sending ESC
        // last: destroying a std::thread that is still joinable ends the program.
        if (editor.joinable()) editor.join();
    }
    void startEdit(const char* text, int maxLength) {
        std::strcpy(buffer, text);
        // The thread writes buffer and result, so a test reads them only after join.
        editor = std::thread(
            [this, maxLength] { result = lineEdit(kRow, kCol, buffer, maxLength, kAttr); });
    }
    static bool cursorAt(int row, int col) {
        int r = -1, c = -1;
        platform::consoleGetCursorPos(r, c);
        return r == row && c == col;
    }
    static constexpr platform::CursorShape kEntryShape{6, 9, false};
    char buffer[kLineEditMax + 1] = {};
    int result = -1;
    std::thread editor;
};

TEST_F(LineEditCursor, ShapeAndPositionFollowTheModeAndComeBackAtTheEnd) {
    startEdit("ATDT", 10);
    // The cursor on the first cell is the sign that lineEdit has started and placed it.
    ASSERT_TRUE(waitUntil([] { return cursorAt(kRow, kCol); }));

    pushKeys({kKeyIns});
    ASSERT_TRUE(waitUntil([] {
        return platform::consoleGetCursorType() == platform::CursorShape{4, 9, false};
    }));  // a half-height block: start line at end / 2

    pushKeys({kKeyIns, kKeyEnd});
    // End is the later of the two keys, so once its position shows, the Ins before it has been
    // handled and the shape can be checked without another wait.
    ASSERT_TRUE(waitUntil([] { return cursorAt(kRow, kCol + 4); }));
    EXPECT_EQ(platform::consoleGetCursorType(), kEntryShape);

    pushKeys({kKeyIns, kKeyEnter});  // leave in insert mode: the entry shape still comes back
    editor.join();
    EXPECT_EQ(result, 4);
    EXPECT_TRUE(cursorAt(20, 3));
    EXPECT_EQ(platform::consoleGetCursorType(), kEntryShape);
}

TEST_F(LineEditCursor, RightStopsOnTheLastCharacter) {
    startEdit("ATDT", 10);
    // Ins last: once its shape shows, every Right before it has been handled.
    pushKeys({kKeyRight, kKeyRight, kKeyRight, kKeyRight, kKeyRight, kKeyIns});
    ASSERT_TRUE(waitUntil([] { return platform::consoleGetCursorType().start == 4; }));
    // The field has room for 10, but Right stops on the fourth character, three cells from the
    // start; only End goes beyond it.
    EXPECT_TRUE(cursorAt(kRow, kCol + 3));
    pushKeys({kKeyEsc});
}

TEST_F(LineEditCursor, OverwritingTheLastCellLeavesTheCursorBeyondTheField) {
    startEdit("ABCDE", 5);
    // End puts the cursor behind the fifth character, Left puts it on that character, and the Z
    // written there moves it out again to kCol + 5.
    pushKeys({kKeyEnd, kKeyLeft, 'Z'});
    // End alone puts the cursor there too, so wait for the Z as well.
    ASSERT_TRUE(waitUntil(
        [] { return consoleCellAt(kRow, kCol + 4).ch == 'Z' && cursorAt(kRow, kCol + 5); }));
    pushKeys({kKeyEnter});
    editor.join();
    EXPECT_EQ(result, 5);
    EXPECT_STREQ(buffer, "ABCDZ");
}

}  // namespace
}  // namespace korvante::test
