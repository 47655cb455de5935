/*
 * Holds no state itself; one call runs the reset functions of four toolkit modules in turn.
 */
#include "ui/toolkit_state.h"

#include "ui/help_viewer.h"
#include "ui/key_reader.h"
#include "ui/screen_save.h"
#include "ui/window.h"

namespace korvante {

void resetToolkitState() {
    resetScreenSaveState();
    resetKeyReaderState();
    resetWindowState();
    resetHelpState();
}

}  // namespace korvante
