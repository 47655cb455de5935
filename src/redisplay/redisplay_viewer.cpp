// The viewer works on a copy of the ring in the second half of the redisplay block, positions
// being block offsets, so the ring itself is only read once per opening (and cleared by C).
//
// Display lines: a line ends at CR, LF or CR LF, and a line of more than 80 bytes goes on in
// pieces of 80. Moving to the next or the previous line counts bytes, not columns, so a line
// whose TABs take it past column 80 shows only what fits.
#include "redisplay/redisplay_viewer.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/console/console.h"
#include "platform/system/files.h"
#include "platform/system/paths.h"
#include "redisplay/redisplay_buffer.h"
#include "setup/setup_record.h"
#include "ui/cursor.h"
#include "ui/help_viewer.h"
#include "ui/key_reader.h"
#include "ui/line_editor.h"
#include "ui/message_box.h"
#include "ui/sounds.h"
#include "ui/window.h"

namespace korvante {
namespace {

constexpr uint8_t kTab = 0x09;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;

constexpr int kCols = platform::kConsoleCols;
constexpr int kLineBytes = 80;
constexpr int kTabWidth = 8;
constexpr int kSearchMax = 50;
constexpr int kFileNameMax = 50;
constexpr int kHelpTopic = 21;

constexpr std::string_view kTopBar =
    " KorvANTE Redisplay buffer                                             [F1] Help";
constexpr std::string_view kBottomBar =
    " [\x18/\x19] [PgU/PgD] [HOME] [END] [C]lear [F]ind [F3] Next [M]ark [W]rite [ESC] Exit";
static_assert(kTopBar.size() == kCols && kBottomBar.size() == kCols);

// The prompt box for the search text and the file name.
constexpr int kPromptRow = 5;
constexpr int kPromptCol = 3;
constexpr int kPromptWidth = 75;
constexpr int kPromptHeight = 3;
constexpr int kSearchFieldCol = 20;
constexpr int kFileNameFieldCol = 14;

struct ViewerState {
    int viewStart = 0;
    int viewEnd = 0;
    int viewTop = 0;
    int viewBottom = 0;
    int pageTop = 0;
    int markStart = 0;  // both 0: nothing marked (0 is never a text position)
    int markEnd = 0;
    char searchText[kSearchMax + 1] = {};  // upper case
    int searchPos = 0;                     // 0: no previous match
    bool displayOn = true;
    int screenRows = platform::kConsoleRows;
};

ViewerState view;  // main thread, while the viewer is open

uint8_t at(int p) {
    return redisplayBlock[p];
}

bool isLineEnd(uint8_t b) {
    return b == kCr || b == kLf;
}

uint8_t upper(uint8_t b) {
    return b >= 'a' && b <= 'z' ? static_cast<uint8_t>(b - ('a' - 'A')) : b;
}

uint8_t swapHalves(uint8_t attr) {
    return static_cast<uint8_t>((attr << 4) | (attr >> 4));
}

int textRows() {
    return view.screenRows - 2;
}

int nextLine(int p) {
    if (p >= view.viewEnd) return view.viewEnd;
    for (int n = 0; n < kLineBytes && p < view.viewEnd && !isLineEnd(at(p)); ++n) ++p;
    if (p < view.viewEnd && at(p) == kCr) ++p;
    if (p < view.viewEnd && at(p) == kLf) ++p;
    return p;
}

// Any step back that reaches the first byte ends there: the previous line starts the text.
int previousLine(int p) {
    const int start = view.viewStart;
    if (p <= start) return start;
    int q = p;
    // The end of the text is a line start only when a line end comes before it; otherwise the
    // last bytes are a line of their own, which the step below must not skip.
    if (q == view.viewEnd && isLineEnd(at(q - 1))) --q;
    if (q <= start) return start;
    if (--q == start) return start;
    if (at(q) == kLf && --q == start) return start;
    if (at(q) == kCr && --q == start) return start;
    if (isLineEnd(at(q))) return q + 1;  // an empty line
    int s = q;
    while (s > start && !isLineEnd(at(s - 1))) --s;
    return s + kLineBytes * ((q - s) / kLineBytes);
}

// Whether the display line from s to e (its line end consumed) touches the marked region.
bool touchesMark(int s, int e) {
    const int ms = view.markStart, me = view.markEnd;
    return (ms < e && e < me) || (ms < s && s < me) || (s < ms && ms < e) || (s < me && me < e);
}

void drawLine(int row, int s, int e) {
    char cells[kCols];
    std::memset(cells, ' ', sizeof cells);
    int col = 0;
    for (int p = s; p < e && col < kCols; ++p) {
        const uint8_t b = at(p);
        if (isLineEnd(b)) break;
        if (b == kTab) {
            col = (col / kTabWidth + 1) * kTabWidth;
        } else {
            cells[col++] = static_cast<char>(b);
        }
    }
    const uint8_t normal = loadSharedByte(setupRecord.terminalColors.normal);
    // Rows past the end of the text hold no line and are never marked.
    const bool marked = s < view.viewEnd && touchesMark(s, e);
    platform::consoleWriteCharStrAtt(row, 0, std::string_view(cells, sizeof cells),
                                     marked ? swapHalves(normal) : normal);
}

// Lays the page out from viewTop; with displayOn clear only the positions are worked out.
void redraw() {
    view.pageTop = view.viewTop;
    int p = view.viewTop;
    for (int row = 1; row <= textRows(); ++row) {
        const int e = nextLine(p);
        if (view.displayOn) drawLine(row, p, e);
        p = e;
    }
    view.viewBottom = p;
}

void pageUp() {
    for (int i = 0; i < textRows(); ++i) view.viewTop = previousLine(view.viewTop);
    redraw();
}

void pageDown() {
    for (int i = 0; i < textRows(); ++i) view.viewTop = nextLine(view.viewTop);
    redraw();
}

void home() {
    view.viewTop = view.viewStart;
    redraw();
}

void end() {
    view.viewTop = view.viewEnd;
    pageUp();
}

// Reads a text in the prompt box; its length, 0 for none or ESC.
int askText(std::string_view label, int fieldCol, char* buffer, int maxLength) {
    buffer[0] = '\0';
    const uint8_t attr = loadSharedByte(setupRecord.popupColors.normal);
    Window* w = windowCreate(kPromptRow, kPromptCol, kPromptWidth, kPromptHeight);
    if (w == nullptr) {
        errorBeep();
        return 0;
    }
    w->borderAttr = attr;
    w->textAttr = attr;
    windowFrame(w);
    windowPrint(w, 1, 2, label);
    windowShow(w);
    showCursor();
    const int length = promptLine(kPromptRow + 1, fieldCol, buffer, maxLength, attr);
    hideCursor();
    windowClose(w);
    return length;
}

void askSearchText() {
    askText("Search string:", kSearchFieldCol, view.searchText, kSearchMax);
    for (char& c : view.searchText) c = static_cast<char>(upper(static_cast<uint8_t>(c)));
    view.searchPos = 0;
}

// The position of the last character of the first match that starts at `from` or later, or -1.
// Every start is tried, so a text whose beginning repeats inside it ("AAB" in "AAAB") is found.
int findMatch(int from, int length) {
    for (int i = from; i + length <= view.viewEnd; ++i) {
        int k = 0;
        while (k < length && upper(at(i + k)) == static_cast<uint8_t>(view.searchText[k])) ++k;
        if (k == length) return i + length - 1;
    }
    return -1;
}

void search() {
    const int length = static_cast<int>(std::strlen(view.searchText));
    if (length == 0) {
        messageBox("No string specified", 1);
        return;
    }
    int from = view.searchPos;
    if (from == 0 || from < view.pageTop) {
        from = view.viewStart;
    } else if (length == 1) {
        ++from;  // a one-character match starting on the last one would be that one again
    }
    const int q = findMatch(from, length);
    if (q < 0) {
        messageBox("String not found", 1);
        view.searchPos = 0;
        view.markStart = view.markEnd = 0;
        redraw();
        return;
    }
    view.searchPos = q;  // the next search starts on it
    view.markStart = view.markEnd = q;
    // The page moves until it holds q; viewBottom is already the next page's first byte.
    view.displayOn = false;
    while (q < view.pageTop) pageUp();
    while (view.viewBottom <= q) pageDown();
    view.displayOn = true;
}

void mark() {
    const int t = view.viewTop + 1;
    if (view.markStart == 0 && view.markEnd == 0) {
        view.markStart = view.markEnd = t;
    } else if (t < view.markStart) {
        view.markStart = t;
    } else {
        view.markEnd = t;
    }
}

// The bytes Write saves: the whole text, or every whole display line that shows as marked.
void writeStretch(int& from, int& to) {
    from = view.viewStart;
    to = view.viewEnd;
    if (view.markStart == 0 && view.markEnd == 0) return;
    int first = -1, last = -1;
    for (int s = view.viewStart; s < view.viewEnd;) {
        const int e = nextLine(s);
        if (touchesMark(s, e)) {
            if (first < 0) first = s;
            last = e;
        }
        s = e;
    }
    from = first < 0 ? view.viewStart : first;
    to = first < 0 ? view.viewStart : last;
}

void writeFile() {
    char name[kFileNameMax + 1];
    const int length = askText("Filename: ", kFileNameFieldCol, name, kFileNameMax);
    if (length == 0) return;
    using namespace platform;
    FileHandle h = kNoFileHandle;
    const std::string path = dosToLinuxPath(std::string_view(name, static_cast<size_t>(length)));
    if (fileOpen(path, kOpenCreateOrReplace,
                 kAccessReadWrite | kShareDenyReadWrite | kOpenNoInherit, h) != kNoError) {
        messageBox("Error Accesing File", 2);
        return;
    }
    int from = 0, to = 0;
    writeStretch(from, to);
    const uint32_t count = static_cast<uint32_t>(to - from);
    uint32_t written = 0;
    const bool ok =
        count == 0 ||
        (fileWrite(h, redisplayBlock + from, count, written) == kNoError && written == count);
    fileClose(h);
    // A full disk must not pass for a saved file.
    if (!ok) messageBox("Error Accesing File", 2);
}

void clearRing() {
    clearRedisplay();
    view.viewEnd = view.viewStart;
    home();
}

}  // namespace

void redisplayViewer() {
    hideCursor();
    view = ViewerState{};
    view.screenRows = platform::consoleRowCount();
    view.viewStart = kViewCopyStart;
    view.viewEnd = kViewCopyStart + copyRedisplayText();

    int cursorRow = 0, cursorCol = 0;
    platform::consoleGetCursorPos(cursorRow, cursorCol);
    std::vector<uint8_t> saved(static_cast<size_t>(view.screenRows) * platform::kLogicalRowBytes);
    for (int r = 0; r < view.screenRows; ++r) {
        platform::consoleReadCellStr(r, 0, saved.data() + r * platform::kLogicalRowBytes,
                                     platform::kLogicalRowBytes);
    }
    const uint8_t normal = loadSharedByte(setupRecord.terminalColors.normal);
    platform::consoleWriteNCell(0, 0, platform::Cell{' ', normal}, view.screenRows * kCols);
    const uint8_t bars = swapHalves(loadSharedByte(setupRecord.terminalColors.highlight));
    platform::consoleWriteCharStrAtt(0, 0, kTopBar, bars);
    platform::consoleWriteCharStrAtt(view.screenRows - 1, 0, kBottomBar, bars);
    end();

    for (;;) {
        const int key = readKey();
        if (key == kKeyEsc) break;
        switch (key) {
            case kKeyHome:
                home();
                break;
            case kKeyEnd:
                end();
                break;
            case kKeyPgUp:
                pageUp();
                break;
            case kKeyPgDn:
                pageDown();
                break;
            case kKeyUp:
                view.viewTop = previousLine(view.viewTop);
                redraw();
                break;
            case kKeyDown:
                view.viewTop = nextLine(view.viewTop);
                redraw();
                break;
            case kKeyF1:
                showHelp(kHelpTopic);
                break;
            case 'c':
            case 'C':
                clearRing();
                break;
            case 'f':
            case 'F':
                askSearchText();
                search();
                redraw();
                break;
            case kKeyF3:
                search();
                redraw();
                break;
            case 'm':
            case 'M':
                mark();
                redraw();
                break;
            case 'w':
            case 'W':
                writeFile();
                break;
            default:
                errorBeep();
                break;
        }
    }

    view.searchPos = 0;
    for (int r = 0; r < view.screenRows; ++r) {
        platform::consoleWriteCellStr(r, 0, saved.data() + r * platform::kLogicalRowBytes,
                                      platform::kLogicalRowBytes);
    }
    platform::consoleSetCursorPos(cursorRow, cursorCol);
    showCursor();
}

}  // namespace korvante
