// Files and directory searches: opens with the program's open actions and sharing modes, reads,
// writes, seeks, renames that never replace, and wildcard searches. Results are the codes of
// error_codes.h.
//
// Sharing is advisory (flock): other opens through these functions, in this process or another
// copy of the program, are held to it; programs that ignore advisory locks are not. An open that
// denies both reading and writing is refused while any other open exists and refuses every other
// open while it lasts; the partial denials (deny read, deny write) only keep such exclusive opens
// out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/error_codes.h"

namespace korvante::platform {

// An open file; it is the Linux file descriptor.
using FileHandle = int;
constexpr FileHandle kNoFileHandle = -1;

// Open actions: the low digit says what to do when the file exists (0 fail, 1 open, 2 replace),
// the high digit what to do when it does not (0 fail, 1 create).
constexpr uint16_t kOpenExisting = 0x01;
constexpr uint16_t kOpenCreateNew = 0x10;
constexpr uint16_t kOpenOrCreate = 0x11;
constexpr uint16_t kOpenCreateOrReplace = 0x12;

// Open mode bits.
constexpr uint16_t kAccessRead = 0x0000;
constexpr uint16_t kAccessWrite = 0x0001;
constexpr uint16_t kAccessReadWrite = 0x0002;
constexpr uint16_t kShareDenyReadWrite = 0x0010;
constexpr uint16_t kShareDenyWrite = 0x0020;
constexpr uint16_t kShareDenyRead = 0x0030;
constexpr uint16_t kShareDenyNone = 0x0040;
constexpr uint16_t kOpenNoInherit = 0x0080;
constexpr uint16_t kOpenFailErrors = 0x2000;  // errors always go to the caller here
constexpr uint16_t kOpenWriteThrough = 0x4000;

// What an open did.
constexpr uint16_t kFileExisted = 1;
constexpr uint16_t kFileCreated = 2;
constexpr uint16_t kFileTruncated = 3;

// Seek origins.
constexpr int kSeekFromStart = 0;
constexpr int kSeekFromCurrent = 1;
constexpr int kSeekFromEnd = 2;

// Opens or creates path by openAction and openMode; a file that is created or replaced gets the
// length initialSize (zero bytes). A replace happens only once the sharing check has passed.
// Fails with 2/3 (missing file/directory), 110 (create-new and the file exists), 32 (sharing
// conflict, see above), 5 (no permission, or path is a directory), 87/12 (bad action, sharing or
// access).
ErrorCode fileOpen(const std::string& path, uint16_t openAction, uint16_t openMode, FileHandle& h,
                   uint16_t* actionTaken = nullptr, uint32_t initialSize = 0);
// As fileOpen, for files named from outside or meant to hold received data: the path's last
// part is never followed when it is a symbolic link, and only a regular file is opened (a FIFO,
// device, socket or directory is never opened at all, so opening one has no side effect). Fails
// as fileOpen does, and with 5 for a symbolic link or anything but a regular file.
ErrorCode fileOpenPlain(const std::string& path, uint16_t openAction, uint16_t openMode,
                        FileHandle& h, uint16_t* actionTaken = nullptr);
// Reads up to count bytes; bytesRead below count means the end of the file (0 at the end).
// Fails with 6 for a bad handle, 5 when not open for reading.
ErrorCode fileRead(FileHandle h, void* buffer, uint32_t count, uint32_t& bytesRead);
// Writes count bytes; a short bytesWritten with result 0 means the disk filled up part way.
// Fails with 112 (disk full before anything was written), 109 (the reader of a pipe is gone;
// never a SIGPIPE), 6, 5.
ErrorCode fileWrite(FileHandle h, const void* data, uint32_t count, uint32_t& bytesWritten);
// Moves the position to offset from the start, the current position or the end (origin 0/1/2)
// and reports the new position. Fails with 1 (bad origin), 131 (before the start), 132 (pipe or
// device), 6.
ErrorCode fileSeek(FileHandle h, int64_t offset, int origin, uint64_t& newPosition);
// The file's current length. Fails with 6.
ErrorCode fileSize(FileHandle h, uint64_t& size);
// Cuts the file to size bytes (or lengthens it with zeros); the position stays. Fails with 6, 5.
ErrorCode fileSetSize(FileHandle h, uint64_t size);
// Closes the handle, releasing its sharing claim. Fails with 6 for a handle that is not open.
ErrorCode fileClose(FileHandle h);
// Deletes a file. Fails with 2/3 when missing, 5 for a directory or without permission.
ErrorCode fileDelete(const std::string& path);
// Renames a file or directory; never replaces: fails with 5 when the target exists (both stay as
// they were), 2/3 when the source is missing, 17 across file systems.
ErrorCode fileMove(const std::string& from, const std::string& to);

// Writes size bytes as the whole new contents of path without ever leaving a damaged file there:
// the bytes go to a new file beside it (same directory, so the same file system), are flushed to
// the disk, and only then is that file renamed over path. A path that is a symbolic link keeps
// its link: the file it points to is the one replaced. The new file keeps the old one's
// permissions. When backupPath is not empty, the old file is kept under that name (replacing any
// file there) before the new one takes its place; no old file means no backup. On any failure
// the old file is left as it was and the temporary file removed. Fails with what the create
// failed with (2, 3, 5), 112 (disk full, also part way), another write or flush error, or what
// the rename failed with; `created` (when given) tells whether the new file could be created.
ErrorCode fileSaveReplacing(const std::string& path, const void* data, size_t size,
                            const std::string& backupPath = {}, bool* created = nullptr);

// Tests: from now on fileWrite and fileSaveReplacing may put only `bytes` more bytes on the disk
// in all, then act as on a full disk (short writes, then 112). A negative value lifts the limit.
void setDiskSpaceForTests(int64_t bytes);

// --- directory searches ---

constexpr uint16_t kAttrReadOnly = 0x01;
constexpr uint16_t kAttrHidden = 0x02;  // names starting with "." (but "." and "..")
constexpr uint16_t kAttrSystem = 0x04;  // anything neither a regular file nor a directory
constexpr uint16_t kAttrDirectory = 0x10;
constexpr uint16_t kAttrArchive = 0x20;

// Local date and time of a file's last write.
struct FileDateTime {
    uint16_t year = 0;
    uint8_t month = 0;  // 1-12
    uint8_t day = 0;    // 1-31
    uint8_t hours = 0;
    uint8_t minutes = 0;
    uint8_t seconds = 0;
};

struct FindEntry {
    std::string name;   // the name alone, without its directory
    uint64_t size = 0;  // 0 for directories
    FileDateTime lastWrite;
    uint16_t attributes = 0;  // kAttrDirectory for directories, 0 for plain files
};

// A search in progress: the matching entries, taken when the search starts, sorted by name.
struct FindState {
    std::vector<FindEntry> entries;
    size_t next = 0;
    bool active = false;
};

// Starts a search for fileSpec (a directory, "/", and a wildcard; no directory means the current
// one; an empty wildcard means "*.*") returning plain files, plus directories when attributes has
// kAttrDirectory (and hidden or system entries when it has those bits). "." and ".." are listed
// as directories. Gives the first entry, or fails with 18 (nothing matches), 3 (no such
// directory), 5 (directory not readable); the state is then inactive.
ErrorCode findFirst(const std::string& fileSpec, uint16_t attributes, FindState& state,
                    FindEntry& entry);
// The next entry of the search; 18 when there are no more, 6 when no search is active.
ErrorCode findNext(FindState& state, FindEntry& entry);
// Ends the search and frees its entries.
void findClose(FindState& state);
// The wildcard rule of the searches: "*" any run of characters, "?" exactly one, letters compared
// without regard to case; a pattern ending in ".*" or "." also matches names without a dot whose
// name matches the part before it, so "*.*" matches every name.
bool matchesDosPattern(std::string_view pattern, std::string_view name);

}  // namespace korvante::platform
