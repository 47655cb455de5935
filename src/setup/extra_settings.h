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

// Whether a B host's request for a file of the upload directory is sent without asking the user.
// Off by default: each request is shown and needs a "Y".
bool bUploadsWithoutAsking();
void setBUploadsWithoutAsking(bool on);

// Whether a caller who reached the built-in modem's listening port may start a download by
// itself (a ZMODEM offer, a B host's ENQ), as a dialled host may. Off by default: anyone on the
// network can call.
bool incomingAutoDownloads();
void setIncomingAutoDownloads(bool on);

// Whether each line of the capture log begins with the time of day it began at, to the
// millisecond ("[23:45:12.345] "), as a board's boot is logged. Off by default.
bool captureTimestamps();
void setCaptureTimestamps(bool on);
// Whether PgUp and PgDn go to the host (full-screen programs page with them) and the transfer
// menus are on Alt-PgUp and Alt-PgDn only. Off by default.
bool pageKeysToHost();
void setPageKeysToHost(bool on);

// Reads `directory`/KORVANTE.OPT over the defaults. False only when the file is there but no
// plain file (a FIFO, a device): it is then not read, and the defaults stay.
bool loadExtraSettings(const std::string& directory);
// Writes every setting to `directory`/KORVANTE.OPT. Returns 0 or the file error.
int saveExtraSettings(const std::string& directory);

// The defaults back.
void resetExtraSettings();

}  // namespace korvante
