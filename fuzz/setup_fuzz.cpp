// Random bytes as KORVANTE.INI: the load, then what start-up does with the record (colours,
// line settings, the init string, the terminal) and every setup screen drawn from it and left
// with ESC. A file whose first byte is odd keeps its own signature (most are then refused);
// the others get the right one, so the values past it are what is tried.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "serial/modem_strings.h"
#include "setup/line_settings.h"
#include "setup/setup_file.h"
#include "setup/setup_menus.h"
#include "terminal/emulation.h"

using namespace korvante;
using namespace korvante::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzPlatform& p = fuzzPlatform();
    freshScreenAndKeys();
    resetSetupFileState();
    resetSetupMenusState();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (size == 0 || (data[0] & 1) == 0) {
        if (bytes.size() < kSetupSignature.size()) bytes.resize(kSetupSignature.size());
        std::memcpy(bytes.data(), kSetupSignature.data(), kSetupSignature.size());
    }
    const std::string path = p.programDir + "/KORVANTE.INI";
    writeWholeFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    try {
        if (loadSetup() == 0) {
            applyTerminalColors();
            setBaudRate();
            setLineControl();
            applyDcb();
            sendInitString();
            resetTerminal();
            // Each entry of the setup menu opened and left, then the menu left.
            for (int entry = 0; entry < 7; ++entry) {
                typeKeys("\r\x1b");
                pressScan(0x50);
            }
            typeKeys("\x1b");
            setupMenu();
            typeKeys("\x1b");
            lineSettings();
        }
    } catch (...) {
        // The program's own shutdown (a port that cannot be opened again) ends by an exception.
    }
    p.host->takeLineReceived();
    closeSetupFile();
    return 0;
}
