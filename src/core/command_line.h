// Command-line options: which devices the COM ports are, where the program keeps its files, the
// printer, and the start-up script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvante {

// The line settings of --line for the port opened at start; each part may be left out.
struct LineOverride {
    uint32_t rate = 0;     // bits per second; 0: not given
    uint8_t dataBits = 0;  // 5 to 8; 0: not given
    int parity = -1;       // 0 none, 1 odd, 2 even, 3 mark, 4 space; -1: not given
    int stopBits = -1;     // 0 one, 1 one and a half, 2 two; -1: not given
};

// Parses the value of --line: "SPEED,FORMAT" (115200,8N1), or either part alone (115200, 8N1,
// ,7E1, 9600,); FORMAT is data bits 5-8, parity N/O/E/M/S and stop bits 1, 1.5 or 2, each of them
// optional but in that order. False, with the reason in `error`, for anything else or a speed
// outside what the line can be set to.
bool parseLineSettings(const std::string& text, LineOverride& line, std::string& error);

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
    std::string error;     // set when the arguments could not be understood
    LineOverride line;     // --line
    int flowControl = -1;  // --flow as the setup's flowControl byte; -1: not given
};

// Parses argv (argv[0] is the program). Unknown options and missing values set `error`.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The text that --help prints.
std::string commandLineHelp(const std::string& programName);

extern const char* const kProgramVersion;

}  // namespace korvante
