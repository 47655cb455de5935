// What a script may touch: Lua source only through load, loadfile, dofile and require (a module
// beside the script found), files only in the data, download and script directories (no
// dot-files, devices, /proc, or links leading out), and ESC ending a long pattern call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "macros/macro_fixture.h"
#include "script/script_interpreter.h"
#include "terminal/emulation.h"
#include "transfer/host_b_transfer.h"
#include "ui/toolkit_fixture.h"

namespace korvante::test {
namespace {

// Each test writes a Lua script, runs it with start() and reads what it sent to the line with
// k.sendraw, which is how results get out of the script. The current directory serves as both home
// and script directory, with a forbidden directory beside it.
class ScriptSandboxTest : public MacroTest {
  protected:
    ScriptSandboxTest() {
        resetEmulationState();
        resetHostBTransferState();
        openComPort();
        // A home of the test's own: the real one is never touched.
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        // Home is the directory the scripts may use, so a refusal of a file such as .bashrc there
        // comes from the dot in its name and not from its place.
        home_ = rig.currentDir();
        ::setenv("HOME", home_.c_str(), 1);
        // A sibling of the current directory, so scripts can try to reach it as "../outside", by
        // its full path or through a link.
        outside_ = rig.currentDir().parent_path() / "outside";
        fs::create_directories(outside_);
    }
    ~ScriptSandboxTest() override {
        // The script is ended first, since it may still use the home and the directories that are
        // about to go. The removal takes an error code because an exception must not leave a
        // destructor.
        if (script_.valid() && script_.wait_for(0s) != std::future_status::ready) {
            rig.typeKeys("\x1b\r");
            script_.wait_for(kRigWait);
        }
        if (savedHome_) {
            ::setenv("HOME", savedHome_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ec;
        fs::remove_all(outside_, ec);
        resetHostBTransferState();
    }

    // Writes the script as `path` (relative to the current directory) and runs it by Alt-F1.
    void start(const std::string& source, const std::string& path = "T.SCR") {
        // The folder of `path` becomes the script's own directory, which decides where its modules
        // are found and which files it may open; a test picks it by passing a path such as
        // "board/T.SCR".
        fs::create_directories((rig.currentDir() / path).parent_path());
        Rig::writeFile(rig.currentDir() / path, source);
        putSlot(scriptMacros.slots[0], path);
        startReceiveThread();
        script_ = runAside([] { RunScriptMacro(0x68); });
    }
    bool finished() { return script_.wait_for(kRigWait) == std::future_status::ready; }

    // The downloads go to `dir` (relative to the current directory).
    static void setDownloadDirectory(std::string_view dir) {
        // The name is kept as bytes with a separate length, and the rest of the field is zeroed so
        // that nothing of a longer name remains. `dir` has to fit the field, as its size is not
        // checked here.
        std::memset(setupRecord.downloadDir, 0, sizeof setupRecord.downloadDir);
        std::memcpy(setupRecord.downloadDir, dir.data(), dir.size());
        setupRecord.downloadDirLength = static_cast<uint16_t>(dir.size());
    }

    // Makes a Lua string literal of the path without escaping anything, so the path must hold no
    // quotes or backslashes.
    static std::string lua(const fs::path& p) { return "\"" + p.string() + "\""; }

    std::future<void> script_;
    // Stays empty when HOME was not set, and the destructor then removes the variable instead of
    // giving it a value.
    std::optional<std::string> savedHome_;
    fs::path home_;
    fs::path outside_;
};

TEST_F(ScriptSandboxTest, LoadersTakeTextOnlyAndKeepTheirEnvironment) {
    // string.dump gives compiled code, which each loader must refuse, even load with mode "b" that
    // asks for it. loadfile and load return nil and a message, while dofile raises the error and
    // so needs pcall. The text file starts with a # line that has to be skipped, and it returns
    // the global x: "env" from the table handed to loadfile, nil under dofile, which runs it with
    // the script's own globals.
    start(R"(local out = io.open("chunk.bin", "wb")
             out:write(string.dump(function() return "ran" end)) out:close()
             local f, err = loadfile("chunk.bin")
             k.sendraw(tostring(f) .. ":" .. tostring(err and err:find("binary") ~= nil) .. "|")
             local ok, derr = pcall(dofile, "chunk.bin")
             k.sendraw(tostring(ok) .. ":" .. tostring(derr:find("binary") ~= nil) .. "|")
             f, err = load(string.dump(function() end), "x", "b")
             k.sendraw(tostring(f) .. ":" .. tostring(err:find("binary") ~= nil) .. "|")
             out = io.open("text.lua", "w") out:write("#!shebang\nreturn x, ...") out:close()
             k.sendraw(tostring(loadfile("text.lua", "bt", {x = "env"})()) .. "|")
             k.sendraw(tostring(dofile("text.lua")) .. "|")
             f, err = loadfile("missing.lua")
             k.sendraw(tostring(f) .. ":" .. err))");
    ASSERT_TRUE(finished()) << rig.screenText();
    EXPECT_EQ(rig.takeLine(),
              "nil:true|false:true|nil:true|env|nil|"
              "nil:cannot open missing.lua: No such file or directory");
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished) << lastScriptErrorForTests();
}

TEST_F(ScriptSandboxTest, RequireFindsAModuleBesideTheScript) {
    fs::create_directories(rig.currentDir() / "board" / "tools");
    Rig::writeFile(rig.currentDir() / "board" / "mymod.lua",
                   "local name = ...\nreturn { greet = function() return 'hi from ' .. name end }");
    Rig::writeFile(rig.currentDir() / "board" / "tools" / "init.lua", "return { n = 7 }");
    // Neither a FIFO on the path (it would hang the search) nor a module outside is taken.
    ASSERT_EQ(::mkfifo((rig.currentDir() / "board" / "stuck.lua").c_str(), 0600), 0);
    Rig::writeFile(outside_ / "far.lua", "return 1");
    // The outside directory is added to package.path on purpose: "far" then has a matching file,
    // and only the check on where it lies can keep it from loading.
    const std::string far =
        "package.path = package.path .. ';' .. " + lua(outside_ / "?.lua") + "\n";
    // The module gets its name as its argument, and a second require gives back the same table
    // instead of running the file again. "tools" is found through its init.lua. In searchpath the
    // dot of "x.y" becomes a slash and the message lists every file tried, in path order.
    start(far + R"(local m = require "mymod"
             k.sendraw(m.greet() .. "|" .. tostring(require("mymod") == m) .. "|")
             k.sendraw(require("tools").n .. "|")
             for _, name in ipairs({"absent", "stuck", "far"}) do
               local ok, err = pcall(require, name)
               k.sendraw(tostring(ok) .. ":" .. tostring(err:find("module '" .. name .. "' not found") ~= nil) .. "|")
             end
             local found, tried = package.searchpath("x.y", "/none/?.lua;n/?.t")
             k.sendraw(tostring(found) .. "|" .. tried))",
          "board/T.SCR");
    ASSERT_TRUE(finished()) << rig.screenText();
    EXPECT_EQ(rig.takeLine(),
              "hi from mymod|true|7|false:true|false:true|false:true|nil|"
              "no file '/none/x/y.lua'\n\tno file 'n/x/y.t'");
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished) << lastScriptErrorForTests();
}

TEST_F(ScriptSandboxTest, FilesOutsideTheOpenDirectoriesAreRefused) {
    Rig::writeFile(home_ / ".bashrc", "# the user's own\n");
    Rig::writeFile(outside_ / "target.txt", "outside\n");
    // The two links fail for different reasons: evil.txt is itself a link and is refused as such,
    // while evildir/target.txt is an ordinary file whose directory resolves to a place outside.
    fs::create_symlink(outside_ / "target.txt", rig.currentDir() / "evil.txt");
    fs::create_symlink(outside_, rig.currentDir() / "evildir");
    fs::create_directories(rig.currentDir() / ".hidden");
    // Opening a FIFO for reading would block until a writer came, so it has to be refused before
    // it is opened.
    ASSERT_EQ(::mkfifo((rig.currentDir() / "pipe").c_str(), 0600), 0);
    // A file the script may use, so that where it appears beside a forbidden name, as in a rename
    // or an upload list, the other name is the cause of the refusal.
    Rig::writeFile(rig.currentDir() / "mine.txt", "mine\n");
    const std::string outsideFile = lua(outside_ / "target.txt");
    // Each: a Lua call giving (nil or false, message), and a part of the message.
    const std::string refusals[][2] = {
        {R"(io.open("/dev/tty", "w"))", "outside the directories open to scripts"},
        {R"(io.open("/proc/self/mem", "r"))", "outside the directories open to scripts"},
        {R"(io.open(os.getenv("HOME") .. "/.bashrc", "a"))", "dot-files are not open"},
        {R"(io.open(".hidden/x.txt", "w"))", "dot-files are not open"},
        {R"(io.open("evil.txt", "a"))", "a symbolic link"},
        {R"(io.open("evil.txt", "r"))", "a symbolic link"},
        {R"(io.open("evildir/target.txt", "w"))", "outside the directories"},
        {R"(io.open("../outside/new.txt", "w"))", "outside the directories"},
        {"io.open(" + outsideFile + ")", "outside the directories"},
        {R"(io.open("pipe", "r"))", "not a regular file"},
        {"os.remove(" + outsideFile + ")", "outside the directories"},
        {"os.remove(\"evildir/target.txt\")", "outside the directories"},
        {"os.rename(\"mine.txt\", " + lua(outside_ / "moved.txt") + ")", "outside the directories"},
        {"os.rename(" + outsideFile + ", \"here.txt\")", "outside the directories"},
        {R"(os.rename("mine.txt", ".profile"))", "dot-files are not open"},
        {R"(loadfile("/etc/passwd"))", "cannot open /etc/passwd: outside the directories"},
        {R"(pcall(dofile, "evil.txt"))", "a symbolic link"},
        {R"(pcall(io.lines, "/etc/passwd"))", "outside the directories"},
        {R"(pcall(io.output, "/dev/tty"))", "outside the directories"},
        {R"(pcall(io.input, "../outside/target.txt"))", "outside the directories"},
        {R"(k.capture(true, os.getenv("HOME") .. "/.bashrc"))", "dot-files are not open"},
        {R"(k.upload("zmodem", {"mine.txt", "evil.txt"}))", "a symbolic link"},
        {R"(k.download("xmodem", "../outside/got.bin"))", "outside the directories"},
        {R"(k.download("xmodem", ".bashrc"))", "dot-files are not open"},
        {R"(k.download("xmodem-1k", "evil.txt"))", "a symbolic link"},
    };
    // Sends the two results of each call as one line, "nil:message" or "false:message". The false
    // comes from the calls wrapped in pcall, which raise their error instead of returning it, and
    // from functions that report failure that way.
    std::string source =
        "local function show(a, b) k.sendraw(tostring(a) .. ':' .. tostring(b) .. '\\n') end\n";
    for (const auto& r : refusals) source += "show(" + r[0] + ")\n";
    source += "k.sendraw('end')";
    start(source);
    ASSERT_TRUE(finished()) << rig.screenText();
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished) << lastScriptErrorForTests();
    std::string lines = rig.takeLine();
    // The closing "end" shows that the script got through the whole list and that no call stopped
    // it halfway.
    ASSERT_TRUE(lines.ends_with("end")) << lines;
    for (const auto& r : refusals) {
        SCOPED_TRACE(r[0]);
        // The lines come in the order of the table, so one is cut off the front for each entry.
        // This pairing needs messages without a newline of their own.
        const std::size_t newline = lines.find('\n');
        ASSERT_NE(newline, std::string::npos);
        const std::string line = lines.substr(0, newline);
        lines.erase(0, newline + 1);
        EXPECT_TRUE(line.starts_with("nil:") || line.starts_with("false:")) << line;
        EXPECT_NE(line.find(r[1]), std::string::npos) << line;
    }
    // A message alone does not prove that nothing happened: opening target.txt for writing would
    // have emptied it before any error was reported. So the files are checked too, both those that
    // must be unchanged and those that must not have been created.
    EXPECT_EQ(Rig::readFile(home_ / ".bashrc"), "# the user's own\n");
    EXPECT_EQ(Rig::readFile(outside_ / "target.txt"), "outside\n");
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "mine.txt"), "mine\n");
    EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
    EXPECT_FALSE(fs::exists(outside_ / "got.bin"));
    EXPECT_FALSE(fs::exists(outside_ / "moved.txt"));
    EXPECT_FALSE(fs::exists(rig.currentDir() / "here.txt"));
    EXPECT_FALSE(fs::exists(rig.currentDir() / ".profile"));
    EXPECT_FALSE(fs::exists(rig.currentDir() / ".hidden" / "x.txt"));
}

