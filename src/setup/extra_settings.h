// Settings that KORVANTE.INI has no room for. Its 1032 bytes are laid out field by field and
// other copies of the program read them, so newer settings live beside it in KORVANTE.OPT, one
// "name=value" line each; a missing file, an unknown name or a bad value leaves the default.
#pragma once

#include <string>

namespace korvante {

// Whether a ZMODEM offer from the host (its ZRQINIT) starts a download by itself. On by default.
bool zmodemAutoDownload();
void setZmodemAutoDownload(bool on);
// Whether a host's ZMODEM receiver asking for files (its ZRINIT) opens the upload prompt by
// itself. On by default.
bool zmodemAutoUpload();
void setZmodemAutoUpload(bool on);

// Reads `directory`/KORVANTE.OPT over the defaults. Never fails.
void loadExtraSettings(const std::string& directory);
// Writes every setting to `directory`/KORVANTE.OPT. Returns 0 or the file error.
int saveExtraSettings(const std::string& directory);

// The defaults back.
void resetExtraSettings();

}  // namespace korvante
