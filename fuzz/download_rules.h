// What the download fuzz targets check besides the sanitizers: a host only ever adds new regular
// files with safe names to the current directory. Before each input, links a host would like to
// write through are planted there ("evil" and "$vil", to a file in the program directory); after
// it, those links and their target must be as they were, and every other entry must be a regular
// file whose name the received-file rules could have given (no dot-file, no control byte, no data
// file's name). The record of unfinished downloads is the one file a download may add to the
// program directory; it is taken away on both sides of the input.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "transfer/received_file.h"

namespace korvante::fuzz {

inline constexpr const char* kOutsideText = "outside";

inline std::string outsidePath(const FuzzPlatform& p) {
    return p.programDir + "/outside.bin";
}

inline void forgetPartialRecord(const FuzzPlatform& p) {
    std::remove((p.programDir + "/" + kPartialRecordName).c_str());
}

inline void plantLinks(const FuzzPlatform& p) {
    writeWholeFile(outsidePath(p), reinterpret_cast<const uint8_t*>(kOutsideText), 7);
    for (const char* name : {"/evil", "/$vil"})
        if (symlink(outsidePath(p).c_str(), (p.currentDir + name).c_str()) != 0)
            fuzzFail("symlink");
    forgetPartialRecord(p);
}

// Traps when a download broke the rules.
inline void checkDownloadRules(const FuzzPlatform& p) {
    struct stat st {};
    if (lstat(outsidePath(p).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 7)
        __builtin_trap();
    DIR* d = opendir(p.currentDir.c_str());
    if (d == nullptr) fuzzFail("opendir");
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (lstat((p.currentDir + "/" + name).c_str(), &st) != 0) __builtin_trap();
        if (name == "evil" || name == "$vil") {
            if (!S_ISLNK(st.st_mode)) __builtin_trap();
            continue;
        }
        if (!S_ISREG(st.st_mode) || safeReceivedName(name) != name || isProgramDataFileName(name))
            __builtin_trap();
    }
    closedir(d);
    forgetPartialRecord(p);
}

}  // namespace korvante::fuzz
