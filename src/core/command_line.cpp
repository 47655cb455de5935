#include "core/command_line.h"

#include <cstring>

#include "platform/modem/network.h"

namespace korvante {

const char* const kProgramVersion = "3.0";

namespace {

// Accepts both "--opt VALUE" and "--opt=VALUE".
bool takeValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
               std::string& value, std::string& error) {
    const std::string& arg = args[i];
    if (arg == name) {
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return true;
        }
        value = args[++i];
        return true;
    }
    if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
        arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
    }
    return false;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    bool optionsEnded = false;
    for (size_t i = 1; i < args.size() && cl.error.empty(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                optionsEnded = true;
                continue;
            }
            if (arg == "--help" || arg == "-h") {
                cl.help = true;
                continue;
            }
            if (arg == "--version") {
                cl.version = true;
                continue;
            }
            bool taken = false;
            for (int n = 0; n < 3 && !taken; ++n) {
                std::string name = "--com" + std::to_string(n + 1);
                taken = takeValue(args, i, name, cl.comDevice[n], cl.error);
            }
            if (!taken) taken = takeValue(args, i, "--home", cl.home, cl.error);
            if (!taken) taken = takeValue(args, i, "--printer", cl.printer, cl.error);
            if (!taken && takeValue(args, i, "--listen", cl.listen, cl.error)) {
                taken = true;
                std::string host;
                uint16_t port = 0;
                if (cl.error.empty() && !platform::parseListenAddress(cl.listen, host, port))
                    cl.error = "--listen needs PORT or HOST:PORT, not \"" + cl.listen + "\"";
            }
            if (!taken) cl.error = "unknown option " + arg;
            continue;
        }
        // Only the first plain argument counts; the rest are ignored as the program always did.
        if (cl.startupScriptName.empty()) cl.startupScriptName = arg;
    }
    return cl;
}

std::string commandLineHelp(const std::string& programName) {
    return "Usage: " + programName +
           " [OPTIONS] [SCRIPT]\n"
           "A full-screen 80 x 25 serial communications terminal.\n"
           "\n"
           "  SCRIPT            script file run at start-up\n"
           "  --com1 PATH       what COM1 is (default: modem, the built-in modem)\n"
           "  --com2 PATH       what COM2 is (default /dev/ttyS0)\n"
           "  --com3 PATH       what COM3 is (default /dev/ttyUSB0)\n"
           "                    PATH is a serial device (/dev/serial/by-id/NAME finds an\n"
           "                    adapter whichever ttyUSBn it gets), \"usb:PATTERN\" for the\n"
           "                    first adapter whose by-id name matches (\"usb:FTDI*\"), a\n"
           "                    pseudo-terminal slave, \"modem\" for\n"
           "                    the built-in modem (ATDT host[:port] dials a telnet host,\n"
           "                    ATDT raw:host:port a plain TCP one), \"exec:COMMAND ARGS\" for\n"
           "                    a program run as the far end of the line (no shell), or\n"
           "                    \"pty\" for a new pseudo-terminal whose other end another\n"
           "                    program uses\n"
           "  --listen [HOST:]PORT  the built-in modem takes incoming telnet calls there\n"
           "                    (RING; ATA or S0 rings answer); a PORT alone is 127.0.0.1\n"
           "                    and ::1 only, 0.0.0.0:PORT or [::]:PORT takes calls from\n"
           "                    the network\n"
           "  --home DIR        keep KORVANTE.INI and the other data files in DIR\n"
           "  --printer PATH    printer device (default /dev/lp0); \"|command args\" sends the\n"
           "                    printed text to a command's standard input\n"
           "  --help            show this text\n"
           "  --version         show the version\n";
}

}  // namespace korvante
