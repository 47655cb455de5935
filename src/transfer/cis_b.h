// The CompuServe B session (with the Quick B extensions): its framing and session loop. Only the
// entry exists so far; the protocol comes with its own work.
#pragma once

namespace korvante {

// Runs one B session with its own framing (priority, download directory, line mode, status
// window and completion alarm); bFromMenu says which thread runs it. Does nothing yet.
void runBSession();

}  // namespace korvante
