// The script interpreter. A script runs on the main thread with the receive thread paused, so
// the interpreter is the line's reader meanwhile: it reads the port into a buffer of its own and
// hands every byte to processByte, the receive thread's byte rules, and the escape handling
// fetches the rest of a sequence from the same buffer. Matching for waitfor and waitany looks at
// the bytes as they came from the line.
//
// Lua errors are long jumps through the C library, so no function here that can raise one keeps
// a C++ object with a destructor alive across the raising call: arguments are checked first,
// the C++ work is done in a scope of its own, and the error is raised after it.
#include "script/script_interpreter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/background_threads.h"
#include "dialer/dialer.h"
#include "dialer/directory_file.h"
#include "logs/call_log.h"
#include "logs/capture_log.h"
#include "logs/online_notice.h"
#include "logs/printer_echo.h"
#include "macros/macros.h"
#include "platform/console/console.h"
#include "platform/serial/serial_driver.h"
#include "platform/system/paths.h"
#include "platform/system/timer.h"
#include "script/script_files.h"
#include "script/script_patterns.h"
#include "serial/modem_strings.h"
#include "serial/port_access.h"
#include "setup/setup_record.h"
#include "terminal/emulation.h"
#include "terminal/receive_thread.h"
#include "tools/hot_keys.h"
#include "transfer/host_b_transfer.h"
#include "transfer/transfer_menu.h"
#include "transfer/transfer_state.h"
#include "ui/cursor.h"
#include "ui/key_reader.h"
#include "ui/line_editor.h"
#include "ui/message_box.h"
#include "ui/window.h"

namespace korvante {

namespace {

using Clock = std::chrono::steady_clock;

// How often the instruction hook looks at the keyboard: often enough that ESC ends a busy loop
// at once, seldom enough to cost nothing.
constexpr int kHookInstructions = 20000;
constexpr uint32_t kTildeMs = 1000;
constexpr int kEscNoticeSeconds = 1;
constexpr std::string_view kEscNotice = "Script ended by ESC";
// A failed port read (no port open, a broken device) is tried again after this, not in a spin.
constexpr uint32_t kReadRetryMs = 10;

// The input box: rows 10 to 13, the prompt on its first inside row, the field on the second.
constexpr int kInputRow = 10;
constexpr int kInputCol = 2;
constexpr int kInputWidth = 76;
constexpr int kInputHeight = 4;
constexpr int kInputFieldMax = 72;

// What a wait ended with.
enum class WaitResult { Matched, TimedOut, Stopped };

// The running script's state; there is one script at a time, on the main thread.
struct Session {
    uint8_t data[kReadBufferSize];
    uint16_t count = 0;
    uint16_t index = 0;

    // The texts the current wait looks for (none: a plain wait), the bytes read in it so far
    // (only as many as the longest text needs), and the first text found.
    const std::vector<std::string>* watch = nullptr;
    std::string recent;
    std::size_t longest = 0;
    int matched = -1;

    std::optional<Clock::time_point> deadline;  // of the current wait; none: no limit
    bool escaped = false;
    bool exited = false;

