// Command-line options: which devices the COM ports are, where the program keeps its files, the
// printer, and the start-up script.
#pragma once

#include <string>
#include <vector>

namespace korvante {

struct CommandLine {
    // With no hardware named, COM1 is the built-in modem, so a bare machine reaches hosts.
    std::string comDevice[3] = {"modem", "/dev/ttyS0", "/dev/ttyUSB0"};
    std::string
        listen;        // where the built-in modem takes calls: "", "PORT" (loopback) or "HOST:PORT"
    std::string home;  // empty: the program's own directory as usual
    std::string printer = "/dev/lp0";
    std::string startupScriptName;  // the first argument that is not an option
    bool help = false;
    bool version = false;
    std::string error;  // set when the arguments could not be understood
};

// Parses argv (argv[0] is the program). Unknown options and missing values set `error`.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The text that --help prints.
std::string commandLineHelp(const std::string& programName);

extern const char* const kProgramVersion;

}  // namespace korvante
