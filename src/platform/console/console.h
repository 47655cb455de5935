// The virtual PC text console: an 80-column grid of code page 437 cells with attribute bytes,
// the cursor, and a TTY output path with the console's own ANSI interpretation. Everything the
// program draws goes through here; the host terminal renderer only looks at it.
//
// All functions are safe to call from any thread. Rows and columns are 0-based. Writes outside the
// screen are clipped, never performed out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace korvante::platform {

constexpr int kConsoleCols = 80;
constexpr int kConsoleRows = 25;
constexpr int kLogicalRowBytes = kConsoleCols * 2;  // 160 bytes a row: character, attribute

struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = 0x07;
    bool operator==(const Cell&) const = default;
};

// Cursor shape as the console keeps it: start and end scan lines of a character cell 16 lines
// high, and whether it is hidden. Hiding keeps start and end so showing brings back the shape.
struct CursorShape {
    uint8_t start = 14;
    uint8_t end = 15;
    bool hidden = false;
    bool operator==(const CursorShape&) const = default;
};

// Everything the renderer needs for one frame, copied out under the console's lock.
struct ConsoleFrame {
    Cell cells[kConsoleRows][kConsoleCols];
    int rows = kConsoleRows;
    int cursorRow = 0;
    int cursorCol = 0;
    CursorShape cursor;
    bool brightBackground = false;  // high attribute bit means bright background, not blink
    uint64_t changeCount = 0;
};

// --- cell output and input (writes never move the cursor) ---

// Writes text in one attribute from (row, col), continuing on the next rows, stopping at the end
// of the screen.
void consoleWriteCharStrAtt(int row, int col, std::string_view text, uint8_t attr);
// Writes character/attribute pairs (bytes: ch, attr, ch, attr ...); a trailing odd byte is ignored.
void consoleWriteCellStr(int row, int col, const uint8_t* cells, size_t bytes);
// Reads up to `bytes` bytes of character/attribute pairs from (row, col) into out; returns the
// number of bytes read (clipped at the end of the screen).
size_t consoleReadCellStr(int row, int col, uint8_t* out, size_t bytes);
// Gives n cells from (row, col) the attribute, continuing on the next rows.
void consoleWriteNAttr(int row, int col, uint8_t attr, int n);
// Writes n copies of one cell from (row, col), continuing on the next rows.
void consoleWriteNCell(int row, int col, Cell cell, int n);
// The cell at (row, col); off the screen, a blank grey-on-black cell.
Cell consoleCellAt(int row, int col);

// Scrolls the rectangle top..bottom x left..right (inclusive, clipped to the screen) up or down by
// `lines` lines; the rows that come free are filled with `fill`. lines >= height blanks it all;
// lines <= 0 or a rectangle wholly off the screen does nothing.
void consoleScrollUp(int top, int left, int bottom, int right, int lines, Cell fill);
// As consoleScrollUp, moving the rows down; the top rows come free.
void consoleScrollDown(int top, int left, int bottom, int right, int lines, Cell fill);

// --- TTY output ---

// Writes bytes at the cursor, advancing it: CR, LF (whole-screen scroll at the bottom, new row in
// the current attribute), BS, BEL (rings the bell handler), TAB (next multiple of 8), wrap at
// column 80 while wrap mode is on, and, when ANSI is on, ESC [ sequences: A B C D, H f, 2J, K,
// m (0 1 5 7 8 30-37 40-47; empty parameter = no change), s u, h l (7 = wrap). Anything else,
// and any sequence ending in "q", changes nothing. A sequence may be split across calls.
// Bytes that no sequence knows are drawn as glyphs; nothing fails. The state of TTY output
// (ANSI, wrap, attribute, saved cursor, a sequence in progress) belongs to the caller's screen.
void consoleWriteTTY(std::string_view bytes);
// Switches ANSI interpretation of TTY output on or off (off: ESC is drawn as a glyph); a
// sequence in progress is abandoned.
void consoleSetAnsi(bool on);
// Whether TTY output interprets ANSI sequences.
bool consoleAnsi();
// The attribute TTY output writes with (set by SGR).
uint8_t consoleTTYAttr();

