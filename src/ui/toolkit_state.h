// Start-up state of the whole screen toolkit, for tests.
#pragma once

namespace korvante {

// Puts every global of the toolkit back as at start-up: ScreenSave slots empty, keyEvent clear,
// readKey waiting without end, windowCreate succeeding, the help menu's bar on its first entry.
void resetToolkitState();

}  // namespace korvante
