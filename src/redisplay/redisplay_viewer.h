// The redisplay viewer (Alt-W): a full-screen look at what the terminal showed, oldest first, to
// page through, search, mark and write to a file.
#pragma once

namespace korvante {

// Shows a snapshot of the redisplay ring over the whole screen, starting on its last page, until
// ESC; the screen and the cursor are then put back as they were. Keys: Home, End, PgUp, PgDn, Up,
// Down move; C clears the ring; F asks for a text to find (any case) and F3 finds it again; M
// marks from the line on top; W writes the text, or the marked lines, to a file; F1 shows its
// help. Main thread only, with the receive thread paused.
void redisplayViewer();

}  // namespace korvante
