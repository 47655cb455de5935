/*
 * Turns a name sent by the far end into an open file in the current directory and remembers which
 * unfinished downloads may be continued. createReceivedFile cleans the name and opens a file that
 * must not exist yet, while resumeReceivedFile first looks for a recorded partial file and falls
 * back to createReceivedFile. The record is a small text file in the program directory, which
 * keepPartialDownload and forgetPartialDownload read, edit and rewrite whole. Record entries are
 * keyed by full path, built from the current directory, so the download directory must stay
 * current from entering it until the download has been kept or forgotten.
 */
#include "transfer/received_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/system/paths.h"
#include "setup/setup_file.h"
#include "setup/setup_record.h"

namespace korvante {

namespace {

using namespace platform;

// No other program may see a received file half written.
constexpr uint16_t kReceiveMode = kAccessReadWrite | kShareDenyReadWrite | kOpenNoInherit;

// Unfinished downloads remembered at most; the oldest go first.
constexpr std::size_t kMaxPartialRecords = 64;
// A record file larger than this is not one of ours.
constexpr uint32_t kMaxRecordFileBytes = 64 * 1024;

// A data file missing from this list could be created by a host under its own name, so a new one
// must be added here. Listed names go to the rename rule even when no such file exists yet.
constexpr std::array<std::string_view, 8> kDataFileNames = {
    "KORVANTE.INI", "KORVANTE.OPT", "KORVANTE.DIR", "KORVANTE.BAK",
    "KORVANTE.LOG", "KORVANTE.MAC", "KORVANTE.SMC", kPartialRecordName,
};

// Folds only the ASCII letters, whatever the locale; bytes from 0x80 up must match exactly.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if ((x >= 'a' && x <= 'z' ? x - 32 : x) != (y >= 'a' && y <= 'z' ? y - 32 : y))
            return false;
    }
    return true;
}

