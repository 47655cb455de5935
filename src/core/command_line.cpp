/*
 * Turns the argument list into a CommandLine record and holds the text for the help option.
 * parseCommandLine walks the arguments once and passes options that carry a value to takeValue,
 * which moves the shared index past a value given as a separate argument. The line option's value
 * goes on to parseLineSettings, which splits speed from format and leaves the format to
 * parseFormat. Problems travel back as text in an error string, and the first one ends the walk.
 * Nothing is opened or applied here; the caller acts on the record.
 */
#include "core/command_line.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/modem/network.h"
#include "platform/serial/serial_driver.h"

namespace korvante {

// The extern declaration in the header gives this const pointer external linkage; without it the
// name would be local to this source file.
const char* const kProgramVersion = "3.0";

namespace {

// Accepts both "--opt VALUE" and "--opt=VALUE".
bool takeValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
               std::string& value, std::string& error) {
    const std::string& arg = args[i];
    // True means the option was recognised, even when its value is missing; the caller then sees
    // `error` set and does not call the option unknown. The next argument is taken as the value
    // whatever it looks like, even with a leading dash.
    if (arg == name) {
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return true;
        }
        value = args[++i];
        return true;
    }
    // The strict size test keeps the index of the '=' inside the string, and the '=' itself stops
    // a longer name from matching: "--lines" is not "--line". "--home=" gives an empty value
    // without an error.
    if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
        arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
    }
    return false;
}

bool allDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Data bits, parity and stop bits, each optional, in that order: "8N1", "7E", "N", "1.5".
bool parseFormat(std::string_view f, LineOverride& line) {
    // Each part found is cut off the front, so what remains at the end must be exactly a stop-bit
    // text or nothing. "7E1" gives data bits 7, then parity 2, and leaves "1", stored as stop bits
    // 0.
    if (!f.empty() && f[0] >= '5' && f[0] <= '8') {
        line.dataBits = static_cast<uint8_t>(f[0] - '0');
        f.remove_prefix(1);
    }
    if (!f.empty()) {
        // The order of the letters is the parity code: N is 0, O 1, E 2, M 3 and S 4. Either case
        // is accepted.
        constexpr std::string_view kParities = "NOEMS";
        const std::size_t p = kParities.find(static_cast<char>(std::toupper(f[0])));
        if (p != std::string_view::npos) {
            line.parity = static_cast<int>(p);
            f.remove_prefix(1);
        }
    }
    if (f == "1") {
        line.stopBits = 0;
    } else if (f == "1.5") {
        line.stopBits = 1;
    } else if (f == "2") {
        line.stopBits = 2;
    } else if (!f.empty()) {
        return false;
    }
    return true;
}

}  // namespace

