// Random bytes on the line of a ZMODEM session, both ways. An even first byte: the rest is what a
// sender sends, and the receiver (header hunt, hex and binary headers, subpackets, names and
// crash recovery, the files it opens) runs on it until it is used up. An odd first byte: the
// rest is a receiver's answers to our sender of a small file. Besides what the sanitizers catch,
// it stops when a received file lands anywhere but the current directory, or breaks the
// received-file rules (download_rules.h: a planted link written through, a dot-file, a name with
// a control byte or a data file's name).
#include <string>

#include "download_rules.h"
#include "fuzz_support.h"
#include "transfer/status_window.h"
#include "transfer/transfer_state.h"
#include "transfer/zmodem.h"

using namespace korvante;
using namespace korvante::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FuzzPlatform& p = fuzzPlatform();
    freshScreenAndKeys();
    portReadsAtOnce();
    resetTransferState();
    resetStatusWindowState();
    const bool sending = (data[0] & 1) != 0;
    const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);

    emptyDirectory(p.currentDir);
    plantLinks(p);
    const size_t programFiles = entriesIn(p.programDir);
    if (sending) {
        static const uint8_t kFile[3000] = {1, 2, 3};
        const std::string path = p.programDir + "/send.bin";
        writeWholeFile(path, kFile, sizeof kFile);
        p.host->hostSend(line);
        zmodemSend({path});
        std::remove(path.c_str());
    } else {
        p.host->hostSend(line);
        zmodemReceive();
    }
    p.host->takeLineReceived();
    checkDownloadRules(p);
    if (entriesIn(p.programDir) != programFiles) __builtin_trap();
    return 0;
}
