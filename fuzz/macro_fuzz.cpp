// Random bytes as the macro files KORVANTE.MAC and KORVANTE.SMC: the load at start, every
// keyboard macro sent to the line ("~" pauses, "^" controls), and both macro menus drawn and
// left with ESC.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "macros/macros.h"

using namespace korvante;
using namespace korvante::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzPlatform& p = fuzzPlatform();
    freshScreenAndKeys();
    resetMacrosState();
    setMacroPauseHookForTests([](uint32_t) {});
    // A file with a header of its own is taken as it is (its kind by the header); other bytes
    // go after the header of the kind the first byte picks, unless that byte is odd.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const bool ownHeader = bytes.rfind("KorvANTE", 0) == 0;
    const bool script =
        ownHeader ? bytes.rfind(kScriptMacroHeader, 0) == 0 : size > 0 && (data[0] & 2);
    if (!ownHeader && (size == 0 || (data[0] & 1) == 0)) {
        const std::string_view header = script ? kScriptMacroHeader : kKeyMacroHeader;
        bytes.insert(0, std::string(header) + '\0');
    }
    std::remove((p.currentDir + "/KORVANTE.MAC").c_str());
    std::remove((p.currentDir + "/KORVANTE.SMC").c_str());
    writeWholeFile(p.currentDir + (script ? "/KORVANTE.SMC" : "/KORVANTE.MAC"),
                   reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    LoadDefaultMacros();
    for (int slot = 0; slot < 12; ++slot) SendKeyMacro(slot);
    typeKeys("\x1b");
    MacroMenu();
    typeKeys("\x1b");
    ScriptMacroMenu();
    p.host->takeLineReceived();
    return 0;
}
