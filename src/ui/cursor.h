// Showing and hiding the text cursor without losing its shape.
#pragma once

namespace korvante {

// Makes the cursor invisible, keeping its shape for showCursor. Never fails.
void hideCursor();

// Makes the cursor visible again in the shape it had. Never fails.
void showCursor();

}  // namespace korvante
