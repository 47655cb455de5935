#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/startup.h"
#include "platform/modem/network.h"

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
    if (!cl.listen.empty()) {
        // Said here, in words, rather than as a COM port that cannot be opened.
        std::vector<int> fds;
        if (const int err = platform::openListeners(cl.listen, fds); err != 0) {
            std::fprintf(stderr, "korvante: cannot take calls on %s: %s\n", cl.listen.c_str(),
                         std::strerror(err));
            return 2;
        }
        for (int fd : fds) ::close(fd);
    }
    const int code = runProgram(cl, true);
    // The other threads are still running and are never stopped one by one: ending the process
    // ends them. Running the static destructors under them would pull their state away.
    std::fflush(nullptr);
    std::_Exit(code);
}
