// The erases the console's own ANSI lacks: below the cursor, above it, the line to its left and
// the whole line. Blanks take the attribute TTY output writes with; the cursor does not move.
// None of them fails.
#pragma once

namespace korvante {

// From the cursor (included) to the end of the screen.
void eraseBelow();
// Rows above the cursor row and the cells left of the cursor on its row (the cursor cell stays).
void eraseAbove();
// Columns 0 to the cursor column of the cursor row, the cursor cell included.
void eraseLineLeft();
// The whole cursor row.
void eraseWholeLine();

}  // namespace korvante
