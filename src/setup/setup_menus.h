// The Setup Options menu (Alt-S) and its six sub-menus: modem strings, connect strings, terminal
// settings, paths and hot keys, colours and protocol options. They edit the setup record in
// place; every change takes effect at once and lasts for the run, "Save Settings" makes it
// permanent. Main thread only, with the receive thread paused.
#pragma once

#include <string>
#include <string_view>

namespace korvante {

// Runs the Setup Options menu until ESC or "Save Settings". The caller applies the terminal
// colours afterwards.
void setupMenu();

// The caret form a connect string is shown and edited in: each byte 1 to 26 becomes "^" and the
// letter 64 above it; every other byte stands for itself.
std::string toCaretForm(std::string_view bytes);

// Back from the caret form: "^" and any character c give the byte c - 64 (modulo 256); a "^"
// with nothing after it stands for itself. Every other character stands for itself.
std::string fromCaretForm(std::string_view text);

// The remembered bar rows back to their first rows.
void resetSetupMenusState();

}  // namespace korvante
