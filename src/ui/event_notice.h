// The event notice: a call connected or a transfer ended, told with a box and the alarm even
// while the user looks elsewhere.
#pragma once

#include "platform/keyboard/key_event.h"

namespace korvante {

// Gives the notice of the event that transferState describes: a transfer result while
// transferActive is 1 (aborted when transferFailed is 1), otherwise a connected call. With
// popups 1 it shows the notice box on the console's pop-up screen, sends a desktop notification
// when the host terminal does not have the focus, and sounds the alarm; otherwise only the
// alarm. A transfer result is then also written to the terminal through TTY output. Safe on the
// receive thread: it draws only on its own pop-up screen and takes no lock but the pop-up's.
// When the pop-up cannot be had (another notice holding it for over 210 s) only the alarm sounds.
// A notice the alarm's ESC did not end stays shown (a console overlay) until the user types a key,
// so it never closes before it is seen.
void eventPopup();

// The main loop's first look at a typed key: while a notice is shown any key takes it down, and
// ESC, the notice's own key, goes no further (returns true: not sent to the host). With no notice
// shown it does nothing and returns false.
bool dismissNotice(const platform::KeyEvent& key);

}  // namespace korvante