TEST_F(ScriptSandboxTest, TheDataDownloadAndScriptDirectoriesCanBeReadAndWritten) {
    // With a download path set, the current directory is no longer one of the open ones.
    fs::create_directories(rig.currentDir() / "dl");
    // The script is in "scripts" and the downloads go to "dl", so the current directory is only
    // the parent of two open directories and is not open itself.
    setDownloadDirectory("dl");
    Rig::writeFile(rig.currentDir() / "dl" / "list.txt", "one\ntwo\n");
    // put() gives back what it reads from the file after writing it, so one word in the answer
    // covers both directions. On a refused open it gives the message instead, which would then
    // show in the line. The rename goes from one open directory to another, which is allowed since
    // each end is checked on its own.
    start(R"(local function put(name, text)
               local f, err = io.open(name, "w")
               if not f then return err end
               f:write(text) f:close() return io.open(name):read("a")
             end
             k.sendraw(put(")" +
              (rig.programDir() / "notes.txt").string() + R"(", "data") .. "|")
             k.sendraw(put("dl/got.txt", "download") .. "|")
             k.sendraw(put("scripts/own.txt", "script") .. "|")
             for line in io.lines("dl/list.txt") do k.sendraw(line .. ",") end
             k.sendraw(tostring(os.rename("dl/got.txt", "scripts/moved.txt")) .. "|")
             k.sendraw(tostring(os.remove("scripts/own.txt")) .. "|")
             local f, err = io.open("cwd.txt", "w")
             k.sendraw(tostring(f) .. ":" .. tostring(err:find("outside") ~= nil)))",
          "scripts/T.SCR");
    ASSERT_TRUE(finished()) << rig.screenText();
    // Each line of list.txt is followed by a comma, so the result of the rename comes directly
    // after "one,two,". The last part is the refusal of cwd.txt.
    EXPECT_EQ(rig.takeLine(), "data|download|script|one,two,true|true|nil:true");
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished) << lastScriptErrorForTests();
    EXPECT_EQ(Rig::readFile(rig.programDir() / "notes.txt"), "data");
    EXPECT_EQ(Rig::readFile(rig.currentDir() / "scripts" / "moved.txt"), "download");
    EXPECT_FALSE(fs::exists(rig.currentDir() / "scripts" / "own.txt"));
    EXPECT_FALSE(fs::exists(rig.currentDir() / "cwd.txt"));
}

