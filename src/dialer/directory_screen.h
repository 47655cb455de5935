// The dialing directory screen: the entries a page at a time with a highlighted current entry,
// navigation, queue marks, kill, add and change, and the directory's dial commands. Main thread
// only; it runs modally inside the dial frame.
#pragma once

#include <string>
#include <string_view>

namespace korvante {

struct Window;

// Entry shown on the first list line (1 to 200); kept between openings.
extern int topEntry;
// The highlighted entry (1 to 200), always on the page shown; kept between openings.
extern int currentEntry;
// The full-screen window while the screen is open, else nullptr.
extern Window* directoryWindow;

constexpr int kFirstListRow = 5;
// Cells between column 20 and "F1 - HELP" where the directory file's name is shown.
constexpr int kFileNameCol = 20;
constexpr int kFileNameWidth = 50;

// Number of list lines for the console's height (14 on 25 rows). Never fails.
int pageLines();

// Runs the directory screen until ESC or a connected call. 1 when it ran; -1 when the directory
// is unusable ("Unable to access directory: Invalid KORVANTE.DIR" shown) or the screen's window
// cannot be had (error beep).
int OpenDirectoryScreen();

// Writes entry n's line on screen row `row`. Does nothing while the screen is not open.
void DrawEntryLine(int n, int row);

// Draws the page of entries first .. first + pageLines() - 1. Does nothing while not open.
void DrawPage(int first);

// DrawPage from topEntry with the current entry highlighted again. Does nothing while not open.
void RedrawDirectoryPage();

// Writes the directory file's name in its field on row 1 (blanked first). Does nothing while the
// screen is not open.
void ShowDirectoryFileName();

// The text shown for a directory file name in the 50-cell field: the name itself when it fits,
// otherwise "..." and its last 47 characters.
std::string directoryNameForField(std::string_view name);

// Top and current entry back to 1; no window. For tests.
void resetDirectoryScreenState();

}  // namespace korvante
