// Keyboard macros (F1 to F12: stored strings sent to the line, "~" a one-second pause and "^" a
// control character) and script macros (Alt-F1 to Alt-F12: names of script files). Each set of
// twelve is held exactly as its file stores it, loaded at start-up from its default file, edited
// in its own menu (Alt-M, Alt-O) and loaded from or saved to any file from there. Main thread
// only, except where said.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvante {

constexpr int kMacroSlots = 12;
constexpr std::size_t kMacroSlotBytes = 50;  // a text of at most 49 characters and its 0 byte
constexpr int kMacroTextMax = 49;

// A header, then twelve 50-byte slots; a slot's text ends at its first 0 byte (what follows it
// is not significant). In memory exactly as in the file.
template <std::size_t HeaderBytes>
struct MacroSet {
    char header[HeaderBytes];
    char slots[kMacroSlots][kMacroSlotBytes];
};

using KeyMacroSet = MacroSet<25>;     // KORVANTE.MAC
using ScriptMacroSet = MacroSet<32>;  // KORVANTE.SMC

static_assert(sizeof(KeyMacroSet) == 625);
static_assert(sizeof(ScriptMacroSet) == 632);
static_assert(offsetof(KeyMacroSet, slots) == 25);
static_assert(offsetof(ScriptMacroSet, slots) == 32);

// The header texts; a 0 byte follows each in the file. A file is taken when its first 23 (or
// 30) characters match.
constexpr std::string_view kKeyMacroHeader = "KorvANTE Macro Directory";
constexpr std::string_view kScriptMacroHeader = "KorvANTE Script Macro Directory";
constexpr std::string_view kDefaultKeyMacroFile = "KORVANTE.MAC";
constexpr std::string_view kDefaultScriptMacroFile = "KORVANTE.SMC";

// The two sets; both empty (every byte 0) at start.
extern KeyMacroSet keyMacros;
extern ScriptMacroSet scriptMacros;

// Each set's file name: the default name at start, the full path found once loaded, the name as
// typed once saved. A Linux path may be longer than the old 65-character field, so a string.
extern std::string macroFileName;
extern std::string scriptMacroFileName;

// The highlighted slot (0 to 11) of each menu, kept between openings.
extern int macroSelection;
extern int scriptMacroSelection;

// Which set a menu command works on.
enum class MacroKind : uint8_t { Keyboard, Script };

// Searches and loads KORVANTE.MAC and KORVANTE.SMC (program directory, current directory,
// DPATH). Shows nothing; a missing or foreign file leaves its set empty, a failed read leaves
// what was read. A file found that is no plain file (a FIFO, a device) is not read: its set stays
// empty and notPlainFileText is shown for two seconds. A file found nowhere is named in the
// program's directory, where a save puts it.
void LoadDefaultMacros();

// The macro rules over `text`, shared by the keyboard macros and the scripts' send: each "~" is
// pause() (which returns false to stop there), "^x" is send(x - 40 hex), "^^" send('^'), a "^" at
// the end nothing, any other byte send(byte). False when a pause stopped it.
template <class Send, class Pause>
bool expandMacroText(std::string_view text, Send send, Pause pause) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<uint8_t>(text[i]);
        if (c == '~') {
            if (!pause()) return false;
            continue;
        }
        if (c == '^') {
            if (i + 1 >= text.size()) return true;
            const auto next = static_cast<uint8_t>(text[++i]);
            c = next == '^' ? next : static_cast<uint8_t>(next - 0x40);
        }
        send(c);
    }
    return true;
}

// Sends the keyboard macro of F1..F12 (slot 0 to 11) to the line: "~" pauses a second, "^x"
// sends x - 40 hex ("^^" sends "^"), a "^" with nothing after it in the slot sends nothing, any
// other character goes as it is. Each byte is shown first in half duplex, then written alone
// under the port-write lock. At most the slot's 50 bytes are looked at. A slot outside 0..11 is
// ignored. Runs with the receive thread going on.
void SendKeyMacro(int slot);

// Runs the script macro of Alt-F1..Alt-F12, given the key's scan code brought into 68 to 73 hex
// (Alt-F11 and Alt-F12 lowered by 19 hex): ignored while a script runs; otherwise, with the
// receive thread paused, the slot's text is opened as a file name (as it is: no "~" or "^", no
// search) and handed to the script interpreter, or "Unable to access script file" is shown when
// the slot is empty or the file cannot be opened. Pauses and resumes the receive thread itself.
void RunScriptMacro(uint8_t scan);

// Alt-M and Alt-O: the full-screen menus of the two sets. Run with the receive thread paused and
// the cursor hidden; the cursor is shown again when the menu closes.
void MacroMenu();
void ScriptMacroMenu();

// The L command of a menu: asks for a file name and loads the set from it. 0 loaded (the set's
// name is now the full path found); -1 nothing typed; 1 the file cannot be opened, 2 a read
// failed (the set may hold part of the file), 3 not a file of this kind, 4 no plain file
// (notPlainFileText): each with its message shown for a second, the name kept.
int LoadMacroFile(MacroKind kind);

// The S command of a menu: asks for a file name (starting from the set's name) and writes the
// set under it with its proper header, replacing any file of that name. 0 saved (the typed name
// is the set's name now); -1 nothing typed; 1 the file could not be created, written or closed
// ("Unable to access file" shown for a second, the name kept).
int SaveMacroFile(MacroKind kind);

// The slot the last SendKeyMacro was given, -1 before any; tests watch the function keys with it.
int lastKeyMacroSlotForTests();
// The scan code the last RunScriptMacro was given, -1 before any.
int lastScriptMacroScanForTests();

// Tests: called in place of the one-second sleep of each "~" (with its length in ms), so a test
// sees where in the sent bytes a pause falls without waiting for it; empty: sleep again.
void setMacroPauseHookForTests(std::function<void(uint32_t ms)> hook);

// Both sets empty, the default names, both selections 0, nothing sent or run yet, no hook.
void resetMacrosState();

}  // namespace korvante