TEST_F(ScriptSandboxTest, EscEndsAScriptInsideALongLibraryCall) {
    // Each backtracks for far longer than any test runs.
    const char* calls[] = {
        R"(string.find(s, ".-.-.-.-b"))",
        R"(pcall(string.match, s, "(.-)(.-)(.-)(.-)b"))",
        R"(for x in s:gmatch(".-.-.-.-b") do end)",
        R"(s:gsub("a*a*a*a*b", "x"))",
        R"(table.move({}, 1, 1 << 50, 2))",
    };
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        start(std::string(R"(local s = string.rep("a", 5000) k.sendraw("matching") )") + call +
              " k.sendraw(\"after\")");
        // ESC is typed only after this text has arrived, so that it meets the script at the long
        // call and not while it is starting.
        ASSERT_TRUE(rig.waitForLine("matching"));
        rig.typeKeys("\x1b");
        ASSERT_TRUE(rig.waitForScreen("Script ended by ESC")) << rig.screenText();
        ASSERT_TRUE(finished());
        // "after" would follow here if the script had run on past the call.
        EXPECT_EQ(rig.takeLine(), "matching");
        EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Escaped);
    }
}

TEST_F(ScriptSandboxTest, TheBoundedLibraryCallsGiveLuasResults) {
    // Each add() stores all results of one call as text and closes them with ";". It goes by the
    // count of table.pack, so a nil result is kept. The raw string needs its own delimiter because
    // the Lua code contains a closing parenthesis followed by a quote, which would end a plain
    // one.
    start(R"lua(local r = {}
             local function add(...) local t = table.pack(...)
               for i = 1, t.n do r[#r + 1] = tostring(t[i]) end r[#r + 1] = ";" end
             add(string.find("hello world", "o w"))
             add(string.find("hello world", "(o)%s(w)"))
             add(string.find("a.b", ".", 1, true))
             add(string.find("abc", "b", -1))
             add(string.match("key = value", "(%w+)%s*=%s*(%w+)"))
             add(string.match("hello", "()ll()"))
             add(string.match("f(a(b)c)d", "%b()"))
             add(string.match("THE (quick) fox", "%f[%a]%a+", 5))
             add(string.match("  x", "^%s*(.-)%s*$"))
             add(string.match("aaa", "^(a-)a$"))
             add(string.match("x=1, y=22", "(%a)=(%d+)$"))
             add(string.match("abcabc", "(abc)%1"))
             add(string.gsub("hello world", "o", "0"))
             add(string.gsub("hello world", "(%w+)", "<%1>", 1))
             add(string.gsub("abc", "", "-"))
             add(string.gsub("$name is $age", "%$(%w+)", {name = "ann", age = false}))
             add(string.gsub("a b", "%w", function(c) return c:upper() end))
             add(string.gsub("abc", "^a", "%%"))
             local g = {} for k, v in string.gmatch("a=1, b=2", "(%w+)=(%w+)") do g[#g+1] = k .. v end
             add(table.concat(g, ","))
             g = {} for w in ("one two"):gmatch("%a+") do g[#g+1] = w end
             add(table.concat(g, ","))
             add(pcall(string.find, "x", "[a"))
             add(pcall(string.gsub, "x", "x", "%2"))
             add(table.concat(table.move({1, 2, 3, 4, 5}, 1, 4, 2), ","))
             local big = {} for i = 1, 200000 do big[i] = i end
             table.move(big, 1, 199999, 2)
             add(big[1], big[2], big[65537], big[100000], big[200000])
             table.move(big, 2, 200000, 1)
             add(big[1], big[65536], big[199999], big[200000])
             local copy = table.move(big, 1, 200000, 11, {})
             add(copy[11], copy[200010], #copy)
             k.sendraw(table.concat(r, " ")))lua");
    ASSERT_TRUE(finished()) << rig.screenText();
    EXPECT_EQ(lastScriptEndForTests(), ScriptEnd::Finished) << lastScriptErrorForTests();
    // Some results worth tracing: a false in the replacement table leaves "$age" as it is but
    // still counts as a match, hence 2, and the empty pattern matches "abc" at 4 places. Moving
    // elements 1 to 4 up by one gives 1,1,2,3,4, which works only if the overlap is copied from
    // the end. With 200000 elements moved up, big[65537] is 65536; moved back down, the first is 1
    // again, while the last keeps 199999 because nothing was written over it.
    EXPECT_EQ(
        rig.takeLine(),
        "5 7 ; 5 7 o w ; 2 2 ; nil ; key value ; 3 5 ; (a(b)c) ; quick ; x ; aa ; y 22 ; "
        "abc ; hell0 w0rld 2 ; <hello> world 1 ; -a-b-c- 4 ; ann is $age 2 ; A B 2 ; %bc 1 "
        "; a1,b2 ; one,two ; false malformed pattern (missing ']') ; "
        "false invalid capture index %2 ; 1,1,2,3,4 ; 1 1 65536 99999 199999 ; 1 65536 199999 "
        "199999 ; 1 199999 200010 ;");
}

}  // namespace
}  // namespace korvante::test
