// YMODEM batch transfers and YMODEM-G: files announced by a header block (block 0) holding the
// name and, from our sender, the length in decimal; an empty header ends the batch. YMODEM-G
// streams the blocks without acknowledgements and ends at the first error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvante {

// Receives files into the current directory until the empty header, an abort or ESC; run by the
// YMODEM download framing (which raises the completion alarm afterwards). The outcome is in
// transferState.transferFailed. Files are created by createReceivedFile: a name that exists
// already (or is a data file's) is received as the name with "$" for its first character, and
// the transfer is aborted when that is taken too; nothing is ever replaced. A header with a
// length cuts the file to it. A partial file stays.
void ymodemReceive();
// Asks for a file specification (wildcards and a directory part allowed) and sends every plain
// file that matches, each header carrying the name and the length, then the end-of-batch header;
// run by the YMODEM upload framing. ESC or an empty entry returns with nothing done and the status
// window never opened. The outcome is in transferState.transferFailed. The end-of-batch header is
// sent again on silence kEndResends times; no reply at all after that is a success with
// kLastReplyMissingText in the status line (the receiver asked for it, so it took every file).
void ymodemSendBatch();
// Sends the files (paths) as one batch without asking, each header carrying the path's last part
// and the length. A file that cannot be opened fails the transfer before anything is sent (the
// status window never opened). The outcome is in transferState.transferFailed.
void ymodemSendFiles(const std::vector<std::string>& paths);

// The name a received header carries (up to its first NUL) as it is stored: safeReceivedName of
// it, so it can only name a new file in the current directory. Empty when nothing usable
// remains (nothing, "." or "..").
std::string receivedFileName(const uint8_t* data, size_t size);
// The length a header announces after the name's NUL: -1 when there is none.
int64_t headerFileLength(const uint8_t* data, size_t size);

}  // namespace korvante
