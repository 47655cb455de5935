// The boxed one-line message, the question box, and the shared file-name box.
#pragma once

#include <string>
#include <string_view>

namespace korvante {

constexpr int kMessageBoxMaxText = 76;  // the widest text whose box fits the screen

// Shows text in a framed one-line box (3 rows, length + 4 columns, at row 10, centred) in
// popupColors.normal, then closes it again. seconds >= 0: stays that long and returns 0.
// seconds < 0: waits for a key and returns 1 for "Y" or "y", else 0. A text longer than 76
// characters is cut to 76. When no window can be had nothing is shown and no key is read: it
// returns 0 at once, the answer "no" to a question.
int messageBox(std::string_view text, int seconds);

// The question box of messageBox for a question that must not wait for ever (a host waits for
// the answer): yes for "Y" or "y", no for any other key, ESC included, and for no key within
// timeoutMs. keysFromMainLoop: asked on a thread that does not read the keyboard (a transfer the
// host started, on the receive thread): the box is drawn on the pop-up screen, so the screen
// underneath is left as it is, and the answer is the next key the main loop reads. No when the
// box cannot be shown.
int askYesNo(std::string_view text, int timeoutMs, bool keysFromMainLoop);

// Draws the file-name box (76 x 5 at row 10, column 2, "Filename:" on row 12 from column 4) in
// popupColors.normal over a rectangle the caller has saved in slot 0. The caller then writes its
// title on row 11 and reads the name with promptLine at row 12, column 13, up to 63 characters.
void fileNameBox();

// The message for a data file refused because it is no plain file (a FIFO, a device, a link to
// one): "PATH is not a plain file: not used", with only the file's own name when the path would
// not fit a message box.
std::string notPlainFileText(const std::string& path);

}  // namespace korvante
