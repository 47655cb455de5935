// Random bytes from a B host: the session's dispatch of packets after DLE (transport
// parameters, transfer requests with their file names, data packets, failures) until the bytes
// are used up, the answers going nowhere. Besides what the sanitizers catch, it stops when a
// download lands anywhere but the current directory or breaks the received-file rules
// (download_rules.h), and when an upload sends what the planted link points to.
#include <string>

#include "download_rules.h"
#include "fuzz_support.h"
#include "setup/extra_settings.h"
#include "transfer/cis_b.h"
#include "transfer/status_window.h"
#include "transfer/transfer_state.h"

using namespace korvante;
using namespace korvante::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzPlatform& p = fuzzPlatform();
    freshScreenAndKeys();
    portReadsAtOnce();
    resetBState();
    resetTransferState();
    resetStatusWindowState();
    setBReadRoundsForTests(1);
    // An upload request goes unasked for inputs of even length; for the others the user's
    // question runs out at once (no key comes), which is a no.
    setBUploadsWithoutAsking(size % 2 == 0);
    setBQuestionTimeForTests(1);
    emptyDirectory(p.currentDir);
    // A file an upload request may name.
    writeWholeFile(p.currentDir + "/UP.DAT", reinterpret_cast<const uint8_t*>("upload data"), 11);
    plantLinks(p);
    const size_t programFiles = entriesIn(p.programDir);
    answerEnq();
    p.host->hostSend(std::string_view(reinterpret_cast<const char*>(data), size));
    // The session loop, ending when the input is used up instead of waiting for ESC.
    transferStore(transferState.bSessionActive, 1);
    while (transferLoad(transferState.bSessionActive) == 1) {
        uint8_t b = 0;
        uint16_t got = 0;
        if (platform::portRead(portHandle, &b, 1, got) != platform::kSerialOk || got == 0) break;
        if (b != kBDle) break;
        dispatchPacket();
    }
    closeStatusWindow();
    // The link's target is outside the directory: no upload request may send it.
    if (p.host->takeLineReceived().find(kOutsideText) != std::string::npos) __builtin_trap();
    forgetPartialRecord(p);
    if (entriesIn(p.programDir) != programFiles) __builtin_trap();
    checkDownloadRules(p);
    return 0;
}
