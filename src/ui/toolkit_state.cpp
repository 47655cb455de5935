#include "ui/toolkit_state.h"

#include "ui/key_reader.h"
#include "ui/screen_save.h"
#include "ui/window.h"

namespace korvante {

void resetToolkitState() {
    resetScreenSaveState();
    resetKeyReaderState();
    resetWindowState();
}

}  // namespace korvante
