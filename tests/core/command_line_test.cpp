/*
 * Feeds argument lists to parseCommandLine and compares fields of the CommandLine it returns. A
 * refused argument shows as text in error, and an empty error means the list was accepted. Options
 * left out keep a default or an unset marker, and a value may follow its option as the next
 * argument or after an equals sign. Nothing is shared between the tests, since each parse call
 * builds its own list and result.
 */
#include "core/command_line.h"

#include <gtest/gtest.h>

namespace korvante {
namespace {

CommandLine parse(std::vector<std::string> args) {
    // The program's name takes the first place, as in argv, so a test lists just what is typed
    // after it.
    args.insert(args.begin(), "korvante");
    return parseCommandLine(args);
}

TEST(CommandLine, DefaultsWithoutArguments) {
    CommandLine cl = parse({});
    EXPECT_EQ(cl.comDevice[0], "modem");
    EXPECT_EQ(cl.comDevice[1], "/dev/ttyS0");
    EXPECT_EQ(cl.comDevice[2], "/dev/ttyUSB0");
    EXPECT_EQ(cl.listen, "");
    EXPECT_EQ(cl.printer, "/dev/lp0");
    EXPECT_TRUE(cl.home.empty());
    EXPECT_TRUE(cl.startupScriptName.empty());
    EXPECT_TRUE(cl.error.empty());
}

TEST(CommandLine, OptionsInBothFormsAndFirstScriptOnly) {
    CommandLine cl = parse({"--com1", "/dev/pts/4", "--com3=pty", "--home", "/tmp/h", "first.scr",
                            "--printer=|lp -d x", "second.scr"});
    // The second script name is passed over without an error; the first one stays.
    EXPECT_TRUE(cl.error.empty()) << cl.error;
    EXPECT_EQ(cl.comDevice[0], "/dev/pts/4");
    EXPECT_EQ(cl.comDevice[1], "/dev/ttyS0");
    EXPECT_EQ(cl.comDevice[2], "pty");
    EXPECT_EQ(cl.home, "/tmp/h");
    EXPECT_EQ(cl.printer, "|lp -d x");
    EXPECT_EQ(cl.startupScriptName, "first.scr");
}

TEST(CommandLine, ErrorsAreReported) {
    EXPECT_NE(parse({"--com1"}).error, "");
    EXPECT_NE(parse({"--bogus"}).error, "");
    EXPECT_NE(parse({"--com4", "x"}).error, "");
    EXPECT_TRUE(parse({"--help"}).help);
    EXPECT_NE(parse({"--listen", "telnet"}).error, "");
    EXPECT_NE(parse({"--listen=70000"}).error, "");
    EXPECT_EQ(parse({"--listen", "2323"}).listen, "2323");
    EXPECT_EQ(parse({"--listen=127.0.0.1:2323"}).error, "");
    EXPECT_EQ(parse({"--com2", "exec:ssh user@host"}).comDevice[1], "exec:ssh user@host");
    // After "--" a name that looks like an option is the script.
    EXPECT_EQ(parse({"--", "-odd.scr"}).startupScriptName, "-odd.scr");
}

// --line with every part given or left out: what is not given stays unset (0 or -1), so the
// setup's own value holds.
TEST(CommandLine, LineTakesEachPartOrLeavesItOut) {
    struct Case {
        const char* value;
        uint32_t rate;
        // Parity counts N 0, O 1, E 2, M 3, S 4, and stopBits is 0 for 1, 1 for 1.5 and 2 for 2.
        // So "300,m2" gives parity 3 and stopBits 2.
        int dataBits, parity, stopBits;
    } cases[] = {
        {"115200,8N1", 115200, 8, 0, 0},
        {"115200", 115200, 0, -1, -1},
        {"8N1", 0, 8, 0, 0},
        {",7E1", 0, 7, 2, 0},
        {"921600,", 921600, 0, -1, -1},
        {"9600,7", 9600, 7, -1, -1},
        {",O", 0, 0, 1, -1},
        {"300,m2", 300, 0, 3, 2},
        {"250000,S1.5", 250000, 0, 4, 1},
        {"50,5N2", 50, 5, 0, 2},
        {"16777215,6", 16777215, 6, -1, -1},
        {",2", 0, 0, -1, 2},
        {"8E", 0, 8, 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const CommandLine cl = parse({"--line", c.value});
        ASSERT_EQ(cl.error, "");
        EXPECT_EQ(cl.line.rate, c.rate);
        EXPECT_EQ(cl.line.dataBits, c.dataBits);
        EXPECT_EQ(cl.line.parity, c.parity);
        EXPECT_EQ(cl.line.stopBits, c.stopBits);
    }
    EXPECT_EQ(parse({"--line=57600,8N1"}).line.rate, 57600u);
    const CommandLine none = parse({});
    EXPECT_EQ(none.line.rate, 0u);
    EXPECT_EQ(none.line.parity, -1);
    EXPECT_EQ(none.flowControl, -1);
}

TEST(CommandLine, NonsenseLinesAndFlowsAreRefusedInWords) {
    // The numbers 49 and 16777216 lie just outside the accepted speeds, whose ends 50 and 16777215
    // are among the good cases above.
    for (const char* bad :
         {"", "fast", "0", "49", "16777216", "99999999999999999999", "-9600", "115200,9N1",
          "115200,8X1", "115200,8N3", "115200,8N1,", "8N1x", "1 15200", "115200;8N1", "115k2"}) {
        SCOPED_TRACE(bad);
        const std::string error = parse({"--line", bad}).error;
        EXPECT_NE(error.find("--line"), std::string::npos) << error;
    }
    EXPECT_NE(parse({"--line", "0"}).error.find("\"0\" is not a line speed"), std::string::npos);
    EXPECT_NE(parse({"--line"}).error, "");
    // The words become the byte the setup's flowControl uses; -1 is kept for an option not given.
    // Case matters here, so "XON" is refused, while --line takes a small parity letter.
    EXPECT_EQ(parse({"--flow", "none"}).flowControl, 0x40);
    EXPECT_EQ(parse({"--flow=xon"}).flowControl, 0x43);
    EXPECT_EQ(parse({"--flow", "rts"}).flowControl, 0x80);
    for (const char* bad : {"", "XON", "cts", "both"}) {
        EXPECT_NE(parse({"--flow", bad}).error.find("--flow needs none, xon or rts"),
                  std::string::npos)
            << bad;
    }
}

}  // namespace
}  // namespace korvante
