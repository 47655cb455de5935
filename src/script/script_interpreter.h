// The script interpreter: a script file is Lua 5.4 source, run on the main thread while the
// receive thread stands still. Every byte the script reads from the line goes through the
// receive thread's byte rules, so the screen, the emulation, the capture log, the printer and the
// redisplay buffer see the session as they would without a script. The library is one table,
// `k` (docs/SCRIPTS.md).
#pragma once

#include <cstddef>
#include <string>

#include "platform/system/files.h"

namespace korvante {

// A script file larger than this is refused with a message (nobody writes such a script; a
// wrong file name given as a script should not be read into memory whole).
constexpr std::size_t kScriptFileMax = 1024 * 1024;

// How a script ended.
enum class ScriptEnd {
    Finished,   // ran to its end, or k.exit()
    Escaped,    // the user pressed ESC
    Failed,     // a syntax or runtime error, shown in a box
    NotLoaded,  // the file could not be read or is too large, shown in a box
};

// Runs the open script `file` named `name` to its end and closes the file. Called with the
// receive thread paused (the caller resumes it). Never throws; an error in the script is shown
// in a box with the script's name and line, and ends only the script.
ScriptEnd runScript(platform::FileHandle file, const std::string& name);

// How the last script ended and, after Failed or NotLoaded, the text the box showed. Tests only.
ScriptEnd lastScriptEndForTests();
std::string lastScriptErrorForTests();

}  // namespace korvante
