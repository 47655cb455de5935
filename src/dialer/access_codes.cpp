/*
 * Shows the access codes in a pop-up box and edits them directly in setupRecord, which the dialer
 * also reads. AccessCodeTable saves the covered cells, draws the box and its codes, then loops on
 * keys until ESC and puts the cells back. changeCode alters the record at once, so leaving with
 * ESC does not undo a change; S is the separate step that calls saveSetup. The selected row
 * outlives the box, and its highlight has to be moved along with it.
 */
#include "dialer/access_codes.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/console/console.h"
#include "setup/setup_file.h"
#include "setup/setup_record.h"
#include "ui/cursor.h"
#include "ui/key_reader.h"
#include "ui/line_editor.h"
#include "ui/sounds.h"
#include "ui/templates.h"

namespace korvante {

using namespace platform;

namespace {

constexpr int kBoxRow = 5;
constexpr int kBoxCol = 18;
constexpr int kBoxWidth = 44;
constexpr int kBoxHeight = 14;
constexpr int kFirstCodeRow = kBoxRow + 4;  // "A:" on screen row 9
constexpr int kCodeCol = 23;
constexpr int kCodeWidth = static_cast<int>(kAccessCodeMax);

constexpr auto kBox = [] {
    constexpr std::string_view kTitle = "Telephone Access Codes";
    // Centres the title between the box edges: 22 characters in 44 columns start at column offset
    // 11.
    auto t = ScreenTemplate<kBoxWidth, kBoxHeight>::framed(kDoubleFrame)
                 .with(1, (kBoxWidth - static_cast<int>(kTitle.size())) / 2, kTitle)
                 .withSeparator(2, kDoubleFrame)
                 .withSeparator(11, kDoubleFrame)
                 .with(12, 1, " [\x18/\x19] Select [C]hange [S]ave  [ESC] Exit ");
    for (int i = 0; i < kAccessCodeCount; ++i) {
        const char label[2] = {static_cast<char>('A' + i), ':'};
        // Offsets here are relative to the box, so 4 + i must stay in step with kFirstCodeRow.
        // Column 2 puts the label at screen columns 20-21, left of the code at 23.
        t = t.with(4 + i, 2, std::string_view(label, 2));
    }
    return t;
}();

// The selected row, 0 = A; kept between openings.
int gSelected = 0;

uint8_t normalAttr() {
    return setupRecord.popupColors.normal;
}

uint8_t highlightAttr() {
    // Keeps the highlight's foreground and forces background 7, with the top bit clear: 0x1E
    // becomes 0x7E.
    return static_cast<uint8_t>((setupRecord.popupColors.highlight & 0x0F) | 0x70);
}

int codeRow(int i) {
    return kFirstCodeRow + i;
}

// The code's first length characters (the length byte is the authority) over 35 blank cells.
void showCode(int i, uint8_t attr) {
    const AccessCode& code = setupRecord.accessCodes[i];
    // Blanks the whole field first, so a shorter code leaves no tail of a longer one.
    consoleWriteNCell(codeRow(i), kCodeCol, Cell{' ', attr}, kCodeWidth);
    consoleWriteCharStrAtt(codeRow(i), kCodeCol, lengthText(code.text, code.length), attr);
}

void highlight(int i, uint8_t attr) {
    consoleWriteNAttr(codeRow(i), kCodeCol, attr, kCodeWidth);
}

// Edits the selected code in its 35-character field. A new text becomes the code; Enter on a
// field the user emptied clears the code (without this no code could ever be removed again);
// ESC keeps it as it was.
void changeCode(int i) {
    AccessCode& code = setupRecord.accessCodes[i];
    const std::string_view stored = lengthText(code.text, code.length);
    char buffer[kAccessCodeMax + 1] = {};
    // The buffer is one byte longer than the longest code and starts zeroed, so the text always
    // ends in a NUL.
    std::memcpy(buffer, stored.data(), std::min(stored.size(), kAccessCodeMax));

    // Noted before the edit, because a field that was empty from the start has nothing to clear.
    const bool hadText = buffer[0] != '\0';
    showCursor();
    const int length = lineEdit(codeRow(i), kCodeCol, buffer, kCodeWidth, highlightAttr());
    hideCursor();
    if (length > 0) {
        std::memset(code.text, 0, sizeof code.text);
        std::memcpy(code.text, buffer, static_cast<std::size_t>(length));
        code.length = static_cast<uint8_t>(length);
    } else if (hadText && buffer[0] == '\0') {
        // A cleared code is a NUL followed by blanks with length 0, while a new text is padded
        // with NULs.
        code.text[0] = '\0';
        std::memset(code.text + 1, ' ', sizeof code.text - 1);
        code.length = 0;
    }
    // Redrawn from the record rather than the buffer, so an abandoned edit shows the stored code
    // again.
    showCode(i, highlightAttr());
}

}  // namespace

void AccessCodeTable() {
    // Each cell takes two bytes, character and attribute, so a row of 44 cells needs 88.
    uint8_t saved[kBoxHeight][kBoxWidth * 2];
    for (int r = 0; r < kBoxHeight; ++r) {
        consoleReadCellStr(kBoxRow + r, kBoxCol, saved[r], sizeof saved[r]);
    }
    hideCursor();

    drawTemplate(kBoxRow, kBoxCol, kBox, normalAttr());
    for (int i = 0; i < kAccessCodeCount; ++i) showCode(i, normalAttr());
    highlight(gSelected, highlightAttr());

    for (;;) {
        const int key = readKey();
        if (key == kKeyEsc) break;
        if (key == kKeyUp || key == kKeyDown) {
            highlight(gSelected, normalAttr());
            // Up adds one less than the count instead of subtracting 1, which keeps the remainder
            // from going negative: with six codes, row 0 goes to (0 + 5) % 6 = 5.
            const int step = key == kKeyUp ? kAccessCodeCount - 1 : 1;
            gSelected = (gSelected + step) % kAccessCodeCount;
            highlight(gSelected, highlightAttr());
        } else if (key == 'C' || key == 'c') {
            changeCode(gSelected);
        } else if (key == 'S' || key == 's') {
            saveSetup();
        } else {
            errorBeep();
        }
    }

    for (int r = 0; r < kBoxHeight; ++r) {
        consoleWriteCellStr(kBoxRow + r, kBoxCol, saved[r], sizeof saved[r]);
    }
}

void resetAccessCodesState() {
    gSelected = 0;
}

}  // namespace korvante
