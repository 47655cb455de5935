#include <cstdio>
#include <string>
#include <vector>

#include "core/command_line.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    korvante::CommandLine cl = korvante::parseCommandLine(args);
    if (cl.help) {
        std::fputs(korvante::commandLineHelp("korvante").c_str(), stdout);
        return 0;
    }
    return 0;
}
