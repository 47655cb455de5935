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
// Writes the record over the start of the file (bytes past it are kept) by writing the new file
// beside the old one and renaming it over it, so a failed save leaves the old file whole. Returns
// 0, or the file error after showing kSetupSaveFailedText for a second; 6 without a message when
// no setup file is in use (loadSetup has not run or refused the file, or closeSetupFile ran).
// KORVANTE.OPT is saved after it.
int saveSetup();
inline constexpr const char* kSetupSaveFailedText = "Unable to save KorvANTE.INI";
inline constexpr const char* kOptionsSaveFailedText = "Unable to save KorvANTE.OPT";
// Shutdown: closes the file kept open since loadSetup; no save follows.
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
