// Random bytes from a B host: the session's dispatch of packets after DLE (transport
// parameters, transfer requests with their file names, data packets, failures) until the bytes
// are used up, the answers going nowhere. Besides what the sanitizers catch, it stops when a
// download lands anywhere but the current directory.
#include <string>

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
    // A file an upload request may name.
    writeWholeFile(p.currentDir + "/UP.DAT", reinterpret_cast<const uint8_t*>("upload data"), 11);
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
    p.host->takeLineReceived();
    if (entriesIn(p.programDir) != programFiles) __builtin_trap();
    return 0;
}