bool parseLineSettings(const std::string& text, LineOverride& line, std::string& error) {
    // Filled apart from `line`, so a failure in either half leaves the caller's settings
    // untouched.
    LineOverride parsed;
    std::string_view speed, format;
    // A comma decides which half is which. Without one, a text of digits alone is a speed, so "8"
    // is read as a rate; data bits alone need the comma, as in ",8".
    const std::size_t comma = text.find(',');
    if (comma != std::string::npos) {
        speed = std::string_view(text).substr(0, comma);
        format = std::string_view(text).substr(comma + 1);
    } else if (allDigits(text)) {
        speed = text;
    } else {
        format = text;
    }
    if (!speed.empty()) {
        // More digits than any line speed has are nonsense however they read.
        const bool number = allDigits(speed) && speed.size() <= 9;
        // Nine digits are at most 999999999, which fits a 32-bit unsigned long, so std::stoul
        // neither overflows nor throws here.
        const unsigned long rate = number ? std::stoul(std::string(speed)) : 0;
        if (!number || rate < platform::kLowestBaudRate || rate > platform::kHighestBaudRate) {
            error = "--line: \"" + std::string(speed) + "\" is not a line speed (" +
                    std::to_string(platform::kLowestBaudRate) + " to " +
                    std::to_string(platform::kHighestBaudRate) + " bits per second)";
            return false;
        }
        parsed.rate = static_cast<uint32_t>(rate);
    }
    // parseFormat accepts an empty format, as "9600," needs, so an entirely empty text has to be
    // refused separately. A lone comma passes and sets nothing.
    if ((text.empty() || !parseFormat(format, parsed))) {
        error =
            "--line needs SPEED,FORMAT such as 115200,8N1 (data bits 5-8, parity N, O, E, M "
            "or S, stop bits 1, 1.5 or 2; any part may be left out), not \"" +
            text + "\"";
        return false;
    }
    line = parsed;
    return true;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    bool optionsEnded = false;
    for (size_t i = 1; i < args.size() && cl.error.empty(); ++i) {
        const std::string& arg = args[i];
        // A single "-" is too short to be an option and counts as a plain argument, as does
        // everything after "--".
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                optionsEnded = true;
                continue;
            }
            // The walk goes on after this, so a later bad option can still set `error` alongside
            // `help`.
            if (arg == "--help" || arg == "-h") {
                cl.help = true;
                continue;
            }
            if (arg == "--version") {
                cl.version = true;
                continue;
            }
            // Once an option is taken, no other name may be tried: `i` may already stand on its
            // value. In "--com1 --home" the second word is the device for COM1, and a further
            // takeValue call would match it as an option.
            bool taken = false;
            for (int n = 0; n < 3 && !taken; ++n) {
                std::string name = "--com" + std::to_string(n + 1);
                taken = takeValue(args, i, name, cl.comDevice[n], cl.error);
            }
            if (!taken) taken = takeValue(args, i, "--home", cl.home, cl.error);
            if (!taken) taken = takeValue(args, i, "--printer", cl.printer, cl.error);
            if (!taken && takeValue(args, i, "--listen", cl.listen, cl.error)) {
                taken = true;
                // The address is parsed just to check its form; the host and port are dropped and
                // `cl.listen` keeps the text as given.
                std::string host;
                uint16_t port = 0;
                if (cl.error.empty() && !platform::parseListenAddress(cl.listen, host, port))
                    cl.error = "--listen needs PORT or HOST:PORT, not \"" + cl.listen + "\"";
            }
            std::string value;
            if (!taken && takeValue(args, i, "--line", value, cl.error)) {
                taken = true;
                // A repeated option replaces the earlier one whole: 9600 followed by ",7E1" leaves
                // the rate not given.
                if (cl.error.empty()) parseLineSettings(value, cl.line, cl.error);
            }
            if (!taken && takeValue(args, i, "--flow", value, cl.error)) {
                taken = true;
                // The setup's flow-control byte: RTS held on, with XON/XOFF both ways for xon;
                // RTS/CTS handshaking alone for rts.
                if (value == "none") {
                    cl.flowControl = 0x40;
                } else if (value == "xon") {
                    cl.flowControl = 0x43;
                } else if (value == "rts") {
                    // With its value missing, `value` is still empty and matches none of the three
                    // words; the test of `cl.error` then keeps takeValue's message.
                    cl.flowControl = 0x80;
                } else if (cl.error.empty()) {
                    cl.error = "--flow needs none, xon or rts, not \"" + value + "\"";
                }
            }
            if (!taken) cl.error = "unknown option " + arg;
            continue;
        }
        // Only the first plain argument counts; the rest are ignored as the program always did.
        if (cl.startupScriptName.empty()) cl.startupScriptName = arg;
    }
    return cl;
}

// The defaults named in this text are written out by hand and must be kept in step with the
// initialisers in CommandLine.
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
           "                    pseudo-terminal slave, \"modem\" for the built-in modem\n"
           "                    (ATDT host[:port] dials a telnet host, ATDT raw:host:port a\n"
           "                    plain TCP one), \"exec:COMMAND ARGS\" for a program run as\n"
           "                    the far end of the line (no shell), or \"pty\" for a new\n"
           "                    pseudo-terminal whose other end another program uses\n"
           "  --listen [HOST:]PORT  the built-in modem takes incoming telnet calls there\n"
           "                    (RING; ATA or S0 rings answer); a PORT alone is 127.0.0.1\n"
           "                    and ::1 only, 0.0.0.0:PORT or [::]:PORT takes calls from\n"
           "                    the network\n"
           "  --line SPEED,FORMAT  line settings of the port opened at start, such as\n"
           "                    115200,8N1: any speed the device takes, data bits 5-8,\n"
           "                    parity N, O, E, M or S, stop bits 1, 1.5 or 2; any part may\n"
           "                    be left out (--line 115200, --line 7E1, --line ,8N1)\n"
           "  --flow none|xon|rts  flow control: none, XON/XOFF, or RTS/CTS\n"
           "                    (--line and --flow hold for the run; Save Settings keeps them)\n"
           "  --home DIR        keep KORVANTE.INI and the other data files in DIR\n"
           "  --printer PATH    printer device (default /dev/lp0); \"|command args\" sends the\n"
           "                    printed text to a command's standard input\n"
           "  --help            show this text\n"
           "  --version         show the version\n";
}

}  // namespace korvante
