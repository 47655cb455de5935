// Finding and opening script files and handing them to the script interpreter: the start-up
// script named on the command line and the script of a dialled entry. Only the calls the rest
// of the program makes exist so far; what each does yet is said beside it.
#pragma once

#include <string>

namespace korvante {

// The first command-line argument that is not an option, stored whole; empty when none.
// Main thread only.
extern std::string startupScriptName;

// Runs startupScriptName; start-up calls it only when the name is not empty. Not built yet: it
// only counts the call.
void RunStartupScript();

// Runs the script of the entry just dialled, after a connected dial. Not built yet: it only
// counts the call.
void RunEntryScript();

// How many times RunStartupScript and RunEntryScript were called; tests watch with them.
int startupScriptRunsForTests();
int entryScriptRunsForTests();

// No start-up script, nothing run.
void resetScriptLaunchState();

}  // namespace korvante
