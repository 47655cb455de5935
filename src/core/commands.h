// The command keys of the terminal screen: one fixed table from an extended key's scan code to
// its command and to what runs around it (a pause of the receive thread, a hidden cursor, the
// dial frame, the transfer frame), and the commands that belong to the session core itself.
#pragma once

#include <cstdint>
#include <functional>

namespace korvante {

// What the main loop does around a command.
enum class Around : uint8_t {
    None,              // nothing: the command runs with the receive thread going on
    Itself,            // the command pauses and resumes on its own
    Paused,            // pauseReceiver before, resumeReceiver after
    PausedHidden,      // paused, and the cursor hidden while it runs
    PausedThenColors,  // paused; the terminal colours applied again after the resume
    PausedIfLogOpen,   // paused, and run at all, only while a capture log is open
    DialFrame,         // the dial frame, cursor left visible
    DialFrameHidden,   // the dial frame with the cursor hidden
    UploadFrame,       // the transfer frame for sending a file
    DownloadFrame,     // the transfer frame for receiving one
};

// One row of the command table. The action is given the key's scan code.
struct Command {
    uint8_t scan;
    Around around;
    void (*action)(uint8_t scan);
};

// The row for an extended key's scan code, or nullptr when the key is no command.
const Command* findCommand(uint8_t scan);

// Runs the command of scan with what goes around it; false (nothing done) when the scan code
// is no command (PgUp and PgDn are none while pageKeysToHost() holds). Main thread only; may end
// the program (Alt-X).
bool runCommand(uint8_t scan);

// The log indicator: "Log file closed", "Log file paused" or "Log file opened" (state 0, 1, 2;
// any other state shows "closed") in a box at row 10, column 30 for one second, then the
// screen as it was. Main thread only, with the receive thread paused.
void showLogState(int state);

// Alt-E: half duplex on or off, told in a box for one second.
void toggleLocalEcho();
// Alt-V: a line feed after each received CR or not, told in a box for one second.
void toggleLfAfterCr();
// Alt-X: the "Quit KorvANTE (Y/N)?" box; "Y" or "y" runs the shutdown sequence, any other key
// puts screen and cursor back and returns.
void quitPrompt();

// Tests: runs `action` in place of the command of scan, inside the same frame, so a test can
// look at the frame from within; an empty action puts the command back. Ignored for a scan code
// that is no command.
void setCommandActionForTests(uint8_t scan, std::function<void()> action);

// Every command as built, no test action.
void resetCommandsState();

}  // namespace korvante
