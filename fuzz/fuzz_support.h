// What the fuzz targets share: a private program and current directory, COM1 on an in-memory
// loopback whose reads return at once with what is there, no sleeps, and key waits that end with
// ESC as soon as the queue is empty, so one input runs in no wall-clock time.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/pc_key_codes.h"
#include "platform/serial/loopback_port.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/paths.h"
#include "platform/system/timer.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "ui/key_reader.h"
#include "ui/screen_save.h"
#include "ui/toolkit_state.h"
#include "ui/window.h"

namespace korvante::fuzz {

struct FuzzPlatform {
    std::shared_ptr<platform::LoopbackPort> host;
    std::string programDir;
    std::string currentDir;
};

inline void fuzzFail(const char* what) {
    std::fprintf(stderr, "fuzz set-up failed: %s\n", what);
    std::abort();
}

// Made once per process; every input then runs on the same directories and port.
inline FuzzPlatform& fuzzPlatform() {
    static FuzzPlatform* p = [] {
        auto* made = new FuzzPlatform;
        char tmpl[] = "/tmp/korvante-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) fuzzFail("mkdtemp");
        made->programDir = std::string(tmpl) + "/home";
        made->currentDir = std::string(tmpl) + "/cwd";
        if (mkdir(made->programDir.c_str(), 0700) != 0 ||
            mkdir(made->currentDir.c_str(), 0700) != 0)
            fuzzFail("mkdir");
        platform::setProgramHome(made->programDir);
        if (chdir(made->currentDir.c_str()) != 0) fuzzFail("chdir");
        made->host = platform::registerLoopback("fuzzcom1");
        platform::setComDevice(1, "loopback:fuzzcom1");
        if (platform::portOpen("COM1", portHandle) != platform::kSerialOk) fuzzFail("port");
        platform::setSleepsSkippedForFuzzing(true);
        setKeyWaitLimit(1);
        return made;
    }();
    return *p;
}

// The screen, keys and settings as at start, before each input; the port stays open.
inline void freshScreenAndKeys() {
    platform::resetConsoleState();
    platform::resetKeyboardState();
    resetToolkitState();
    resetWindowState();
    resetScreenSaveState();
    resetKeyReaderState();
    setKeyWaitLimit(1);
    resetSetupState();
}

// The port's reads return at once with what is waiting; 8 bits, no XON/XOFF.
inline void portReadsAtOnce() {
    dcbSettings.readTimeout = 0;
    dcbSettings.timeoutMode = platform::kReadModeNoWait;
    dcbSettings.flowReplace &= static_cast<uint8_t>(~0x03);
    applyDcb();
}

// Writes bytes as a whole file.
inline void writeWholeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) fuzzFail("fopen");
    if (size > 0 && std::fwrite(data, 1, size, f) != size) fuzzFail("fwrite");
    std::fclose(f);
}

// Empties a directory (plain files and links only; nothing else is ever made there).
inline void emptyDirectory(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") std::remove((dir + "/" + name).c_str());
    }
    closedir(d);
}

// How many entries a directory holds ("." and ".." aside).
inline size_t entriesIn(const std::string& dir) {
    size_t n = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") ++n;
    }
    closedir(d);
    return n;
}

inline void typeKeys(std::string_view text) {
    for (char c : text) platform::kbdPushKey(platform::keyForChar(static_cast<uint8_t>(c)));
}
inline void pressScan(uint8_t scan) {
    platform::kbdPushKey(platform::keyForScan(scan, 0xE0));
}

}  // namespace korvante::fuzz
