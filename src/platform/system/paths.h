// Current directory, drives, the search of a file along a directory list, the environment and
// the program's own directory. Paths are Linux paths with "/" separators; there are no drive
// letters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/system/error_codes.h"

namespace korvante::platform {

// The current directory as an absolute path (no trailing "/" except for "/" itself); empty when
// it cannot be read (it was removed).
std::string currentDirectory();
// Makes path the current directory. Fails with 3 (no such directory), 5 (no permission).
ErrorCode changeDirectory(const std::string& path);
// The current drive for display: always 3 (C:), as there are no drive letters.
int currentDisk();
// Selecting a drive always fails with 15 (invalid drive): there are no drives to select.
ErrorCode selectDisk(int drive);
// A name as the user typed it, with each DOS "\" taken as "/".
std::string dosToLinuxPath(std::string_view name);

// Looks for name (not a directory) in each directory of a ":"-separated list, in order; empty
// elements are skipped and an absolute name is only checked where it is. result receives the
// absolute path of the first hit. Fails with 2 when no directory has it.
ErrorCode searchPath(const std::string& dirList, const std::string& name, std::string& result);
// searchPath along the list held by the environment variable envName (e.g. "DPATH"). Fails
// with 203 when the variable is not set, 2 when no directory has the file.
ErrorCode searchEnvPath(const std::string& envName, const std::string& name, std::string& result);
// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> getEnv(const std::string& name);

// The running executable's absolute path; empty if it cannot be found.
std::string programPath();
// The read-only files installed with the program (the sample dialing directory, the example
// scripts): PREFIX/share/korvante of an executable installed as PREFIX/bin/korvante. Empty for
// a program that runs where it was built, which has no such directory beside it.
std::string dataDirectory();
// The directory where the program keeps its own files (KORVANTE.INI): the --home directory when
// one was given, else the executable's directory when it is writable and the program is not an
// installed one (a bin directory belongs to the system, even to root), else
// $XDG_CONFIG_HOME/korvante (default ~/.config/korvante). The --home and configuration
// directories are created when missing; a failure to create shows later, when a file there is
// opened. No trailing "/" except for "/" itself.
std::string programDirectory();
// Sets the --home directory (made absolute against the current directory); empty clears it.
void setProgramHome(const std::string& dir);
// Pretends the executable is at path (tests use it to stand in an unwritable directory); empty
// goes back to the real executable.
void setProgramPath(const std::string& path);
// Forgets the --home directory and any stand-in program path.
void resetPathsState();

}  // namespace korvante::platform
