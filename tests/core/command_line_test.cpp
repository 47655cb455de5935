/*
 * Checks how an argument list becomes a CommandLine: each test passes its arguments to parse,
 * which puts a program name in front and calls parseCommandLine, then compares fields of the
 * result.
 */
#include "core/command_line.h"

#include <gtest/gtest.h>

namespace korvante {
namespace {

CommandLine parse(std::vector<std::string> args) {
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
    EXPECT_TRUE(cl.error.empty()) << cl.error;
    // --com1 fills index 0 and --com3 index 2; the device not named keeps its default.
    EXPECT_EQ(cl.comDevice[0], "/dev/pts/4");
    EXPECT_EQ(cl.comDevice[1], "/dev/ttyS0");
    EXPECT_EQ(cl.comDevice[2], "pty");
    EXPECT_EQ(cl.home, "/tmp/h");
    EXPECT_EQ(cl.printer, "|lp -d x");
    // A second script name is ignored without an error.
    EXPECT_EQ(cl.startupScriptName, "first.scr");
}

TEST(CommandLine, ErrorsAreReported) {
    // An option that needs a value fails when it is the last argument.
    EXPECT_NE(parse({"--com1"}).error, "");
    EXPECT_NE(parse({"--bogus"}).error, "");
    // There are three devices, so 4 is refused even with a value behind it.
    EXPECT_NE(parse({"--com4", "x"}).error, "");
    EXPECT_TRUE(parse({"--help"}).help);
    EXPECT_NE(parse({"--listen", "telnet"}).error, "");
    // 70000 is above 65535, the highest TCP port.
    EXPECT_NE(parse({"--listen=70000"}).error, "");
    EXPECT_EQ(parse({"--listen", "2323"}).listen, "2323");
    EXPECT_EQ(parse({"--listen=127.0.0.1:2323"}).error, "");
    EXPECT_EQ(parse({"--com2", "exec:ssh user@host"}).comDevice[1], "exec:ssh user@host");
    // After "--" a name that looks like an option is the script.
    EXPECT_EQ(parse({"--", "-odd.scr"}).startupScriptName, "-odd.scr");
}

}  // namespace
}  // namespace korvante
