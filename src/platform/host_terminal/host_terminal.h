// The user's terminal as the program's screen and keyboard: raw mode, the alternate screen,
// keypad application mode and focus reports while the program runs, and everything put back on
// every way out, a crash included. Also focus, desktop notifications and handing the terminal
// to a child program for a while.
#pragma once

#include <functional>
#include <string_view>

namespace korvante::platform {

// Saves the terminal settings of inFd, puts it into raw mode (no signals from keys, no output
// processing) and writes the alternate screen, keypad application mode and focus reporting to
// outFd; installs the restore for exit, SIGTERM, SIGHUP, SIGINT and the fatal signals. Returns
// 0, or -1 with errno when inFd is not a terminal (ENOTTY) or the terminal is already taken
// (EBUSY).
int hostTerminalStart(int inFd, int outFd);

// Puts the terminal back as hostTerminalStart found it: focus reports and keypad mode off,
// cursor shown, main screen, saved settings. Idempotent, async-signal-safe; the renderer draws
// nothing afterwards.
void hostTerminalRestore();

// True between hostTerminalStart and hostTerminalRestore (also while suspended).
bool hostTerminalActive();

// The program's own handling of SIGTERM, SIGHUP and SIGINT (its shutdown), called with the
// signal number on a thread of its own, not in signal context. While it runs, a second such
// signal restores the terminal and ends the process at once. nullptr (the default) restores the
// terminal and ends the process by the signal. Must not call resetHostTerminalState.
void setHostTerminalSignalHandler(std::function<void(int)> handler);

// Records whether the terminal has the focus (the keyboard decoder reports focus in and out).
void hostSetFocus(bool focused);
// Whether the terminal has the focus; true until told otherwise. Never fails.
bool hostHasFocus();

// Sends a desktop notification (OSC 9 and OSC 777;notify) without touching the screen. Title and
// body are code page 437 text; control codes become blanks and ";" becomes "," so nothing can end
// the sequence early or add to it; each is cut at 200 characters. Returns false when no
// terminal is active or the write failed.
bool hostNotify(std::string_view title, std::string_view body);

// Writes bytes to the host terminal between renderer frames. Returns false when no terminal is
// active (or it is suspended) or the write failed.
bool hostWrite(std::string_view bytes);

// Hands the terminal to a foreground child program: the renderer pauses and the terminal is put
// back as for hostTerminalRestore. Returns 0, or -1 when the terminal is not active.
int hostTerminalSuspend();
// Takes the terminal back after hostTerminalSuspend: raw mode, alternate screen, and a full
// redraw. Returns 0, or -1 when it was not suspended or the settings cannot be applied.
int hostTerminalResume();

// For tests: restores the terminal if needed, stops the renderer and the signal thread, puts
// back the signal actions found at start, forgets the program handler, resets focus and beeps.
void resetHostTerminalState();

}  // namespace korvante::platform
