// The transfer status window (title, file name, mode, block, bytes, elapsed time, status line),
// the file-name prompt and the "Unable to access file" notice, shared by every protocol engine.
// Main thread (or the thread running the transfer) only; the clock thread writes the elapsed
// time into the window between startElapsedClock and stopElapsedClock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/system/files.h"

namespace korvante {

// A transfer's title and where it stands: in the file-name prompt (row 11) and in the status
// window (row 8); -1 where that screen does not show it.
struct TransferTitle {
    std::string_view text;
    int promptColumn;
    int windowColumn;
};

inline constexpr TransferTitle kXmodemDownloadTitle{"Xmodem Download", 33, 31};
inline constexpr TransferTitle kXmodemUploadTitle{"Xmodem Upload", 33, 32};
inline constexpr TransferTitle kXmodem1KDownloadTitle{"Xmodem 1K Download", 32, 30};
inline constexpr TransferTitle kXmodem1KUploadTitle{"Xmodem 1K Upload", 32, 31};
inline constexpr TransferTitle kYmodemDownloadTitle{"Ymodem Download", -1, 31};
inline constexpr TransferTitle kYmodemGDownloadTitle{"Ymodem-G Download", -1, 30};
inline constexpr TransferTitle kYmodemUploadTitle{"Ymodem Upload", 33, 32};
inline constexpr TransferTitle kYmodemGUploadTitle{"Ymodem-G Upload", 32, 31};
inline constexpr TransferTitle kAsciiUploadTitle{" ASCII Upload ", 33, -1};
inline constexpr TransferTitle kAsciiDownloadTitle{"ASCII Download", 33, 32};
inline constexpr TransferTitle kCisQuickBTitle{"CIS QUICK B", -1, 33};

// Where the window's fields are, for engines that write their own values (the B engine).
constexpr int kStatusFileNameRow = 10;
constexpr int kStatusModeRow = 11;
constexpr int kStatusBlockRow = 12;
constexpr int kStatusBytesRow = 13;
constexpr int kStatusFieldCol = 37;
// The cells from the field column to the window's right border.
constexpr int kStatusFieldWidth = 14;
constexpr int kStatusLineRow = 17;

// Saves the 27 x 12 cells at row 7, column 25 (pop-up slot), hides the cursor, draws the window.
// Never fails.
void openStatusWindow();
// Writes the saved cells back and shows the cursor. Does nothing without an open window.
void closeStatusWindow();
// A title at row 8 from `column`, highlight attribute. Never fails.
void showTitle(std::string_view text, int column);
// The title at its window column; nothing for a title the window does not show.
void showTitle(const TransferTitle& title);
// The name in the Filename field (row 10, column 37, highlight); a name longer than the field's
// 14 cells is cut there so it never covers cells the window did not save. A null text or a
// negative length writes nothing.
void showFileName(const char* text, int length);
// "CRC" or "Checksum" in the Mode field; the rest of the 8 cells is blanked. Never fails.
void showMode(std::string_view text);
// transferState.blockCount in decimal, without leading blanks, in the Block field.
void showBlock();
// transferState.byteCount += n, shown in 8 cells left-aligned; above 8 digits the field shows
// "*" and blanks. Never fails.
void addBytes(uint32_t n);
// 24 blanks at row 17, column 26, normal attribute. Never fails.
void clearStatus();
// Clears the status line, then writes one of the status texts at its column (highlight); a text
// the table does not know is centred on the line, cut to its 24 cells.
void showStatus(std::string_view text);
// The column showStatus writes text at.
int statusColumn(std::string_view text);
// A field's label (ten cells from column 26, normal attribute), for an engine whose fields are not
// the usual ones, and a text in a field's 14 cells (highlight, the rest blanked).
void showFieldLabel(int row, std::string_view label);
void showFieldText(int row, std::string_view text);
// The YMODEM engines' reset before each file: counters 0, Filename/Block/Bytes fields blanked.
void resetFileFields();

// The wide file-name box: saves rows 10-14 from column 2 (76 cells, terminal slot), draws it and
// writes the title at row 11 from `column` (highlight). Never fails.
void openNamePrompt(std::string_view title, int column);
// The prompt with the title at its prompt column.
void openNamePrompt(const TransferTitle& title);
// Writes the cells saved by openNamePrompt back. Does nothing without an open prompt.
void closeNamePrompt();
// Reads a name into buffer (64 bytes) with the line editor at row 12, column 13, 63 characters;
// returns its length, 0 after ESC or an empty name.
int askFileName(char* buffer);
// Blanks the typed name (63 cells of row 12 from column 13) and, with `messageRow`, the 63 cells
// of the message row 13 from column 10, normal attribute. Never fails.
void blankNamePrompt(bool messageRow);
// A message on the prompt's row 13 at column 10 in the highlight attribute, the cursor placed one
// cell after its end (after "File exists. [R]etype, [O]verwrite, ESC? ": column 52).
void showPromptMessage(std::string_view text);
// The upload's question: a file specification (wildcards and a directory part allowed) asked in
// the name prompt with `title` until one names a file, "Unable to access file" under one that
// names none. False after ESC or an empty entry; true with `search` at the first match and
// `directory` the specification's directory part ("" or ending in "/"). The prompt is closed
// either way; the caller ends the search with findClose.
bool askUploadFiles(const TransferTitle& title, platform::FindState& search,
                    platform::FindEntry& entry, std::string& directory);

// The 25 x 3 notice at row 11, column 26 in the highlight attribute for 1000 ms, then the cells
// as they were. It opens over the status window, so it keeps its cells in the third slot.
void flashAccessNotice();

// Tests and the transfer frame: how many times openStatusWindow has run since the last reset;
// the frame raises the completion alarm only after an engine run that opened the window.
int statusWindowOpenings();
// No window or prompt open, the opening count 0.
void resetStatusWindowState();

}  // namespace korvante
