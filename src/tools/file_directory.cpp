/*
 * Runs two pop-up dialogs over the terminal screen: a paged listing of matching files, and a
 * prompt that changes the drive and directory. Both open the same box, which saves the rows it
 * covers, and edit a global buffer in place, so the last text is there next time. The listing puts
 * the box's rows back before saving its own window, because both use the one terminal slot. Each
 * search result becomes a fixed-width text row, built without touching the screen and then written
 * in one call.
 */
#include "tools/file_directory.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/console/console.h"
#include "platform/system/paths.h"
#include "setup/setup_record.h"
#include "ui/cursor.h"
#include "ui/key_reader.h"
#include "ui/line_editor.h"
#include "ui/message_box.h"
#include "ui/number_format.h"
#include "ui/screen_save.h"
#include "ui/templates.h"

namespace korvante {

char fileSpec[kFileSpecMax + 1] = "*.*";
char changeDirInput[kFileSpecMax + 1] = {};

namespace {

using platform::consoleWriteCharStrAtt;

// The file-name box (rows 10 to 14) as Alt-F and Alt-G use it.
constexpr int kBoxRow = 10;
constexpr int kBoxRows = 5;
constexpr int kTitleRow = 11;
constexpr int kLabelRow = 12;
constexpr int kLabelCol = 8;  // "name" of "Filename:" becomes "spec"
constexpr int kInputRow = 12;
constexpr int kInputCol = 14;
constexpr int kMessageRow = 13;

// Offsets count from kListRowCol: 17 + 13 = 30. They must stay in step with the headings in
// kListingTemplate; sizes end at column 37, under the last letter of "Size".
constexpr int kSizeOffset = 13;  // of a row: screen column 30
constexpr int kSizeWidth = 8;
constexpr int kDateOffset = 26;  // column 43
constexpr int kTimeOffset = 39;  // column 56
// Directly below the last entry row (22) and above the window's bottom frame (24).
constexpr int kMoreRow = 23;
constexpr int kMoreCol = 36;
constexpr int kNoFilesCol = 34;

// Rows here are relative to the window: separator 4 lands on screen row 5, so entries can start at
// row 6.
constexpr auto kListingTemplate =
    ScreenTemplate<kListWidth, kListHeight>::framed(kDoubleFrame)
        .with(1, 19, "File Directory")
        .withSeparator(2, kDoubleFrame)
        .with(3, 1, "   File name       Size       Date        Time    ")
        .withSeparator(4, kDoubleFrame);

// The normal and highlight attributes of a kind of screen, read as the shared bytes they are.
struct Attrs {
    uint8_t normal;
    uint8_t highlight;
};
Attrs attrsOf(ColorPair& colors) {
    return {loadSharedByte(colors.normal), loadSharedByte(colors.highlight)};
}

// Opens the file-name box with its title, the label reading "Filespec:".
void openSpecBox(std::string_view title, int titleCol) {
    // Saving comes before drawing. The caller must restore the slot on every way out.
    const Attrs colors = attrsOf(setupRecord.popupColors);
    saveScreenRect(kSlotTerminal, kBoxRow, 0, platform::kConsoleCols, kBoxRows);
    fileNameBox();
    consoleWriteCharStrAtt(kLabelRow, kLabelCol, "spec", colors.normal);
    consoleWriteCharStrAtt(kTitleRow, titleCol, title, colors.highlight);
}

// Alt-G's answer to an entry it could not use: the field and the message line blanked, the
// message under the field, the entry forgotten.
void refuseDirectory(std::string_view message) {
    const Attrs colors = attrsOf(setupRecord.popupColors);
    changeDirInput[0] = '\0';
    for (int row : {kInputRow, kMessageRow})
        consoleWriteCharStrAtt(row, kInputCol, std::string(kFileSpecMax, ' '), colors.normal);
    consoleWriteCharStrAtt(kMessageRow, kInputCol, message, colors.highlight);
}

}  // namespace

std::string listingRow(const platform::FindEntry& entry) {
    std::string row(kListRowCells, ' ');
    if (entry.name.size() > static_cast<std::size_t>(kListNameMax)) {
        // A 15-character name fills cells 0 to 10, the mark takes cell 11, and cell 12 stays blank
        // before the size.
        row.replace(0, kListNameMax - 1, entry.name, 0, kListNameMax - 1);
        row[kListNameMax - 1] = kListNameCut;
    } else {
        row.replace(0, entry.name.size(), entry.name);
    }
    if (entry.attributes == platform::kAttrDirectory) {
        row.replace(kSizeOffset, kSizeWidth, "   <DIR>");
    } else {
        // Anything past the field's eight places is a '*'; so is a size past 32 bits.
        const uint64_t limit = static_cast<uint64_t>(INT32_MAX);
        // Without the clamp, 3000000000 would turn negative in the cast. Clamped to 2147483647, it
        // is still too wide for eight places.
        formatNumber(static_cast<int32_t>(std::min(entry.size, limit)), &row[kSizeOffset],
                     kSizeWidth, false);
    }
    const platform::FileDateTime& t = entry.lastWrite;
    char text[16];
    // The remainders hold each part to two digits, so the text is exactly 8 characters and the row
    // keeps its length: 2024 gives 24.
    std::snprintf(text, sizeof text, "%02u/%02u/%02u", t.month % 100u, t.day % 100u, t.year % 100u);
    row.replace(kDateOffset, 8, text, 8);
    std::snprintf(text, sizeof text, "%02u:%02u", t.hours % 100u, t.minutes % 100u);
    row.replace(kTimeOffset, 5, text, 5);
    return row;
}

void ListFiles() {
    const uint8_t highlight = loadSharedByte(setupRecord.popupColors.highlight);
    openSpecBox("Disk Directory", 33);
    const int length = lineEdit(kInputRow, kInputCol, fileSpec, kFileSpecMax, highlight);
    // Restored before the length test, so an empty entry leaves nothing behind.
    restoreScreenRect(kSlotTerminal);
    if (length == 0) return;

    const Attrs help = attrsOf(setupRecord.helpColors);
    hideCursor();
    saveScreenRect(kSlotTerminal, kListTop, kListLeft, kListWidth, kListHeight);
    drawTemplate(kListTop, kListLeft, kListingTemplate, help.highlight);

    platform::FindState search;
    platform::FindEntry entry;
    if (platform::findFirst(platform::dosToLinuxPath(fileSpec), platform::kAttrDirectory, search,
                            entry) != platform::kNoError) {
        consoleWriteCharStrAtt(kListFirstRow, kNoFilesCol, "No such files", help.normal);
        readKey();
    } else {
        int row = kListFirstRow;
        for (;;) {
            consoleWriteCharStrAtt(row++, kListRowCol, listingRow(entry), help.normal);
            // After 17 entries row is 23, and the page is full.
            if (row > kListLastRow) {
                consoleWriteCharStrAtt(kMoreRow, kMoreCol, "More...", help.highlight);
                if (readKey() == kKeyEsc) break;
                // Runs through row 23 so that "More..." is erased too.
                for (int r = kListFirstRow; r <= kMoreRow; ++r)
                    consoleWriteCharStrAtt(r, kListRowCol, std::string(kListRowCells, ' '),
                                           help.normal);
                row = kListFirstRow;
            }
            // With exactly 17 entries, the key at "More..." is the only one asked for; with 20,
            // row is 9 here and a second key is awaited.
            if (platform::findNext(search, entry) != platform::kNoError) {
                // A page the last key emptied closes at once; one with entries waits to be read.
                if (row > kListFirstRow) readKey();
                break;
            }
        }
    }
    // ESC, the last entry and a failed search all meet here.
    platform::findClose(search);
    restoreScreenRect(kSlotTerminal);
    showCursor();
}

void ChangeDirectory() {
    const uint8_t highlight = loadSharedByte(setupRecord.popupColors.highlight);
    openSpecBox("Change Directory", 32);
    while (lineEdit(kInputRow, kInputCol, changeDirInput, kFileSpecMax, highlight) != 0) {
        // Views the buffer itself, so it is taken afresh each round, after refuseDirectory may
        // have emptied it.
        const std::string_view input = changeDirInput;
        if (input.size() >= 2 && input[1] == ':') {
            // "c:" gives 3. The cast keeps bytes above 127 from reaching toupper as negative
            // values.
            const int drive =
                std::toupper(static_cast<unsigned char>(input[0])) - 'A' + 1;  // 1 is A:
            if (platform::selectDisk(drive) != platform::kNoError) {
                refuseDirectory("Invalid disk drive");
                continue;
            }
            // A bare drive is finished once selected; "C:\DOS" goes on with its whole text.
            if (input.size() == 2) break;
        }
        if (platform::changeDirectory(platform::dosToLinuxPath(input)) == platform::kNoError) break;
        refuseDirectory("Unable to find directory");
    }
    restoreScreenRect(kSlotTerminal);
}

void resetFileDirectoryState() {
    std::strcpy(fileSpec, "*.*");
    changeDirInput[0] = '\0';
}

}  // namespace korvante
