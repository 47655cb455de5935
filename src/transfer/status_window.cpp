/*
 * Draws the transfer status window, the file-name prompt and a brief notice straight into screen
 * cells, keeping what lay beneath in save slots. A transfer opens the window, resets the fields
 * for a file, overwrites single fields as data moves, and closes the window to put the old screen
 * back. The block and byte counts live in transferState, while two flags here record whether
 * window and prompt are up. The field writers do not check those flags, so opening first is the
 * caller's duty.
 */
#include "transfer/status_window.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/console/console.h"
#include "platform/system/paths.h"
#include "platform/system/timer.h"
#include "setup/setup_record.h"
#include "transfer/transfer_state.h"
#include "ui/cursor.h"
#include "ui/line_editor.h"
#include "ui/message_box.h"
#include "ui/number_format.h"
#include "ui/screen_save.h"
#include "ui/templates.h"

namespace korvante {
namespace {

using platform::consoleWriteCharStrAtt;

constexpr int kWindowRow = 7;
constexpr int kWindowCol = 25;
constexpr auto kWindowTemplate = ScreenTemplate<27, 12>::framed(kDoubleFrame)
                                     .withSeparator(2, kDoubleFrame)
                                     .with(3, 1, " Filename:")
                                     .with(4, 1, "     Mode:")
                                     .with(5, 1, "    Block:")
                                     .with(6, 1, "    Bytes:")
                                     .with(7, 1, " El. Time:")
                                     .withSeparator(8, kDoubleFrame)
                                     .with(9, 1, "         Status          ");
constexpr int kTitleRow = 8;
constexpr int kModeWidth = 8;
constexpr int kBytesWidth = 8;
constexpr uint32_t kBytesMax = 99'999'999;  // the most the 8 cells hold
constexpr int kStatusCol = 26;
constexpr int kStatusWidth = 24;

struct StatusText {
    std::string_view text;
    // An absolute screen column, not an offset into the window.
    int column;
};

// Columns that take precedence over centring, matched on the exact text, so the trailing space in
// "Resent block " counts. "Timeout in BLK#" has 15 characters and would be centred at 26 + 9 / 2 =
// 30, but is listed at 32.
constexpr StatusText kStatusTexts[] = {
    {"Received Block", 31},  {"Timeout in SOH", 31}, {"Timeout in BLK#", 32},
    {"Timeout in Data", 32}, {"Timeout", 35},        {"Checksum error", 31},
    {"CRC error", 33},       {"Blk num error", 32},  {"Device error", 32},
    {"SUCCESS", 34},         {"ABORTING", 34},       {"Waiting for \"C\"", 32},
    {"Block sent", 33},      {"Resent block ", 31},  {"Renaming File", 31},
    {"Type ESC to end", 31},
};

// The prompt's saved area spans columns 2 to 77. The name field starts at 13 and its 63 cells end
// at 75, so a wider field would soon run past what closing restores.
constexpr int kPromptRow = 10;
constexpr int kPromptCol = 2;
constexpr int kPromptWidth = 76;
constexpr int kPromptHeight = 5;
constexpr int kPromptTitleRow = 11;
constexpr int kNameRow = 12;
constexpr int kNameCol = 13;
constexpr int kNameMax = 63;
constexpr int kMessageRow = 13;
constexpr int kMessageCol = 10;
// The typed name's 63 cells. The message row is blanked from the message's own column, so no
// start of a longer earlier message is left standing.
constexpr int kBlankWidth = 63;

constexpr int kNoticeRow = 11;
constexpr int kNoticeCol = 26;
constexpr auto kNoticeTemplate =
    ScreenTemplate<25, 3>::framed(kDoubleFrame).with(1, 1, " Unable to access file ");
constexpr int kNoticeMs = 1000;

// The window and the prompt keep their cells in the slots of their nesting level; the notice
// comes over the window, and no help page can be up during a transfer.
constexpr int kWindowSlot = kSlotPopUp;
constexpr int kPromptSlot = kSlotTerminal;
constexpr int kNoticeSlot = kSlotHelp;

// Set once the screen beneath has been saved, and cleared by whichever close call comes first.
std::atomic<bool> windowOpen{false};
std::atomic<bool> promptOpen{false};
std::atomic<int> windowOpenings{0};

// The colour is loaded at every call, so a change in the setup record shows from the next write
// on.
uint8_t normalAttr() {
    return loadSharedByte(setupRecord.popupColors.normal);
}

uint8_t highlightAttr() {
    return loadSharedByte(setupRecord.popupColors.highlight);
}

void blanks(int row, int col, int count) {
    consoleWriteCharStrAtt(row, col, std::string(static_cast<std::size_t>(count), ' '),
                           normalAttr());
}

// Writes text in the highlight attribute and blanks the rest of a field of `width` cells.
void writeField(int row, std::string_view text, int width) {
    // Cutting first keeps rest from going negative. A 3-character mode in its 8 cells is followed
    // by 5 blanks, which wipe a longer earlier value.
    text = text.substr(0, static_cast<std::size_t>(width));
    consoleWriteCharStrAtt(row, kStatusFieldCol, text, highlightAttr());
    const int rest = width - static_cast<int>(text.size());
    if (rest > 0) blanks(row, kStatusFieldCol + static_cast<int>(text.size()), rest);
}

}  // namespace

// The save has to precede the drawing, or closing would bring back the window itself instead of
// the screen under it.
void openStatusWindow() {
    saveScreenRect(kWindowSlot, kWindowRow, kWindowCol, kWindowTemplate.width,
                   kWindowTemplate.height);
    hideCursor();
    drawTemplate(kWindowRow, kWindowCol, kWindowTemplate, normalAttr());
    windowOpen.store(true);
    windowOpenings.fetch_add(1);
}

void closeStatusWindow() {
    // The exchange lets one call through for each opening, so a second close neither restores the
    // slot again nor shows the cursor.
    if (!windowOpen.exchange(false)) return;
    restoreScreenRect(kWindowSlot);
    showCursor();
}

void showTitle(std::string_view text, int column) {
    consoleWriteCharStrAtt(kTitleRow, column, text, highlightAttr());
}

void showTitle(const TransferTitle& title) {
    // A negative windowColumn marks a title that is not shown in the window.
    if (title.windowColumn >= 0) showTitle(title.text, title.windowColumn);
}

void showFileName(const char* text, int length) {
    if (text == nullptr || length < 0) return;
    writeField(kStatusFileNameRow, std::string_view(text, static_cast<std::size_t>(length)),
               kStatusFieldWidth);
}

void showMode(std::string_view text) {
    writeField(kStatusModeRow, text, kModeWidth);
}

// Writes just the digits, with no blanking after them. That suffices while the count grows; before
// it drops to fewer digits, resetFileFields must clear the field.
void showBlock() {
    const std::string digits = std::to_string(transferLoad(transferState.blockCount));
    consoleWriteCharStrAtt(kStatusBlockRow, kStatusFieldCol, digits, highlightAttr());
}

// Loading and storing the count are separate steps, so calls must not overlap. The stored count
// goes on past what the field can show; just the displayed value is capped, which also keeps the
// cast to int32_t positive.
void addBytes(uint32_t n) {
    const uint32_t count = transferLoad(transferState.byteCount) + n;
    transferStore(transferState.byteCount, count);
    char field[kBytesWidth];
    std::fill(std::begin(field), std::end(field), ' ');
    // One past the most the field holds is enough to make formatNumber write its "*".
    formatNumber(static_cast<int32_t>(std::min(count, kBytesMax + 1)), field, kBytesWidth, true);
    consoleWriteCharStrAtt(kStatusBytesRow, kStatusFieldCol, std::string_view(field, kBytesWidth),
                           highlightAttr());
}

// Cuts the label where the value field begins but does not pad it, so a label shorter than the one
// it replaces needs its own trailing spaces.
void showFieldLabel(int row, std::string_view label) {
    consoleWriteCharStrAtt(row, kWindowCol + 1, label.substr(0, kStatusFieldCol - kWindowCol - 1),
                           normalAttr());
}

void showFieldText(int row, std::string_view text) {
    writeField(row, text, kStatusFieldWidth);
}

void clearStatus() {
    blanks(kStatusLineRow, kStatusCol, kStatusWidth);
}

// Unlisted text is centred in the 24 cells: 10 characters start at 26 + 14 / 2 = 33. Capping the
// length keeps longer text from starting left of column 26.
int statusColumn(std::string_view text) {
    for (const StatusText& s : kStatusTexts) {
        if (s.text == text) return s.column;
    }
    const int length = std::min(static_cast<int>(text.size()), kStatusWidth);
    return kStatusCol + (kStatusWidth - length) / 2;
}

void showStatus(std::string_view text) {
    // Messages start at different columns, so a short one would not cover a longer predecessor
    // without this.
    clearStatus();
    text = text.substr(0, static_cast<std::size_t>(kStatusWidth));
    consoleWriteCharStrAtt(kStatusLineRow, statusColumn(text), text, highlightAttr());
}

// Zeroes the counts and leaves their fields blank until showBlock and addBytes next write them.
// The mode field is left as it is.
void resetFileFields() {
    transferStore(transferState.byteCount, 0);
    transferStore(transferState.blockCount, 0);
    // The whole width of each field, so no tail of a longer earlier name or count is left.
    blanks(kStatusFileNameRow, kStatusFieldCol, kStatusFieldWidth);
    blanks(kStatusBlockRow, kStatusFieldCol, kStatusFieldWidth);
    blanks(kStatusBytesRow, kStatusFieldCol, kStatusFieldWidth);
}

void openNamePrompt(std::string_view title, int column) {
    saveScreenRect(kPromptSlot, kPromptRow, kPromptCol, kPromptWidth, kPromptHeight);
    fileNameBox();
    consoleWriteCharStrAtt(kPromptTitleRow, column, title, highlightAttr());
    promptOpen.store(true);
}

void openNamePrompt(const TransferTitle& title) {
    openNamePrompt(title.text, title.promptColumn);
}

void closeNamePrompt() {
    // Safe to call when no prompt is up: the slot is restored just once per opening.
    if (!promptOpen.exchange(false)) return;
    restoreScreenRect(kPromptSlot);
}

// The buffer needs room for 63 characters and the terminator, 64 bytes as in askUploadFiles.
int askFileName(char* buffer) {
    return promptLine(kNameRow, kNameCol, buffer, kNameMax, highlightAttr());
}

void blankNamePrompt(bool messageRow) {
    blanks(kNameRow, kNameCol, kBlankWidth);
    if (messageRow) blanks(kMessageRow, kMessageCol, kBlankWidth);
}

void showPromptMessage(std::string_view text) {
    consoleWriteCharStrAtt(kMessageRow, kMessageCol, text, highlightAttr());
    platform::consoleSetCursorPos(kMessageRow, kMessageCol + static_cast<int>(text.size()) + 1);
}

// Asks again until a typed name or pattern matches a file. On true, entry and search hold the
// first match; on a zero result from the prompt it returns false and leaves directory untouched.
// The prompt is closed either way.
bool askUploadFiles(const TransferTitle& title, platform::FindState& search,
                    platform::FindEntry& entry, std::string& directory) {
    openNamePrompt(title);
    char typed[64] = {};
    bool messageShown = false;
    std::string fileSpec;
    for (;;) {
        if (askFileName(typed) == 0) {
            closeNamePrompt();
            return false;
        }
        fileSpec = platform::dosToLinuxPath(typed);
        if (platform::findFirst(fileSpec, 0, search, entry) == platform::kNoError) break;
        // On the first failure the message row is still unused, so just the name is blanked; later
        // rounds clear the old message too.
        blankNamePrompt(messageShown);
        showPromptMessage("Unable to access file");
        messageShown = true;
    }
    closeNamePrompt();
    const size_t slash = fileSpec.find_last_of('/');
    directory = slash == std::string::npos ? "" : fileSpec.substr(0, slash + 1);
    return true;
}

// Holds up the calling thread for the full second. The notice covers rows 11 to 13 inside the
// status window and has its own slot, so the window's saved screen stays intact.
void flashAccessNotice() {
    saveScreenRect(kNoticeSlot, kNoticeRow, kNoticeCol, kNoticeTemplate.width,
                   kNoticeTemplate.height);
    drawTemplate(kNoticeRow, kNoticeCol, kNoticeTemplate, highlightAttr());
    platform::sleepMs(kNoticeMs);
    restoreScreenRect(kNoticeSlot);
}

int statusWindowOpenings() {
    return windowOpenings.load();
}

// Clears the flags without restoring any cells, so a close call after this does nothing.
void resetStatusWindowState() {
    windowOpen.store(false);
    promptOpen.store(false);
    windowOpenings.store(0);
}

}  // namespace korvante