    bool stopping() const { return escaped || exited; }
};

Session* g_session = nullptr;

std::mutex g_resultMutex;
ScriptEnd g_lastEnd = ScriptEnd::Finished;
std::string g_lastError;

void recordEnd(ScriptEnd end, const std::string& error) {
    std::lock_guard lock(g_resultMutex);
    g_lastEnd = end;
    g_lastError = error;
}

// ESC ends the script; other keys typed meanwhile are not for it and are dropped.
void checkKeyboard(Session& s) {
    for (int key = pollKey(); key != 0; key = pollKey()) {
        if (key == kKeyEsc) s.escaped = true;
    }
}

// One port read into the session's buffer (it waits about 10 ms for something while the receive
// thread is paused). True when bytes came.
bool readLine(Session& s) {
    uint16_t got = 0;
    const int rc = platform::portRead(portHandle, s.data, kReadBufferSize, got);
    if (got == 0) {
        if (rc != platform::kSerialOk) platform::sleepMs(kReadRetryMs);
        return false;
    }
    s.index = 0;
    s.count = got;
    return true;
}

void watchByte(Session& s, uint8_t x) {
    if (s.watch == nullptr || s.matched >= 0) return;
    s.recent.push_back(static_cast<char>(x));
    if (s.recent.size() > s.longest) s.recent.erase(0, s.recent.size() - s.longest);
    const std::vector<std::string>& texts = *s.watch;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        if (!t.empty() && s.recent.size() >= t.size() &&
            s.recent.compare(s.recent.size() - t.size(), t.size(), t) == 0) {
            s.matched = static_cast<int>(i);
            return;
        }
    }
}

uint8_t takeByte(Session& s) {
    const uint8_t x = s.data[s.index];
    ++s.index;
    --s.count;
    watchByte(s, x);
    return x;
}

bool pastDeadline(const Session& s) {
    return s.deadline && Clock::now() >= *s.deadline;
}

// One byte by the terminal's byte rules. An ENQ that starts a B transfer is run here, as the
// receive thread would run it: the read lock is already this pause's, and the write lock is
// free of any holder waiting for the read lock while the receive thread stands still.
void handleByte(uint8_t x) {
    if (x == 0x05 && loadSharedByte(setupRecord.cisAutoTransfers) == 1 && hostMayStartTransfers()) {
        if (loadSharedByte(printerEcho) != 0) printerEchoChar(x);
        portWriteLock.request();
        hostStartedBTransfer();
        portWriteLock.clear();
        return;
    }
    processByte(x);
}

// Handles the buffered bytes one by one until a watched text is found.
void processBuffered(Session& s) {
    // A sequence cut off at the end of the buffer is finished by the bytes that come later, to
    // the receive thread or the next wait.
    while (s.count > 0 && s.matched < 0) handleByte(takeByte(s));
}

// Reads and shows the line until one of `texts` has come (none: until the time is up), the time
// is up or the user pressed ESC. seconds < 0: no limit.
WaitResult waitLine(Session& s, const std::vector<std::string>* texts, double seconds) {
    s.watch = texts;
    s.recent.clear();
    s.matched = -1;
    s.longest = 0;
    if (texts != nullptr) {
        for (const auto& t : *texts) s.longest = std::max(s.longest, t.size());
    }
    s.deadline.reset();
    if (seconds >= 0) {
        const auto span = std::chrono::duration<double>(std::min(seconds, 1e7));
        s.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
    }
    WaitResult result = WaitResult::TimedOut;
    for (;;) {
        processBuffered(s);
        if (s.matched >= 0) {
            result = WaitResult::Matched;
            break;
        }
        checkKeyboard(s);
        if (s.stopping()) {
            result = WaitResult::Stopped;
            break;
        }
        if (pastDeadline(s)) break;
        readLine(s);
    }
    s.watch = nullptr;
    s.deadline.reset();
    return result;
}

// Bytes to the line: shown first in half duplex, then written under the port-write lock, so they
// never land inside another writer's write.
void writeLine(const uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    if (loadSharedByte(setupRecord.halfDuplex) != 0) {
        platform::consoleWriteTTY(std::string_view(reinterpret_cast<const char*>(bytes), n));
    }
    portWriteLock.request();
    while (n > 0) {
        const auto chunk = static_cast<uint16_t>(std::min<std::size_t>(n, 65535));
        uint16_t written = 0;
        const int rc = platform::portWrite(portHandle, bytes, chunk, written);
        if (rc != platform::kSerialOk || written == 0) break;
        bytes += written;
        n -= written;
    }
    portWriteLock.clear();
}

// The macro rules (the keyboard macros' own): "~" a second's wait, the line read and shown
// meanwhile. False when ESC ended a pause.
bool sendMacroText(Session& s, std::string_view text) {
    return expandMacroText(
        text, [](uint8_t c) { writeLine(&c, 1); },
        [&s] { return waitLine(s, nullptr, kTildeMs / 1000.0) != WaitResult::Stopped; });
}

// --- the Lua side ---

// Ends the script from inside a library function or the hook. The error unwinds to the top;
// the hook then runs at every instruction, so a pcall in the script cannot hold the end up.
int stopScript(lua_State* L) {
    lua_sethook(L, lua_gethook(L), LUA_MASKCOUNT, 1);
    lua_pushliteral(L, "script ended");
    return lua_error(L);
}

Session& session() {
    return *g_session;
}

void instructionHook(lua_State* L, lua_Debug*) {
    Session& s = session();
    if (!s.stopping()) checkKeyboard(s);
    if (s.stopping()) stopScript(L);
}

int lSend(lua_State* L) {
    std::size_t n = 0;
    const char* text = luaL_checklstring(L, 1, &n);
    if (!sendMacroText(session(), std::string_view(text, n))) return stopScript(L);
    return 0;
}

int lSendRaw(lua_State* L) {
    std::size_t n = 0;
    const char* bytes = luaL_checklstring(L, 1, &n);
    writeLine(reinterpret_cast<const uint8_t*>(bytes), n);
    return 0;
}

double optSeconds(lua_State* L, int arg) {
    if (lua_isnoneornil(L, arg)) return -1;
    const double seconds = luaL_checknumber(L, arg);
    luaL_argcheck(L, seconds >= 0, arg, "seconds must not be negative");
    return seconds;
}

int lWaitFor(lua_State* L) {
    std::size_t n = 0;
    const char* text = luaL_checklstring(L, 1, &n);
    const double seconds = optSeconds(L, 2);
    WaitResult result;
    {
        const std::vector<std::string> texts{std::string(text, n)};
        result = n == 0 ? WaitResult::Matched : waitLine(session(), &texts, seconds);
    }
    if (result == WaitResult::Stopped) return stopScript(L);
    lua_pushboolean(L, result == WaitResult::Matched);
    return 1;
}

// The strings t[1..count] of the table at `index`, in order, after a first pass has checked
// that each is a string (raw reads, so nothing runs and nothing raises an error here).
void appendTableStrings(lua_State* L, int index, lua_Integer count, std::vector<std::string>& out) {
    for (lua_Integer i = 1; i <= count; ++i) {
        lua_rawgeti(L, index, i);
        std::size_t len = 0;
        const char* t = lua_tolstring(L, -1, &len);
        out.emplace_back(t, len);
        lua_pop(L, 1);
    }
}

int lWaitAny(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const double seconds = optSeconds(L, 2);
    // Raw reads: no metamethod runs, so the second pass sees what the first one checked.
    const auto n = static_cast<lua_Integer>(lua_rawlen(L, 1));
    luaL_argcheck(L, n > 0, 1, "no texts to wait for");
    for (lua_Integer i = 1; i <= n; ++i) {
        lua_rawgeti(L, 1, i);
        if (lua_type(L, -1) != LUA_TSTRING) return luaL_argerror(L, 1, "texts must be strings");
        lua_pop(L, 1);
    }
    // Every text has been checked, so nothing below raises an error while the vector lives.
    lua_settop(L, 1);
    WaitResult result;
    int matched = -1;
    {
        std::vector<std::string> texts;
        appendTableStrings(L, 1, n, texts);
        result = waitLine(session(), &texts, seconds);
        matched = session().matched;
    }
    if (result == WaitResult::Stopped) return stopScript(L);
    if (result == WaitResult::Matched) {
        lua_pushinteger(L, matched + 1);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int lSleep(lua_State* L) {
    const double seconds = luaL_checknumber(L, 1);
    luaL_argcheck(L, seconds >= 0, 1, "seconds must not be negative");
    if (waitLine(session(), nullptr, seconds) == WaitResult::Stopped) return stopScript(L);
    return 0;
}

// The input box: what was typed goes to `out` (room for kLineEditMax + 1 bytes); false after
// ESC.
bool askInput(std::string_view prompt, char* out, int& length) {
    length = 0;
    out[0] = '\0';
    Window* w = windowCreate(kInputRow, kInputCol, kInputWidth, kInputHeight);
    if (w == nullptr) return true;
    const uint8_t normal = loadSharedByte(setupRecord.popupColors.normal);
    const uint8_t highlight = loadSharedByte(setupRecord.popupColors.highlight);
    w->borderAttr = normal;
    w->textAttr = normal;
    windowFrame(w);
    windowPrint(w, 1, 2, prompt.substr(0, kInputWidth - 4));
    windowShow(w);
    showCursor();
    length = promptLine(kInputRow + 2, kInputCol + 2, out, kInputFieldMax, highlight);
    const bool escaped = length == 0 && keyEventChar() == kKeyEsc;
    hideCursor();
    windowClose(w);
    return !escaped;
}

int lInput(lua_State* L) {
    std::size_t n = 0;
    const char* prompt = luaL_optlstring(L, 1, "", &n);
    char answer[kLineEditMax + 1];
    int length = 0;
    if (!askInput(std::string_view(prompt, n), answer, length)) {
        session().escaped = true;
        return stopScript(L);
    }
    lua_pushlstring(L, answer, static_cast<std::size_t>(length));
    return 1;
}

int lMessage(lua_State* L) {
    std::size_t n = 0;
    const char* text = luaL_checklstring(L, 1, &n);
    const double seconds = optSeconds(L, 2);
    messageBox(std::string_view(text, n), seconds < 0 ? -1 : static_cast<int>(seconds + 0.5));
    return 0;
}

int lScreenRow(lua_State* L) {
    const lua_Integer row = luaL_checkinteger(L, 1);
    luaL_argcheck(L, row >= 1 && row <= platform::kConsoleRows, 1, "row must be 1 to 25");
    char text[platform::kConsoleCols];
    for (int c = 0; c < platform::kConsoleCols; ++c) {
        text[c] = static_cast<char>(platform::consoleCellAt(static_cast<int>(row) - 1, c).ch);
    }
    lua_pushlstring(L, text, sizeof text);
    return 1;
}

int lCursor(lua_State* L) {
    int row = 0;
    int col = 0;
    platform::consoleGetCursorPos(row, col);
    lua_pushinteger(L, row + 1);
    lua_pushinteger(L, col + 1);
    return 2;
}

int lCarrier(lua_State* L) {
    uint8_t lines = 0;
    const bool up = platform::portGetModemInput(portHandle, lines) == platform::kSerialOk &&
                    (lines & platform::kModemDcd) != 0;
    lua_pushboolean(L, up);
    return 1;
}

int lHangup(lua_State*) {
    hangUp();
    return 0;
}

// The settings a script may read and change: on/off switches of the setup, 0 or 1.
struct ScriptSetting {
    const char* name;
    uint8_t SetupRecord::*field;
};
constexpr ScriptSetting kSettings[] = {
    {"halfduplex", &SetupRecord::halfDuplex},
    {"lfaftercr", &SetupRecord::lfAfterCr},
    {"autotransfers", &SetupRecord::cisAutoTransfers},
};

int lSetting(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    const ScriptSetting* found = nullptr;
    for (const auto& s : kSettings) {
        if (std::strcmp(s.name, name) == 0) found = &s;
    }
    if (found == nullptr) return luaL_argerror(L, 1, "unknown setting");
    uint8_t& field = setupRecord.*(found->field);
    const uint8_t old = loadSharedByte(field);
    if (!lua_isnoneornil(L, 2)) {
        int value = 0;
        if (lua_isboolean(L, 2)) {
            value = lua_toboolean(L, 2);
        } else {
            const lua_Integer v = luaL_checkinteger(L, 2);
            luaL_argcheck(L, v == 0 || v == 1, 2, "value must be 0 or 1");
            value = static_cast<int>(v);
        }
        storeSharedByte(field, static_cast<uint8_t>(value));
    }
    lua_pushinteger(L, old);
    return 1;
}

// A fixed-width field of the directory without its padding blanks on either side.
std::string_view trimmedField(const char* field, std::size_t width) {
    std::string_view v(field, width);
    const std::size_t first = v.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return v.substr(first, v.find_last_not_of(' ') - first + 1);
}

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// The first entry in use (1 to 200) whose name is `text` (letter case and the padding aside),
// else the first whose number is; 0 when none is.
int findEntryByText(std::string_view text) {
    const std::string_view wanted = trimmedField(text.data(), text.size());
    if (wanted.empty()) return 0;
    for (const bool byName : {true, false}) {
        for (int n = 1; n < ManualDialSlot; ++n) {
            const DirectoryEntry& e = directoryEntry(n);
            if (e.inUse != 1) continue;
            if (byName ? sameLetters(trimmedField(e.name, sizeof e.name), wanted)
                       : trimmedField(e.number, sizeof e.number) == wanted) {
                return n;
            }
        }
    }
    return 0;
}

// The dial frame of the dial commands: the dialer reads the port with one-second reads, each an
// empty tick of its wait, at raised priority; afterwards the script's short reads again. The
// entry's own script is not started: a script is already running.
int lDial(lua_State* L) {
    const bool queue = lua_isnoneornil(L, 1);
    lua_Integer entry = 0;
    if (lua_type(L, 1) == LUA_TSTRING) {
        std::size_t n = 0;
        const char* text = lua_tolstring(L, 1, &n);
        entry = findEntryByText(std::string_view(text, n));
        // Nothing matches: nothing is dialled.
        if (entry == 0) {
            lua_pushboolean(L, false);
            return 1;
        }
    } else if (!queue) {
        entry = luaL_checkinteger(L, 1);
        luaL_argcheck(L, entry >= 1 && entry <= 201, 1, "entry must be 1 to 201");
    }
    const DcbSettings before = dcbSettings;
    dcbSettings.readTimeout = 100;
    dcbSettings.timeoutMode = platform::kReadModeNormal;
    applyDcb();
    raisePriority();
    storeDialResult(255);
    const int result = queue ? QueueDial() : DialEntry(static_cast<int>(entry));
    ShowOnlineLine();
    normalPriority();
    dcbSettings.readTimeout = before.readTimeout;
    dcbSettings.timeoutMode = before.timeoutMode;
    applyDcb();
    // ESC at the dialer stops the dialing and the script: a script dialing in a loop must not
    // dial again at once.
    if (result != 1 && loadDialResult() == kDialResultCancel) {
        session().escaped = true;
        return stopScript(L);
    }
    lua_pushboolean(L, result == 1);
    return 1;
}

// A refusal's text kept past the scope of the C++ work, for Lua; cut when longer.
constexpr std::size_t kRefusalMax = 512;

void copyRefusal(const std::string& text, std::array<char, kRefusalMax>& out) {
    const std::size_t n = std::min(text.size(), kRefusalMax - 1);
    std::memcpy(out.data(), text.data(), n);
    out[n] = '\0';
}

// The protocols of download and upload, by the names a script gives them.
struct ScriptProtocol {
    const char* name;
    uint16_t row;
};
constexpr ScriptProtocol kProtocols[] = {
    {"xmodem", kRowXmodem},    {"xmodem-1k", kRowXmodem1K}, {"ymodem", kRowYmodem},
    {"ymodem-g", kRowYmodemG}, {"zmodem", kRowZmodem},
};
constexpr const char* kProtocolError =
    "protocol must be \"xmodem\", \"xmodem-1k\", \"ymodem\", \"ymodem-g\" or \"zmodem\"";

uint16_t checkProtocol(lua_State* L, int arg) {
    const char* name = luaL_checkstring(L, arg);
    for (const auto& p : kProtocols) {
        if (std::strcmp(p.name, name) == 0) return p.row;
    }
    luaL_argerror(L, arg, kProtocolError);
    return kRowEscape;
}

// A download as the transfer menu starts one, into the download directory. YMODEM and ZMODEM
// take the names that come with the files; XMODEM needs the name to keep the file under (an
// existing file is not overwritten). True when it ended with every file complete.
int lDownload(lua_State* L) {
    const uint16_t row = checkProtocol(L, 1);
    const bool xmodem = row == kRowXmodem || row == kRowXmodem1K;
    std::size_t n = 0;
    const char* name = xmodem ? luaL_checklstring(L, 2, &n) : nullptr;
    luaL_argcheck(L, !xmodem || (n > 0 && std::strlen(name) == n), 2, "file name expected");
    if (xmodem) {
        // The name is the script's: it may lead only where io.open may.
        std::array<char, kRefusalMax> refused{};
        copyRefusal(scriptDownloadRefusal(std::string(name, n)), refused);
        if (refused[0] != '\0') {
            lua_pushboolean(L, false);
            lua_pushstring(L, refused.data());
            return 2;
        }
    }
    transferStore(transferState.bSessionActive, 0);
    transferStore(transferState.streaming, row == kRowYmodemG ? 1 : 0);
    transferStore(transferState.uploading, 0);
    transferStore(transferState.transferFailed, 0);
    if (xmodem) {
        transferStore(transferState.oneKBlocks, row == kRowXmodem1K ? 1 : 0);
        const std::string file(name, n);
        xmodemDownloadFile(file);
    } else if (row == kRowZmodem) {
        zmodemDownload();
    } else {
        ymodemDownload();
    }
    transferStore(transferState.streaming, 0);
    lua_pushboolean(L, transferLoad(transferState.transferFailed) == 0);
    return 1;
}

// The files sent, relative to the current directory. True when every file was sent.
int lUpload(lua_State* L) {
    const uint16_t row = checkProtocol(L, 1);
    // The names are checked before any C++ object is made (see the top of the file).
    lua_Integer count = 1;
    if (lua_istable(L, 2)) {
        count = static_cast<lua_Integer>(lua_rawlen(L, 2));
        luaL_argcheck(L, count > 0, 2, "no files to send");
        for (lua_Integer i = 1; i <= count; ++i) {
            lua_rawgeti(L, 2, i);
            std::size_t len = 0;
            const char* t = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
            if (t == nullptr || len == 0 || std::strlen(t) != len) {
                return luaL_argerror(L, 2, "file names must be non-empty strings");
            }
            lua_pop(L, 1);
        }
    } else {
        std::size_t len = 0;
        const char* t = luaL_checklstring(L, 2, &len);
        luaL_argcheck(L, len > 0 && std::strlen(t) == len, 2, "file name expected");
    }
    lua_settop(L, 2);
    std::array<char, kRefusalMax> refused{};
    {
        std::vector<std::string> files;
        if (lua_istable(L, 2)) {
            appendTableStrings(L, 2, count, files);
        } else {
            std::size_t len = 0;
            const char* t = lua_tolstring(L, 2, &len);
            files.emplace_back(t, len);
        }
        // Nothing is sent when one of the files is not open to scripts.
        for (const std::string& file : files) {
            copyRefusal(scriptFileRefusal(file, false), refused);
            if (refused[0] != '\0') break;
        }
        if (refused[0] == '\0') {
            transferStore(transferState.bSessionActive, 0);
            uploadFiles(row, files);
        }
    }
    if (refused[0] != '\0') {
        lua_pushboolean(L, false);
        lua_pushstring(L, refused.data());
        return 2;
    }
    lua_pushboolean(L, transferLoad(transferState.transferFailed) == 0);
    return 1;
}

// The capture log on with the file named (appended to), or the name of the last Alt-L without
// one; off. True when the capture is as asked.
int lCapture(lua_State* L) {
    luaL_checktype(L, 1, LUA_TBOOLEAN);
    const bool on = lua_toboolean(L, 1) != 0;
    std::size_t n = 0;
    const char* name = luaL_optlstring(L, 2, nullptr, &n);
    luaL_argcheck(L, name == nullptr || std::strlen(name) == n, 2, "file name expected");
    bool ok = true;
    std::array<char, kRefusalMax> refused{};
    if (!on) {
        captureFlushClose();
    } else {
        std::string path;
        if (name != nullptr) {
            path.assign(name, n);
            // A name of the script's own reaches only what io.open does.
            copyRefusal(scriptFileRefusal(path, true), refused);
        } else {
            path = platform::dosToLinuxPath(captureFileName);
        }
        ok = refused[0] == '\0' && openCaptureFile(path);
        // Alt-L offers the same name next time.
        if (ok && name != nullptr && n <= static_cast<std::size_t>(kCaptureNameMax)) {
            std::memcpy(captureFileName, name, n + 1);
        }
    }
    lua_pushboolean(L, ok);
    if (refused[0] == '\0') return 1;
    lua_pushstring(L, refused.data());
    return 2;
}

int lLog(lua_State* L) {
    std::size_t n = 0;
    const char* text = luaL_checklstring(L, 1, &n);
    lua_pushboolean(L, writeCallLogNote(std::string_view(text, n)));
    return 1;
}

// The user hot keys J, K and U: the only way a script starts a program is the program the user
// put in the setup for one of them.
int lHotKey(lua_State* L) {
    const char* key = luaL_checkstring(L, 1);
    uint8_t scan = 0;
    if (key[0] != '\0' && key[1] == '\0') {
        switch (key[0]) {
            case 'J':
            case 'j':
                scan = 0x24;
                break;
            case 'K':
            case 'k':
                scan = 0x25;
                break;
            case 'U':
            case 'u':
                scan = 0x16;
                break;
            default:
                break;
        }
    }
    luaL_argcheck(L, scan != 0, 1, "hot key must be \"J\", \"K\" or \"U\"");
    RunHotKey(scan);
    return 0;
}

// A program of the hot keys with parameters of the script's; true when it started. Any other
// program is an error: a script starts no program the user did not put in the setup.
int lRun(lua_State* L) {
    std::size_t n = 0;
    const char* program = luaL_checklstring(L, 1, &n);
    std::size_t m = 0;
    const char* args = luaL_optlstring(L, 2, "", &m);
    luaL_argcheck(L, std::strlen(program) == n, 1, "program name expected");
    luaL_argcheck(L, std::strlen(args) == m, 2, "arguments must be text");
    HotKeyRun run = HotKeyRun::NotStarted;
    {
        const std::string name(program, n);
        const std::string parameters(args, m);
        run = runHotKeyProgram(name, parameters);
    }
    if (run == HotKeyRun::NotAHotKeyProgram) {
        return luaL_argerror(L, 1, "not the program of a hot key (J, K or U) in the setup");
    }
    lua_pushboolean(L, run == HotKeyRun::Started);
    return 1;
}

// Seconds on the monotonic clock, for a script's own timing.
int lClock(lua_State* L) {
    const auto now = Clock::now().time_since_epoch();
    lua_pushnumber(L, std::chrono::duration<double>(now).count());
    return 1;
}

int lExit(lua_State* L) {
    session().exited = true;
    return stopScript(L);
}

// print: the text goes to the terminal screen (the user's terminal belongs to the console).
int lPrint(lua_State* L) {
    const int n = lua_gettop(L);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (int i = 1; i <= n; ++i) {
        if (i > 1) luaL_addchar(&b, '\t');
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&b);
    }
    luaL_addstring(&b, "\r\n");
    luaL_pushresult(&b);
    std::size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    platform::consoleWriteTTY(std::string_view(text, len));
    return 0;
}

// load that takes text chunks only (its mode is the third argument; the environment, the
// fourth, is left as given). A binary chunk can break the virtual machine's assumptions, so none
// is ever loaded; loadfile and dofile are script_files.cpp's, which read text only too.
int lLoadText(lua_State* L) {
    const int n = lua_gettop(L);
    if (n < 3) lua_settop(L, 3);
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, std::max(n, 3), LUA_MULTRET);
    return lua_gettop(L);
}

// The pattern functions' check inside a long match: ESC ends the script there as in Lua code.
void patternCheck(lua_State* L) {
    Session& s = session();
    if (!s.stopping()) checkKeyboard(s);
    if (s.stopping()) stopScript(L);
}

void wrapLoader(lua_State* L, const char* name, lua_CFunction wrapper) {
    lua_getglobal(L, name);
    lua_pushcclosure(L, wrapper, 1);
    lua_setglobal(L, name);
}

void clearField(lua_State* L, const char* table, const char* field) {
    lua_getglobal(L, table);
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        lua_setfield(L, -2, field);
    }
    lua_pop(L, 1);
}

