// Random bytes from a YMODEM sender: the receiver (headers with their names and lengths, the
// files they open in the current directory, blocks, EOT, cancels) runs on them until they are
// used up. Besides what the sanitizers catch, it stops when a received file lands anywhere but
// the current directory, or breaks the received-file rules (download_rules.h: a planted link
// written through, a dot-file, a name with a control byte or a data file's name). The name and
// length readers also get the input as a header block.
#include <sys/stat.h>

#include <string>

#include "download_rules.h"
#include "fuzz_support.h"
#include "platform/system/files.h"
#include "transfer/status_window.h"
#include "transfer/transfer_state.h"
#include "transfer/xmodem.h"
#include "transfer/ymodem.h"

using namespace korvante;
using namespace korvante::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzPlatform& p = fuzzPlatform();
    freshScreenAndKeys();
    portReadsAtOnce();
    resetXmodemState();
    resetTransferState();
    resetStatusWindowState();
    setPurgeWaitForTests(0);
    const std::string name = receivedFileName(data, size);
    if (name.find('/') != std::string::npos || name == "." || name == ".." ||
        (!name.empty() && name[0] == '.'))
        __builtin_trap();
    (void)headerFileLength(data, size);

    emptyDirectory(p.currentDir);
    plantLinks(p);
    const size_t programFiles = entriesIn(p.programDir);
    // YMODEM-G for inputs of odd length.
    transferStore(transferState.streaming, size & 1);
    p.host->hostSend(std::string_view(reinterpret_cast<const char*>(data), size));
    ymodemReceive();
    p.host->takeLineReceived();
    checkDownloadRules(p);
    if (entriesIn(p.programDir) != programFiles) __builtin_trap();
    return 0;
}
