// Starting other programs without a shell: the argument split, the program search, the spawn and
// the collection of finished children. Shared by sessions and the printer command.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/error_codes.h"

namespace korvante::platform {

// Splits a parameter string into arguments: blanks and tabs separate them, "double quotes" group
// blanks into one argument (the quotes themselves are dropped, "" is an empty argument, text
// touching a quoted part joins it). An unclosed quote runs to the end. No other character is
// special: a backslash is an ordinary character, so DOS paths pass through.
std::vector<std::string> splitParameters(std::string_view parameters);
// Finds program as exec would: a name with "/" is taken as it is, else each PATH directory is
// tried. Fails with 2 when there is no such file, 5 when it is not an executable file.
ErrorCode findProgram(const std::string& program, std::string& path);

// Where a child's standard stream comes from.
struct ChildStream {
    enum Kind { kInherit, kDevNull, kFd } kind = kInherit;
    int fd = -1;  // for kFd
};

struct SpawnOptions {
    ChildStream in, out, err;
    bool newSession = false;  // detached from our terminal and process group
};

// Starts the program at path (already found) with argv (argv[0] included); the child gets only
// its three standard streams (every other descriptor is closed), default signal handling and an
// empty signal mask. Fails with the code of the failed spawn (2, 5, 193, 8...).
ErrorCode spawnProgram(const std::string& path, const std::vector<std::string>& argv,
                       const SpawnOptions& options, pid_t& pid);
// Waits up to timeout for the child to end; true with its status (as waitpid gives it) when it
// has ended.
bool waitForChild(pid_t pid, int& status, std::chrono::milliseconds timeout);
// Collects the child on a thread of its own when it ends, so it never stays a zombie; nobody
// waits for it.
void reapWhenDone(pid_t pid);
// Quotes text for a POSIX shell so that the shell takes it as exactly one word.
std::string shellQuote(std::string_view text);

}  // namespace korvante::platform