// After the loaders are text-only: `require` finds Lua files by package.path through them and
// never loads C libraries.
constexpr const char* kSandboxLua = R"lua(
local searchpath, loadfile = package.searchpath, loadfile
package.cpath = ""
package.searchers = { package.searchers[1], function(name)
  local path, err = searchpath(name, package.path)
  if not path then return "\n\t" .. err end
  local chunk, loadErr = loadfile(path)
  if not chunk then error(loadErr, 2) end
  return chunk, path
end }
io.stdin, io.stdout, io.stderr = nil, nil, nil
)lua";

int openSandbox(lua_State* L) {
    luaL_openlibs(L);
    clearField(L, "os", "execute");
    clearField(L, "os", "exit");
    clearField(L, "io", "popen");
    clearField(L, "package", "loadlib");
    // The debug library can take the instruction hook away and reach the original loaders.
    lua_pushnil(L);
    lua_setglobal(L, "debug");
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "loaded");
    lua_pushnil(L);
    lua_setfield(L, -2, "debug");
    lua_pop(L, 2);
    wrapLoader(L, "load", lLoadText);
    installScriptFiles(L);
    installBoundedPatterns(L, patternCheck);
    lua_pushcfunction(L, lPrint);
    lua_setglobal(L, "print");
    if (luaL_dostring(L, kSandboxLua) != LUA_OK) return lua_error(L);

    static const luaL_Reg kLibrary[] = {
        {"send", lSend},         {"sendraw", lSendRaw},
        {"waitfor", lWaitFor},   {"waitany", lWaitAny},
        {"sleep", lSleep},       {"input", lInput},
        {"message", lMessage},   {"screenrow", lScreenRow},
        {"cursor", lCursor},     {"carrier", lCarrier},
        {"hangup", lHangup},     {"setting", lSetting},
        {"clock", lClock},       {"dial", lDial},
        {"download", lDownload}, {"hotkey", lHotKey},
        {"exit", lExit},         {"upload", lUpload},
        {"capture", lCapture},   {"log", lLog},
        {"run", lRun},           {nullptr, nullptr},
    };
    luaL_newlib(L, kLibrary);
    lua_setglobal(L, "k");
    return 0;
}