struct ScreenCells;
struct TtyState;
// A terminal emulation that interprets its own bytes edits the screen directly: edit runs on
// the caller's screen (its cells and cursor, the TTY state whose attribute, wrap mode and saved
// cursor it shares with TTY output, the cursor shape) under the console's lock, as one change.
// It returns how many BEL bytes it met; they are rung afterwards, outside the lock. edit must
// not call the console.
using ScreenEdit = int (*)(void* context, ScreenCells& cells, TtyState& tty, CursorShape& cursor);
void consoleEditScreen(ScreenEdit edit, void* context);

// --- cursor ---
// The cursor position of the caller's screen.
void consoleGetCursorPos(int& row, int& col);
// Moves the cursor; a position off the screen is clipped to it.
void consoleSetCursorPos(int row, int col);
// The cursor shape, hidden or not.
CursorShape consoleGetCursorType();
// Sets the cursor shape as given, hidden flag included; never fails.
void consoleSetCursorType(CursorShape shape);

// --- logical buffer ---
// The logical screen buffer, kLogicalRowBytes a row for every row: refreshed from the screen by
// this call. Changes made through the pointer show only after consoleShowBuffer. Used by the
// window layer from one thread at a time.
uint8_t* consoleGetLogicalBuffer(size_t* length);
// Copies bytes offset..offset+length of the logical buffer onto the screen, clipped to the
// buffer's end.
void consoleShowBuffer(size_t offset, size_t length);

// --- mode and state ---
// The number of screen rows: always kConsoleRows.
int consoleRowCount();
// Whether the high attribute bit means bright background (true) or blink (false, the default).
bool consoleBrightBackground();
// Sets the meaning of the high attribute bit for the whole display.
void consoleSetBrightBackground(bool on);

// --- pop-up screen ---
// A pop-up screen over the program's own: granted to one thread at a time (another caller waits).
// Transparent keeps the current picture visible, opaque starts from a blank screen. While it is
// up, console calls from the owning thread draw on the pop-up and calls from other threads keep
// drawing on the screen underneath, which returns, cursor included, when the pop-up ends.
// The pop-up screen has its own cursor (transparent: the current one; opaque: home, default
// shape) and its own TTY state. A second request by the owner nests one more level; the pop-up
// ends with the matching consoleEndPopUp. Waits as long as another thread holds the pop-up.
void consolePopUp(bool transparent);
// As consolePopUp, giving up after timeoutMs milliseconds; returns whether it was granted.
bool consoleTryPopUp(bool transparent, int timeoutMs);
// Ends one level of the caller's pop-up; at the last the screen underneath is shown again and a
// waiting thread may have the pop-up. Does nothing for a thread that holds no pop-up.
void consoleEndPopUp();
// Whether a pop-up screen is up (held by any thread).
bool consolePopUpActive();

// --- overlay ---
// A rectangle of cells shown over whichever screen is up, until it is taken down: a notice that
// waits for the user after the pop-up that drew it has ended. Only what is shown has it
// (consoleSnapshot); cell reads and drawing on either screen go on beneath it. cells holds
// width x height cells, row after row; a new overlay replaces the one shown.
void consoleShowOverlay(int row, int col, int width, int height, const Cell* cells);
// Takes the overlay down; returns whether one was shown.
bool consoleHideOverlay();
// Whether an overlay is shown.
bool consoleOverlayShown();

// --- for the renderer and tests ---
// Counts every change to what is shown; the renderer draws when it moved.
uint64_t consoleChangeCount();
// Copies what is shown (the pop-up screen while one is up) into frame.
void consoleSnapshot(ConsoleFrame& frame);
// Called (outside the console lock) for each BEL written through TTY output.
void consoleSetBellHandler(std::function<void()> handler);
// Called (outside the console lock) after every change; the renderer uses it to wake up.
void consoleSetChangeHandler(std::function<void()> handler);
// Puts the console back to its start-up state: blank grey-on-black screen, cursor home with the
// default shape, ANSI on, wrap on, attribute 07, no pop-up, no saved cursor, no handlers.
void resetConsoleState();

}  // namespace korvante::platform