// The length of the valid UTF-8 character at s[i] (0 when it is not one) and its code point.
std::size_t utf8Char(std::string_view s, std::size_t i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // min is the smallest code point that needs n bytes, for the overlong check at the end.
    // Example: E2 82 AC gives 2, then 0x82, then 0x20AC, which is at least 0x800 and so valid; C0
    // AF gives 0x2F, below 0x80, and is refused.
    std::size_t n;
    uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a name cut in the
    // middle of a character.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not valid UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Characters that change how a terminal or a listing shows what follows them.
bool isControlCharacter(uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The "$" rule: the first character (all its bytes) becomes "$".
std::string dollarName(const std::string& name) {
    // The name must not be empty. "KORVANTE.INI" becomes "$ORVANTE.INI", and a two-byte first
    // letter goes as a whole. An invalid first byte counts as one character, hence the minimum of
    // 1. A name already starting with "$" comes back unchanged.
    uint32_t cp = 0;
    const std::size_t first = std::max<std::size_t>(1, utf8Char(name, 0, cp));
    return "$" + name.substr(first);
}

// --- the record of unfinished downloads: one line each,
// "size<TAB>mtime-seconds<TAB>mtime-nanoseconds<TAB>device<TAB>inode<TAB>full path" ---

struct PartialRecord {
    uint64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string path;
};

std::string recordPath() {
    return programDirectory() + "/" + kPartialRecordName;
}

// Takes decimal digits only: no sign, no spaces, and at most 20 characters, the length of the
// largest 64-bit value. out is meaningful only when this returns true.
bool parseNumber(std::string_view field, uint64_t& out) {
    if (field.empty() || field.size() > 20) return false;
    out = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// A record file that cannot be opened or read counts as an empty record, so the worst outcome is
// that nothing can be resumed. The order of the lines is kept, oldest first.
std::vector<PartialRecord> readRecords() {
    std::vector<PartialRecord> records;
    FileHandle h = kNoFileHandle;
    if (fileOpenPlain(recordPath(), kOpenExisting, kAccessRead | kOpenNoInherit, h) != kNoError)
        return records;
    std::string text(kMaxRecordFileBytes, '\0');
    uint32_t got = 0;
    if (fileRead(h, text.data(), kMaxRecordFileBytes, got) != kNoError) got = 0;
    fileClose(h);
    text.resize(got);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;  // a cut last line is not a record
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        std::array<std::string_view, 6> fields;
        std::size_t start = 0;
        bool ok = true;
        // Only the first five tabs separate fields; the path is the rest of the line, so a tab
        // inside a directory name survives.
        for (std::size_t f = 0; f < 5 && ok; ++f) {
            const std::size_t tab = line.find('\t', start);
            if (tab == std::string_view::npos)
                ok = false;
            else {
                fields[f] = line.substr(start, tab - start);
                start = tab + 1;
            }
        }
        if (!ok) continue;
        fields[5] = line.substr(start);
        PartialRecord r;
        uint64_t sec = 0, nsec = 0;
        // One bad line is skipped without losing the others. The path must be absolute because it
        // is compared with what fullPath builds.
        if (!parseNumber(fields[0], r.size) || !parseNumber(fields[1], sec) ||
            !parseNumber(fields[2], nsec) || !parseNumber(fields[3], r.device) ||
            !parseNumber(fields[4], r.inode) || fields[5].empty() || fields[5][0] != '/')
            continue;
        r.mtimeSec = static_cast<int64_t>(sec);
        r.mtimeNsec = static_cast<int64_t>(nsec);
        r.path = std::string(fields[5]);
        records.push_back(std::move(r));
    }
    return records;
}

// Replaces the whole record with the given list; an empty list removes the file. Any failure
// leaves the earlier record in place.
void writeRecords(const std::vector<PartialRecord>& records) {
    std::string text;
    for (const PartialRecord& r : records) {
        text += std::to_string(r.size) + "\t" + std::to_string(r.mtimeSec) + "\t" +
                std::to_string(r.mtimeNsec) + "\t" + std::to_string(r.device) + "\t" +
                std::to_string(r.inode) + "\t" + r.path + "\n";
    }
    const std::string path = recordPath();
    if (records.empty()) {
        fileDelete(path);
        return;
    }
    // Written whole beside the old record and renamed over it. Not through fileWrite: a
    // download that ended on a full disk is the one most worth resuming, and the record may
    // well be on another disk than the download.
    const std::string temp = path + ".~" + std::to_string(getpid());
    // The process id in the name keeps two running copies from writing the same temporary file.
    // O_NOFOLLOW makes the open fail if a symbolic link stands there.
    const int fd =
        open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The data is forced to disk before the rename, so that a crash cannot leave the record's name
    // on a file whose contents were never stored.
    const bool whole = done == text.size() && fsync(fd) == 0;
    close(fd);
    if (!whole || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

// The full path a name in the current directory has; empty when it cannot be told (the current
// directory is gone, or its path could not be kept on one line).
std::string fullPath(const std::string& name) {
    const std::string dir = currentDirectory();
    if (dir.empty() || name.empty() || dir.find('\n') != std::string::npos) return {};
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Device and inode show that it is the same file; size and modification time show that nobody has
// written to it since. The nanoseconds catch a change within the same second.
bool matches(const PartialRecord& r, const struct stat& st) {
    return S_ISREG(st.st_mode) && r.size == static_cast<uint64_t>(st.st_size) &&
           r.mtimeSec == static_cast<int64_t>(st.st_mtim.tv_sec) &&
           r.mtimeNsec == static_cast<int64_t>(st.st_mtim.tv_nsec) &&
           r.device == static_cast<uint64_t>(st.st_dev) &&
           r.inode == static_cast<uint64_t>(st.st_ino);
}

}  // namespace

std::string safeReceivedName(std::string_view hostName) {
    // Only what a C string of it would hold.
    hostName = hostName.substr(0, hostName.find('\0'));
    // Both Unix and DOS separators count: "C:\DIR\A.TXT" gives "A.TXT", and a name ending in a
    // separator leaves nothing and is refused.
    const std::size_t cut = hostName.find_last_of("/\\:");
    if (cut != std::string_view::npos) hostName.remove_prefix(cut + 1);
    if (hostName.empty() || hostName == "." || hostName == "..") return {};
    std::string name;
    for (std::size_t i = 0; i < hostName.size();) {
        uint32_t cp = 0;
        const std::size_t n = utf8Char(hostName, i, cp);
        // An invalid byte advances by one, so each bad byte gives its own "_"; a valid control
        // character gives a single "_" for all its bytes.
        const std::size_t take = n == 0 ? 1 : n;
        const bool keep = n != 0 && !isControlCharacter(cp);
        // Stops at the first character that does not fit, so no character is split: with 126 bytes
        // stored, a three-byte character would make 129 and ends the name at 126.
        if (name.size() + (keep ? take : 1) > kReceivedNameMax) break;
        if (keep)
            name.append(hostName.substr(i, take));
        else
            name += '_';
        i += take;
    }
    // Done after the loop; "..." passes the check for "." and ".." above and becomes "_..".
    if (!name.empty() && name[0] == '.') name[0] = '_';
    return name;
}

bool isProgramDataFileName(std::string_view name) {
    return std::any_of(kDataFileNames.begin(), kDataFileNames.end(),
                       [&](std::string_view d) { return equalIgnoringCase(d, name); });
}

ReceiveResult createReceivedFile(std::string_view hostName, RenameRule rule, ReceivedFile& out) {
    out = ReceivedFile{};
    out.name = safeReceivedName(hostName);
    if (out.name.empty()) return ReceiveResult::BadName;
    FileHandle h = kNoFileHandle;
    // A data file's name is never tried as it stands; it goes straight to the rule, as a taken
    // name does.
    if (!isProgramDataFileName(out.name)) {
        const ErrorCode rc = fileOpenPlain(out.name, kOpenCreateNew, kReceiveMode, h);
        if (rc == kNoError) {
            out.handle = h;
            return ReceiveResult::Created;
        }
        // Anything but "it is there" (a symbolic link counts as there) is a real failure.
        if (rc != kErrorOpenFailed) return ReceiveResult::Failed;
    }
    if (rule == RenameRule::Refuse) return ReceiveResult::Taken;
    // Renaming is tried once. The result cannot be a data file's name, since none of those begins
    // with "$".
    out.name = dollarName(out.name);
    const ErrorCode rc = fileOpenPlain(out.name, kOpenCreateNew, kReceiveMode, h);
    if (rc == kErrorOpenFailed) return ReceiveResult::Taken;
    if (rc != kNoError) return ReceiveResult::Failed;
    out.handle = h;
    return ReceiveResult::Renamed;
}

ReceiveResult resumeReceivedFile(std::string_view hostName, int64_t hostLength, RenameRule rule,
                                 ReceivedFile& out) {
    out = ReceivedFile{};
    const std::string name = safeReceivedName(hostName);
    const std::string path = fullPath(name);
    struct stat there {};
    // lstat looks at a symbolic link itself, so a link fails the regular-file test. An unusable
    // name gives an empty path and ends as BadName in createReceivedFile. A file exactly as long
    // as the host's is still resumed, with resumeFrom equal to hostLength.
    if (!path.empty() && !isProgramDataFileName(name) && lstat(name.c_str(), &there) == 0 &&
        S_ISREG(there.st_mode) &&
        (hostLength < 0 ||
         static_cast<uint64_t>(there.st_size) <= static_cast<uint64_t>(hostLength))) {
        const std::vector<PartialRecord> records = readRecords();
        const auto ours = std::find_if(records.begin(), records.end(), [&](const PartialRecord& r) {
            return r.path == path && matches(r, there);
        });
        FileHandle h = kNoFileHandle;
        if (ours != records.end() &&
            fileOpenPlain(name, kOpenExisting, kReceiveMode, h) == kNoError) {
            struct stat opened {};
            uint64_t end = 0;
            // The file opened must be the one looked at.
            if (fstat(h, &opened) == 0 && matches(*ours, opened) &&
                fileSeek(h, 0, kSeekFromEnd, end) == kNoError) {
                // The seek has left the file position at the end, where new data belongs. The old
                // entry stays in the record, but stops matching once data is added, until
                // keepPartialDownload replaces it.
                out.handle = h;
                out.name = name;
                out.resumeFrom = end;
                return ReceiveResult::Resumed;
            }
            fileClose(h);
        }
    }
    // Reached whenever any check fails. The existing file still holds its name, so the exclusive
    // create finds it taken and applies the rule.
    return createReceivedFile(hostName, rule, out);
}

void keepPartialDownload(const ReceivedFile& file) {
    if (file.handle == kNoFileHandle) return;
    const std::string path = fullPath(file.name);
    struct stat st {};
    if (path.empty() || fstat(file.handle, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::vector<PartialRecord> records = readRecords();
    // Dropping the earlier entry for this path first keeps one entry per file, and the push at the
    // end makes it the newest.
    std::erase_if(records, [&](const PartialRecord& r) { return r.path == path; });
    // Makes room for the entry about to be added: with 64 records, 64 - 64 + 1 = 1 is removed,
    // leaving 63, and the new one brings it back to 64.
    if (records.size() >= kMaxPartialRecords)
        records.erase(
            records.begin(),
            records.begin() + static_cast<std::ptrdiff_t>(records.size() - kMaxPartialRecords + 1));
    PartialRecord r;
    r.size = static_cast<uint64_t>(st.st_size);
    r.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
    r.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
    r.device = static_cast<uint64_t>(st.st_dev);
    r.inode = static_cast<uint64_t>(st.st_ino);
    r.path = path;
    records.push_back(std::move(r));
    writeRecords(records);
}

// Needs only the name, so the handle may already be closed. The record is rewritten only if an
// entry was actually removed.
void forgetPartialDownload(const ReceivedFile& file) {
    const std::string path = fullPath(file.name);
    if (path.empty()) return;
    std::vector<PartialRecord> records = readRecords();
    const std::size_t before = records.size();
    std::erase_if(records, [&](const PartialRecord& r) { return r.path == path; });
    if (records.size() != before) writeRecords(records);
}

std::string shownName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E) c = '?';
    }
    return out;
}

bool enterDownloadDirectoryForReceiving() {
    std::string_view dir = lengthText(setupRecord.downloadDir, setupRecord.downloadDirLength);
    dir = dir.substr(0, dir.find('\0'));
    // Looked at from where the program is, as EnterDownloadDirectory goes there from here.
    struct stat wanted {};
    const bool named = !dir.empty();
    const bool found =
        named && stat(dosToLinuxPath(dir).c_str(), &wanted) == 0 && S_ISDIR(wanted.st_mode);
    EnterDownloadDirectory();
    if (!named) return true;
    struct stat here {};
    // Success is judged by where the program now stands: device and inode must equal those of the
    // directory looked up before the move. This also catches a directory that exists but could not
    // be entered.
    if (found && stat(".", &here) == 0 && here.st_dev == wanted.st_dev &&
        here.st_ino == wanted.st_ino)
        return true;
    consoleWriteTTY(std::string(kDownloadDirectoryMissingText) + shownName(dir) + "\r\n");
    return false;
}

}  // namespace korvante