// The memory a script may take: far more than any script needs, far less than a runaway string
// or table would take from the machine before the system stepped in.
constexpr std::size_t kScriptMemoryMax = 256 * 1024 * 1024;

struct MemoryUse {
    std::size_t used = 0;
};

void* limitedAlloc(void* ud, void* ptr, std::size_t oldSize, std::size_t newSize) {
    auto* use = static_cast<MemoryUse*>(ud);
    const std::size_t old = ptr != nullptr ? oldSize : 0;
    if (newSize == 0) {
        std::free(ptr);
        use->used -= old;
        return nullptr;
    }
    if (newSize > old && use->used - old + newSize > kScriptMemoryMax) return nullptr;
    void* block = std::realloc(ptr, newSize);
    if (block != nullptr) use->used = use->used - old + newSize;
    return block;
}

// Warnings would go to standard error, which is the user's terminal.
void noWarnings(void*, const char*, int) {}

std::string baseName(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The whole file, or nullopt when a read failed or it is larger than a script can be.
std::optional<std::string> readScript(platform::FileHandle file) {
    std::string text;
    char buffer[4096];
    for (;;) {
        uint32_t got = 0;
        if (platform::fileRead(file, buffer, sizeof buffer, got) != platform::kNoError) {
            return std::nullopt;
        }
        if (got == 0) return text;
        text.append(buffer, got);
        if (text.size() > kScriptFileMax) return std::nullopt;
    }
}

void showError(const std::string& text) {
    messageBox(std::string_view(text).substr(0, kMessageBoxMaxText), -1);
}

}  // namespace

