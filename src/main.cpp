#include <cstdio>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/host_session.h"
#include "platform/console/console.h"
#include "platform/keyboard/key_event.h"
#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/pc_key_codes.h"

using namespace korvante;

int main(int argc, char** argv) {
    CommandLine cl = parseCommandLine(std::vector<std::string>(argv, argv + argc));
    if (!cl.error.empty()) {
        std::fprintf(stderr, "korvante: %s (try --help)\n", cl.error.c_str());
        return 2;
    }
    if (cl.help) {
        std::fputs(commandLineHelp("korvante").c_str(), stdout);
        return 0;
    }
    if (cl.version) {
        std::printf("korvante %s\n", kProgramVersion);
        return 0;
    }
    applyCommandLine(cl);

    // When the terminal goes away, end as if the user had pressed Alt-X.
    std::string error;
    if (!startHostSession([] { platform::kbdPushKey(platform::keyForAlt('x')); }, error)) {
        std::fprintf(stderr, "korvante: %s\n", error.c_str());
        return 1;
    }
    platform::consoleWriteTTY("\x1b[0m\x1b[2J");
    for (;;) {
        platform::KeyEvent key;
        if (platform::kbdCharIn(key, true) != 0) continue;
        if (key.charCode == 0 && key.scanCode == 0x2D) break;  // Alt-X
    }
    endHostSession();
    return 0;
}
