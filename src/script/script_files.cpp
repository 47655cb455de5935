// The script's files. A name is taken apart into its directory and its last part; the directory
// is resolved (symbolic links and all) and must lie inside one of the open directories without
// passing through a dot-directory below it; the last part must not start with "." and is opened
// relative to the resolved directory with O_NOFOLLOW, so no link, planted or not, leads out.
// Only regular files are opened (O_NONBLOCK keeps a FIFO from hanging the open itself).
//
// The Lua functions keep the C++ work in functions of its own that have returned before any
// Lua call that can raise an error (see the top of script_interpreter.cpp).
#include "script/script_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/system/paths.h"
#include "setup/setup_record.h"

namespace korvante {

namespace {

constexpr std::string_view kOutsideWhy = "outside the directories open to scripts";
constexpr std::string_view kDotFileWhy = "dot-files are not open to scripts";
constexpr std::string_view kLinkWhy = "a symbolic link, not open to scripts";
constexpr std::string_view kNotFileWhy = "not a regular file";

// Room for a refusal's text handed to Lua; longer ones are cut.
constexpr std::size_t kMessageMax = 1024;

std::string g_scriptDirectory;

std::string realDirectory(const std::string& dir) {
    char* real = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string result(real);
    std::free(real);
    return result;
}

// Where downloads go: the setup's path, or the current directory when it is empty.
std::string downloadDirectory() {
    const std::string_view dir = lengthText(setupRecord.downloadDir, setupRecord.downloadDirLength);
    return realDirectory(platform::dosToLinuxPath(dir.substr(0, dir.find('\0'))));
}

std::vector<std::string> openDirectories() {
    return {realDirectory(platform::programDirectory()), downloadDirectory(), g_scriptDirectory};
}

// `path` lies in `root` (or is it); `rel` is the part below it.
bool inside(const std::string& path, const std::string& root, std::string_view& rel) {
    if (root.empty()) return false;
    if (root == "/") {
        rel = std::string_view(path).substr(1);
        return true;
    }
    if (path.compare(0, root.size(), root) != 0) return false;
    if (path.size() == root.size()) {
        rel = {};
        return true;
    }
    if (path[root.size()] != '/') return false;
    rel = std::string_view(path).substr(root.size() + 1);
    return true;
}

bool hasDotPart(std::string_view rel) {
    std::size_t start = 0;
    while (start < rel.size()) {
        if (rel[start] == '.') return true;
        const std::size_t slash = rel.find('/', start);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

// The kernel's own trees, never a script's files whatever directory is open.
bool systemTree(const std::string& path) {
    for (const std::string_view top : {"/proc", "/dev", "/sys"}) {
        if (path.compare(0, top.size(), top) == 0 &&
            (path.size() == top.size() || path[top.size()] == '/')) {
            return true;
        }
    }
    return false;
}

struct Place {
    int dirFd = -1;  // the resolved directory, opened as a path only
    std::string base;
    int error = 0;
    std::string message;  // "NAME: why" when refused
};

void refuse(Place& p, const std::string& name, int error, std::string_view why) {
    p.error = error;
    p.message = name + ": " + std::string(why);
    if (p.dirFd >= 0) ::close(p.dirFd);
    p.dirFd = -1;
}

void refuseErrno(Place& p, const std::string& name, int error) {
    refuse(p, name, error, std::strerror(error));
}

Place resolve(const std::string& name) {
    Place p;
    if (name.empty()) {
        refuseErrno(p, name, ENOENT);
        return p;
    }
    std::string path = name;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    const std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    p.base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (p.base.empty() || p.base == "." || p.base == "..") {
        refuse(p, name, EISDIR, kNotFileWhy);
        return p;
    }
    if (p.base[0] == '.') {
        refuse(p, name, EACCES, kDotFileWhy);
        return p;
    }
    const std::string real = realDirectory(parent);
    if (real.empty()) {
        refuseErrno(p, name, errno);
        return p;
    }
    const std::string full = (real == "/" ? std::string() : real) + "/" + p.base;
    bool open = false;
    bool dotted = false;
    for (const std::string& root : openDirectories()) {
        std::string_view rel;
        if (!inside(real, root, rel)) continue;
        if (hasDotPart(rel)) {
            dotted = true;
        } else {
            open = true;
        }
    }
    if (!open || systemTree(full)) {
        refuse(p, name, EACCES, dotted ? kDotFileWhy : kOutsideWhy);
        return p;
    }
    p.dirFd = ::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (p.dirFd < 0) refuseErrno(p, name, errno);
    return p;
}

// What is there now under the place's name: refused when it is a link or not a regular file;
// a missing file is refused unless it is to be created.
bool checkExisting(Place& p, const std::string& name, bool creating) {
    struct stat st {};
    if (::fstatat(p.dirFd, p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            refuse(p, name, ELOOP, kLinkWhy);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            refuse(p, name, EACCES, kNotFileWhy);
            return false;
        }
        return true;
    }
    if (errno == ENOENT && creating) return true;
    refuseErrno(p, name, errno);
    return false;
}

void copyMessage(const std::string& text, char* out) {
    const std::size_t n = std::min(text.size(), kMessageMax - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Opens `name` with `flags` as the sandbox allows; -1 with the message and errno value when not.
int openChecked(const char* name, int flags, char* message, int& error) {
    const std::string shown(name);
    Place p = resolve(shown);
    if (p.dirFd >= 0 && checkExisting(p, shown, (flags & O_CREAT) != 0)) {
        const int fd = ::openat(p.dirFd, p.base.c_str(),
                                flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
        const int openError = errno;
        struct stat st {};
        if (fd < 0) {
            if (openError == ELOOP) {
                refuse(p, shown, ELOOP, kLinkWhy);
            } else {
                refuseErrno(p, shown, openError);
            }
        } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            refuse(p, shown, EACCES, kNotFileWhy);
        } else {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            ::close(p.dirFd);
            return fd;
        }
    }
    copyMessage(p.message, message);
    error = p.error;
    return -1;
}

bool removeChecked(const char* name, char* message, int& error) {
    const std::string shown(name);
    Place p = resolve(shown);
    if (p.dirFd >= 0) {
        struct stat st {};
        int rc = ::fstatat(p.dirFd, p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (rc == 0)
            rc = ::unlinkat(p.dirFd, p.base.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
        if (rc == 0) {
            ::close(p.dirFd);
            return true;
        }
        refuseErrno(p, shown, errno);
    }
    copyMessage(p.message, message);
    error = p.error;
    return false;
}

bool renameChecked(const char* from, const char* to, char* message, int& error) {
    const std::string fromName(from);
    const std::string toName(to);
    Place a = resolve(fromName);
    Place b = a.dirFd >= 0 ? resolve(toName) : Place{};
    if (a.dirFd >= 0 && b.dirFd >= 0) {
        const int rc = ::renameat(a.dirFd, a.base.c_str(), b.dirFd, b.base.c_str());
        const int renameError = errno;
        ::close(a.dirFd);
        ::close(b.dirFd);
        if (rc == 0) return true;
        refuseErrno(a, fromName, renameError);
    } else if (a.dirFd >= 0) {
        ::close(a.dirFd);
        a = b;
    }
    copyMessage(a.message, message);
    error = a.error;
    return false;
}

// fopen's modes, as io.open takes them: "r", "w" or "a", then "+" and "b"s.
int openFlags(const char* mode) {
    int flags = 0;
    switch (mode[0]) {
        case 'r':
            flags = O_RDONLY;
            break;
        case 'w':
            flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = O_WRONLY | O_CREAT | O_APPEND;
            break;
        default:
            return -1;
    }
    const char* rest = mode + 1;
    if (*rest == '+') {
        flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
        ++rest;
    }
    while (*rest == 'b') ++rest;
    return *rest == '\0' ? flags : -1;
}

int pushRefusal(lua_State* L, const char* message, int error) {
    luaL_pushfail(L);
    lua_pushstring(L, message);
    lua_pushinteger(L, error);
    return 3;
}

int closeStream(lua_State* L) {
    auto* p = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    const int rc = std::fclose(p->f);
    return luaL_fileresult(L, rc == 0, nullptr);
}

int lOpen(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    const int flags = openFlags(mode);
    luaL_argcheck(L, flags >= 0, 2, "invalid mode");
    // The handle first, so that no descriptor is left open when Lua runs out of memory.
    auto* stream = static_cast<luaL_Stream*>(lua_newuserdatauv(L, sizeof(luaL_Stream), 0));
    stream->f = nullptr;
    stream->closef = nullptr;
    luaL_setmetatable(L, LUA_FILEHANDLE);
    std::array<char, kMessageMax> message{};
    int error = 0;
    const int fd = openChecked(name, flags, message.data(), error);
    if (fd < 0) return pushRefusal(L, message.data(), error);
    stream->f = ::fdopen(fd, mode);
    if (stream->f == nullptr) {
        const int fdopenError = errno;
        ::close(fd);
        errno = fdopenError;
        return luaL_fileresult(L, 0, name);
    }
    stream->closef = closeStream;
    return 1;
}

int lRemove(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    std::array<char, kMessageMax> message{};
    int error = 0;
    if (!removeChecked(name, message.data(), error)) return pushRefusal(L, message.data(), error);
    lua_pushboolean(L, 1);
    return 1;
}

int lRename(lua_State* L) {
    const char* from = luaL_checkstring(L, 1);
    const char* to = luaL_checkstring(L, 2);
    std::array<char, kMessageMax> message{};
    int error = 0;
    if (!renameChecked(from, to, message.data(), error)) {
        return pushRefusal(L, message.data(), error);
    }
    lua_pushboolean(L, 1);
    return 1;
}

// A script's Lua source read through a checked open; a "#" first line is skipped (its line
// counted), as the standard loader does.
struct ChunkReader {
    std::FILE* file;
    bool newlineFirst;
    char buffer[4096];
};

const char* readChunk(lua_State*, void* data, std::size_t* size) {
    auto* r = static_cast<ChunkReader*>(data);
    if (r->newlineFirst) {
        r->newlineFirst = false;
        *size = 1;
        return "\n";
    }
    *size = std::fread(r->buffer, 1, sizeof r->buffer, r->file);
    return *size > 0 ? r->buffer : nullptr;
}

// Pushes the loaded chunk (LUA_OK) or the message. Text chunks only: a binary one is refused
// with Lua's own message.
int loadChecked(lua_State* L, const char* name) {
    lua_pushfstring(L, "@%s", name);
    std::array<char, kMessageMax> message{};
    int error = 0;
    const int fd = openChecked(name, O_RDONLY, message.data(), error);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            ::close(fd);
            copyMessage(std::string(name) + ": " + std::strerror(ENOMEM), message.data());
        }
        lua_pop(L, 1);
        lua_pushfstring(L, "cannot open %s", message.data());
        return LUA_ERRFILE;
    }
    ChunkReader reader{file, false, {}};
    const int first = std::getc(file);
    if (first == '#') {
        for (int c = first; c != EOF && c != '\n';) c = std::getc(file);
        reader.newlineFirst = true;
    } else if (first != EOF) {
        std::ungetc(first, file);
    }
    const int status = lua_load(L, readChunk, &reader, lua_tostring(L, -1), "t");
    const bool readFailed = std::ferror(file) != 0;
    std::fclose(file);
    if (status == LUA_OK && readFailed) {
        lua_pop(L, 2);
        lua_pushfstring(L, "cannot read %s", name);
        return LUA_ERRFILE;
    }
    lua_remove(L, -2);
    return status;
}

int lLoadFile(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);  // without a name the original reads stdin
    const bool hasEnv = !lua_isnone(L, 3);
    if (loadChecked(L, name) != LUA_OK) {
        luaL_pushfail(L);
        lua_insert(L, -2);
        return 2;
    }
    if (hasEnv) {
        lua_pushvalue(L, 3);
        if (lua_setupvalue(L, -2, 1) == nullptr) lua_pop(L, 1);
    }
    return 1;
}

int lDoFile(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    lua_settop(L, 1);
    if (loadChecked(L, name) != LUA_OK) return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - 1;
}

// Standard input and output, which belong to the console, are the null device. The io
// functions that take a name open it through io.open; `require` finds modules beside the script
// first.
constexpr const char* kFilesLua = R"lua(
io.input("/dev/null")
io.output("/dev/null")
local open, lines, input, output, type, iotype = io.open, io.lines, io.input, io.output, type, io.type
local function opened(name, mode)
  local f, err = open(name, mode)
  if not f then error(err, 3) end
  return f
end
io.lines = function(name, ...)
  if name == nil then return lines(nil, ...) end
  local f = opened(name, "r")
  local it = f:lines(...)
  local function ended(...)
    if (...) == nil and iotype(f) == "file" then f:close() end
    return ...
  end
  return function() return ended(it()) end, nil, nil, f
end
io.input = function(x)
  if type(x) == "string" then x = opened(x, "r") end
  return input(x)
end
io.output = function(x)
  if type(x) == "string" then x = opened(x, "w") end
  return output(x)
end
-- The standard one tries each name with fopen, which hangs on a FIFO and reaches any file.
package.searchpath = function(name, path, sep, rep)
  if type(name) ~= "string" or type(path) ~= "string" then
    error("bad argument to 'searchpath' (strings expected)", 2)
  end
  sep, rep = sep or ".", rep or "/"
  if sep ~= "" then name = name:gsub(sep:gsub("%p", "%%%0"), (rep:gsub("%%", "%%%%"))) end
  local tried = {}
  for template in path:gmatch("[^;]+") do
    local file = template:gsub("%?", (name:gsub("%%", "%%%%")))
    local f = open(file, "r")
    if f then f:close() return file end
    tried[#tried + 1] = "no file '" .. file .. "'"
  end
  return nil, table.concat(tried, "\n\t")
end
package.path = ...
)lua";

std::string modulePath() {
    std::string path;
    for (const std::string& dir :
         {g_scriptDirectory, platform::programDirectory(), std::string(".")}) {
        // ";" and "?" have meanings of their own in a path template.
        if (dir.empty() || dir.find_first_of(";?") != std::string::npos) continue;
        const std::string prefix = dir == "/" ? std::string() : dir;
        path += prefix + "/?.lua;" + prefix + "/?/init.lua;";
    }
    if (!path.empty()) path.pop_back();
    return path;
}

void setField(lua_State* L, const char* table, const char* field, lua_CFunction f) {
    lua_getglobal(L, table);
    if (f != nullptr) {
        lua_pushcfunction(L, f);
    } else {
        lua_pushnil(L);
    }
    lua_setfield(L, -2, field);
    lua_pop(L, 1);
}

}  // namespace

void setScriptDirectoryFor(const std::string& scriptName) {
    const std::size_t slash = scriptName.rfind('/');
    g_scriptDirectory = realDirectory(
        slash == std::string::npos ? "." : (slash == 0 ? "/" : scriptName.substr(0, slash)));
}

std::string scriptFileRefusal(const std::string& name, bool write) {
    Place p = resolve(name);
    if (p.dirFd < 0) return p.message;
    const bool ok = checkExisting(p, name, write);
    if (ok) ::close(p.dirFd);
    return ok ? std::string() : p.message;
}

std::string scriptDownloadRefusal(const std::string& name) {
    if (name.front() == '/') return scriptFileRefusal(name, true);
    const std::string dir = downloadDirectory();
    // A missing download directory is the transfer's to report.
    if (dir.empty()) return {};
    return scriptFileRefusal((dir == "/" ? std::string() : dir) + "/" + name, true);
}

void installScriptFiles(lua_State* L) {
    setField(L, "io", "open", lOpen);
    setField(L, "os", "remove", lRemove);
    setField(L, "os", "rename", lRename);
    // It makes a file outside the open directories.
    setField(L, "os", "tmpname", nullptr);
    lua_pushcfunction(L, lLoadFile);
    lua_setglobal(L, "loadfile");
    lua_pushcfunction(L, lDoFile);
    lua_setglobal(L, "dofile");
    if (luaL_loadstring(L, kFilesLua) != LUA_OK) lua_error(L);
    {
        const std::string path = modulePath();
        lua_pushlstring(L, path.data(), path.size());
    }
    lua_call(L, 1, 0);
}

}  // namespace korvante