ScriptEnd runScript(platform::FileHandle file, const std::string& name) {
    const std::optional<std::string> source = readScript(file);
    platform::fileClose(file);
    const std::string shortName = baseName(name);
    if (!source) {
        const std::string text = shortName + ": cannot be read as a script";
        showError(text);
        recordEnd(ScriptEnd::NotLoaded, text);
        return ScriptEnd::NotLoaded;
    }

    setScriptDirectoryFor(name);
    Session s;
    g_session = &s;

    MemoryUse memory;
    lua_State* L = lua_newstate(limitedAlloc, &memory);
    ScriptEnd end = ScriptEnd::Finished;
    std::string error;
    if (L == nullptr) {
        end = ScriptEnd::Failed;
        error = shortName + ": not enough memory";
    } else {
        lua_setwarnf(L, noWarnings, nullptr);
        lua_pushcfunction(L, openSandbox);
        int rc = lua_pcall(L, 0, 0, 0);
        if (rc == LUA_OK) {
            const std::string chunkName = "@" + shortName;
            rc = luaL_loadbufferx(L, source->data(), source->size(), chunkName.c_str(), "t");
            if (rc == LUA_OK) {
                lua_sethook(L, instructionHook, LUA_MASKCOUNT, kHookInstructions);
                rc = lua_pcall(L, 0, 0, 0);
            }
        }
        if (s.escaped) {
            end = ScriptEnd::Escaped;
        } else if (rc != LUA_OK && !s.exited) {
            end = ScriptEnd::Failed;
            const char* message = lua_tostring(L, -1);
            error = message != nullptr ? std::string(message) : "(error object is not a string)";
            // Errors without a place (no memory, say) still name the script.
            if (error.rfind(shortName + ":", 0) != 0) error = shortName + ": " + error;
        }
        lua_close(L);
    }

    // What is still buffered belongs to the session: shown now, not lost.
    s.watch = nullptr;
    s.matched = -1;
    s.deadline = Clock::now();
    processBuffered(s);
    g_session = nullptr;

    if (end == ScriptEnd::Escaped) messageBox(kEscNotice, kEscNoticeSeconds);
    if (end == ScriptEnd::Failed) showError(error);
    recordEnd(end, error);
    return end;
}

ScriptEnd lastScriptEndForTests() {
    std::lock_guard lock(g_resultMutex);
    return g_lastEnd;
}

std::string lastScriptErrorForTests() {
    std::lock_guard lock(g_resultMutex);
    return g_lastError;
}

}  // namespace korvante
