/*
 * Edits a field on a local copy of the caller's text, one key per pass of the loop, and copies it
 * back only after Enter. Two values steer every edit: len, the characters in use, and pos, the
 * cursor's offset, kept so that 0 <= pos <= len <= maxLength. Each change updates the copy first
 * and then redraws the cells it touched.
 */
#include "ui/line_editor.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/console/console.h"
#include "ui/key_reader.h"
#include "ui/sounds.h"

namespace korvante {

int lineEdit(int row, int col, char* buffer, int maxLength, uint8_t attr) {
    if (buffer == nullptr) return 0;
    // This clamp bounds every later index into text, which has exactly 99 bytes and never holds a
    // terminator.
    maxLength = std::clamp(maxLength, 0, kLineEditMax);

    char text[kLineEditMax];
    int len = static_cast<int>(strnlen(buffer, static_cast<std::size_t>(maxLength)));
    std::memcpy(text, buffer, static_cast<std::size_t>(len));

    const platform::CursorShape overwriteShape = platform::consoleGetCursorType();
    platform::CursorShape insertShape = overwriteShape;
    insertShape.start = static_cast<uint8_t>(overwriteShape.end / 2);
    int entryRow = 0, entryCol = 0;
    platform::consoleGetCursorPos(entryRow, entryCol);

    auto show = [&](int from, int to) {  // text cells from..to-1
        if (to > from) {
            platform::consoleWriteCharStrAtt(
                row, col + from, std::string_view(text + from, static_cast<std::size_t>(to - from)),
                attr);
        }
    };
    // Removes the character at pos and redraws the field up to the cell that came free.
    auto removeAt = [&](int pos) {
        // Needs pos < len. With len 5 and pos 1, the three characters after the deleted one move
        // left.
        std::memmove(text + pos, text + pos + 1, static_cast<std::size_t>(len - pos - 1));
        --len;
        show(0, len);
        // show stops at the new len, so the old last character would stay visible without this
        // blank.
        platform::consoleWriteCharStrAtt(row, col + len, " ", attr);
    };

    show(0, len);
    // Colours the whole field, including the cells beyond the text, so its full length can be
    // seen.
    platform::consoleWriteNAttr(row, col, attr, maxLength);

    bool insert = false;
    int pos = 0;
    int key = 0;
    for (;;) {
        platform::consoleSetCursorPos(row, col + pos);
        key = readKey();
        if (key == kKeyEnter || key == kKeyEsc) break;
        switch (key) {
            case kKeyLeft:
                if (pos > 0) --pos;
                break;
            case kKeyRight:
                // Stops at len - 1; only End, or typing at the last character, puts the cursor
                // behind the text.
                if (pos < len - 1) ++pos;
                break;
            case kKeyHome:
                pos = 0;
                break;
            case kKeyEnd:
                pos = len;
                break;
            case kKeyIns:
                insert = !insert;
                platform::consoleSetCursorType(insert ? insertShape : overwriteShape);
                break;
            case kKeyDel:
                if (pos < len) removeAt(pos);
                break;
            case kKeyBackspace:
                // pos steps back before the call, so the character left of the cursor goes and the
                // cursor ends in its place.
                if (pos > 0) removeAt(--pos);
                break;
            default:
                if (key < 32 || key > 126) {
                    errorBeep();
                } else if (insert) {
                    if (len >= maxLength) {
                        errorBeep();
                        // Leaves the switch, not the loop: the next key is read with the text
                        // unchanged.
                        break;
                    }
                    // The tail must move before the new character is stored, or the character at
                    // pos would be lost.
                    std::memmove(text + pos + 1, text + pos, static_cast<std::size_t>(len - pos));
                    text[pos] = static_cast<char>(key);
                    ++len;
                    show(pos, len);
                    ++pos;
                } else {
                    if (pos >= maxLength) {
                        errorBeep();
                        break;
                    }
                    text[pos] = static_cast<char>(key);
                    // Overwriting behind the last character appends, so the text grows by one.
                    if (pos == len) ++len;
                    show(pos, pos + 1);
                    ++pos;
                }
                break;
        }
    }

    platform::consoleSetCursorType(overwriteShape);
    platform::consoleSetCursorPos(entryRow, entryCol);
    // The editing happened on a copy, so after ESC the buffer still holds the entry text.
    if (key == kKeyEsc) return 0;
    std::memcpy(buffer, text, static_cast<std::size_t>(len));
    buffer[len] = '\0';
    return len;
}

int promptLine(int row, int col, char* buffer, int maxLength, uint8_t attr) {
    if (buffer == nullptr) return 0;
    // Emptied before the edit, so after ESC the buffer holds an empty text, not the old value.
    buffer[0] = '\0';
    return lineEdit(row, col, buffer, maxLength, attr);
}

}  // namespace korvante
