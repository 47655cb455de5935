// The ASCII download (whatever arrives, into a new file, until ESC, Ctrl-Z or a quiet line) and
// the ASCII upload (a text file typed to the host). Only the entries exist so far.
#pragma once

namespace korvante {

// Receives into a file of the current directory; the caller has made the download directory
// current and set transferActive. The transfer frame raises the completion alarm once it
// returns, when it opened the status window. Does nothing yet.
void asciiDownload();
// Types a file of the current directory to the host; no status window and no alarm. Does
// nothing yet.
void asciiUpload();

}  // namespace korvante
