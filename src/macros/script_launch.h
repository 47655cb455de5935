// Finding and opening script files and handing them to the script interpreter: Alt-A, the
// start-up script named on the command line, a script macro key and the script of a dialled
// entry. Every script is opened the same way: an existing file only, for reading, others may read
// it but not write it, not inherited.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/system/error_codes.h"
#include "platform/system/files.h"

namespace korvante {

// 1 while a script has been handed over and has not returned yet: script macro keys are then
// ignored. Read and written with loadSharedByte / storeSharedByte (an interpreter may run a
// thread of its own one day).
extern uint8_t scriptRunning;

// The name typed at Alt-A: at most 63 characters; the prompt starts empty each time.
constexpr int kScriptFileNameMax = 63;
extern char scriptFileName[kScriptFileNameMax + 1];

// The first command-line argument that is not an option, stored whole; empty when none.
// Main thread only.
extern std::string startupScriptName;

// Opens a script file by name, as every start does. The system's result (0 opened). With
// plainOnly, a FIFO, a device or a link to one is refused (kErrorNotPlainFile) without a read.
platform::ErrorCode openScriptFile(const std::string& name, platform::FileHandle& file,
                                   bool plainOnly = false);

// Alt-A: asks for a script file name in the file-name box ("Execute Script") until a file opens
// or the prompt is left with nothing typed; "Unable to access file" in the box when the name
// cannot be opened. Pauses and resumes the receive thread itself.
void ExecuteScript();

// Runs startupScriptName (as typed on the command line); start-up calls it only when the name
// is not empty. Pauses and resumes the receive thread itself.
void RunStartupScript();

// Runs the script of the entry just dialled, after a connected dial: the entry's script name up
// to its first blank, with ".SCR" after it, from the directory that holds the dialing directory
// file; nothing when the entry has no script. The current directory is not changed. A script
// of that name that is no plain file is not run (notPlainFileText shown for two seconds).
// Pauses and resumes the receive thread itself.
void RunEntryScript();

// "Unable to access script file" in a box at row 11, column 24 for one second, then the screen
// as it was.
void showScriptError();

// The common last step of every start: scriptRunning is 1 while the interpreter has the open
// file, which it closes; returns when the script has ended.
void HandOverScript(platform::FileHandle file, const std::string& name);

// The script interpreter: runs the open script `file` named `name`, closes it and returns when
// the script is done (script/script_interpreter.h).
void InterpretScript(platform::FileHandle file, const std::string& name);

// How many times RunStartupScript and RunEntryScript were called; tests watch with them.
int startupScriptRunsForTests();
int entryScriptRunsForTests();
// How many scripts were handed over, and the name given with the last one (empty before any).
int scriptHandOversForTests();
std::string lastHandedOverScriptForTests();
// Tests: stands in for the interpreter at every hand-over. It is given the open file and its
// name, with scriptRunning 1; the file is closed after it returns. Empty: the interpreter again.
void setScriptInterpreterForTests(
    std::function<void(platform::FileHandle file, const std::string& name)> standIn);

// No start-up script, no script running, nothing run or handed over, no stand-in.
void resetScriptLaunchState();

}  // namespace korvante
