// The setup file KORVANTE.INI: the setup record stored byte for byte in the program's directory,
// and the temporary switches of the current directory around it and around downloads.
#pragma once

namespace korvante {

// Reads KORVANTE.INI (creating it with the defaults when missing), then copies the flow-control
// flags into dcbSettings. 0: the record is ready; 255: the file is not a setup file, or it is
// there but cannot be opened for reading and writing (a message was shown and a key read, the
// record and the file are unchanged; the caller ends the program). With the record ready, the
// settings of KORVANTE.OPT are read too.
int loadSetup();
// Writes the whole record over the start of the file; never truncates; then KORVANTE.OPT.
// Returns 0, or the file error (also when no file is open); callers ignore it, so a failed save
// is silent.
int saveSetup();
// Shutdown: closes the file kept open since loadSetup.
void closeSetupFile();

// Remember the current directory, then make the program's (or the download) directory current;
// a directory that cannot be entered leaves the current one as it was.
void EnterProgramDirectory();
void EnterDownloadDirectory();
// Back to the remembered directory; failures are ignored.
void RestoreDirectory();

// Closes the setup file, forgets the remembered directory, and puts the KORVANTE.OPT settings
// back to their defaults.
void resetSetupFileState();

}  // namespace korvante
