// The ASCII download (whatever arrives, into a new file, until ESC, Ctrl-Z or a quiet line) and
// the ASCII upload (a text file typed to the host with the setup's pacing, line-end handling and
// turn-around character). Both run on the main thread with the receive thread paused, on the
// port as the pause leaves it: each read returns what has arrived, or nothing after a short wait.
#pragma once

#include <cstdint>
#include <functional>

namespace korvante {

// Asks for a name and receives into a new file of the current directory (an existing file is
// never replaced: the prompt says "Unable to access file" and asks again); the caller has made
// the download directory current and set transferActive. Ends on ESC, at the first Ctrl-Z (which
// is the file's last byte) or after 300 silent rounds of a read and 32 ms, with transferFailed 0.
// A write the file cannot take ends it at once with "Disk write error" on the status line and
// transferFailed 1; what was written stays. The transfer frame raises the completion alarm once
// it returns, when the status window was opened. ESC or an empty name at the prompt: nothing.
void asciiDownload();

// Asks for a name and types that file of the current directory to the host until its end or a
// Ctrl-Z (not sent); no status window and no alarm. ESC is looked at only while waiting for the
// turn-around character after a line end. ESC or an empty name at the prompt: nothing.
void asciiUpload();

// Tests: every pause of both engines (pacing, the CR pause, the idle rounds, the 750 ms before
// the progress box goes) is handed to `pause` instead of being slept, so that long pauses are
// computed rather than waited for; an empty function puts real sleeping back. Pauses of 0 ms are
// not made at all. Set only while no transfer runs.
void setAsciiPauseForTests(std::function<void(uint32_t ms)> pause);
// Real sleeping back.
void resetAsciiTransferState();

}  // namespace korvante
