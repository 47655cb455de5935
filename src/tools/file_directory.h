// The file directory (Alt-F): the files matching a file specification listed in a window a page at
// a time; and the change of the current directory (Alt-G).
#pragma once

#include <string>

#include "platform/system/files.h"

namespace korvante {

constexpr int kFileSpecMax = 63;

// The last file specification entered at Alt-F; "*.*" at start. Main thread only.
extern char fileSpec[kFileSpecMax + 1];
// The last entry Alt-G accepted; empty at start and after a refused one. Main thread only.
extern char changeDirInput[kFileSpecMax + 1];

// The listing window: 52 x 24 cells at row 1, column 14, entries on rows 6 to 22.
constexpr int kListTop = 1;
constexpr int kListLeft = 14;
constexpr int kListWidth = 52;
constexpr int kListHeight = 24;
constexpr int kListFirstRow = 6;
constexpr int kListLastRow = 22;
constexpr int kListRowCol = 17;    // where an entry's row starts
constexpr int kListRowCells = 46;  // name, size, date and time
// The longest name shown whole; a longer one shows its first 11 characters and this mark, so
// it never runs into the size column.
constexpr int kListNameMax = 12;
constexpr char kListNameCut = '\xAF';

// The 46 cells of one entry's row: name, size (or <DIR>) right-justified in 8 places from
// column 13 of the row, MM/DD/YY from column 26 and HH:MM from column 39 of its last write.
std::string listingRow(const platform::FindEntry& entry);

// Alt-F: asks for a file specification in the file-name box ("Disk Directory"), starting from the
// last one, then lists what matches, 17 entries a page, with "More..." and a key between pages
// (ESC there ends the listing); "No such files" when nothing matches. Everything covered is put
// back. Main thread, with the receive thread paused (the command's frame does it).
void ListFiles();

// Alt-G: asks for a directory in the file-name box ("Change Directory") and makes it current.
// A drive ("A:") cannot be selected here and gives "Invalid disk drive"; a directory that cannot
// be entered "Unable to find directory"; either clears the entry and asks again. ESC or an
// empty entry leaves. Main thread, with the receive thread paused (the command's frame does it).
void ChangeDirectory();

// "*.*" and an empty Alt-G entry again.
void resetFileDirectoryState();

}  // namespace korvante
