// Random bytes as the dialing directory KORVANTE.DIR: the load, and the directory screen paged
// through all 200 entries and left with ESC. An input whose first byte is odd keeps its own
// header; the others get the right one, so the entries are what is tried.
#include <cstring>
#include <string>

#include "dialer/directory_file.h"
#include "dialer/directory_screen.h"
#include "fuzz_support.h"

using namespace korvante;
using namespace korvante::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzPlatform& p = fuzzPlatform();
    freshScreenAndKeys();
    resetDirectoryState();
    resetDirectoryScreenState();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (size == 0 || (data[0] & 1) == 0) {
        if (bytes.size() < kDirectoryHeaderLength) bytes.resize(kDirectoryHeaderLength);
        std::memcpy(bytes.data(), kDirectoryHeader.data(), kDirectoryHeader.size());
        bytes[kDirectoryHeader.size()] = '\0';
    }
    writeWholeFile(p.currentDir + "/KORVANTE.DIR", reinterpret_cast<const uint8_t*>(bytes.data()),
                   bytes.size());
    for (int page = 0; page < 12; ++page) pressScan(0x51);
    for (int line = 0; line < 5; ++line) pressScan(0x48);
    typeKeys("\x1b");
    try {
        OpenDirectoryScreen();
    } catch (...) {
    }
    p.host->takeLineReceived();
    return 0;
}
