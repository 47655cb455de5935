// The files a script may reach: those in the data directory, the download directory and the
// script's own directory, never a dot-file, never through a symbolic link that leads elsewhere,
// and regular files only (no devices, FIFOs, /proc or /dev). The Lua functions that touch files
// (io.open and the io functions that take a name, os.remove, os.rename, loadfile, dofile and
// require) go through these checks, and so do the file names of k.capture and k.upload.
#pragma once

#include <lua.hpp>
#include <string>

namespace korvante {

// The script's own directory for the script run from `scriptName` (as it was opened), set
// before the script starts.
void setScriptDirectoryFor(const std::string& scriptName);

// Empty when a script may open `name` (for writing when `write`), else the message saying why
// not, in the form io.open uses ("NAME: why").
std::string scriptFileRefusal(const std::string& name, bool write);

// The same for a file to be received under `name`, relative to the download directory.
std::string scriptDownloadRefusal(const std::string& name);

// Replaces io.open, io.lines, io.input, io.output, os.remove, os.rename, loadfile and dofile
// with the checked ones and takes os.tmpname away. Runs inside the protected sandbox set-up.
void installScriptFiles(lua_State* L);

}  // namespace korvante
