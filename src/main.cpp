#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/startup.h"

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
    const int code = runProgram(cl, true);
    // The other threads are still running and are never stopped one by one: ending the process
    // ends them. Running the static destructors under them would pull their state away.
    std::fflush(nullptr);
    std::_Exit(code);
}
