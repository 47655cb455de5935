// Received files: the one way a download names, creates, resumes and shows a file whose name
// came from the far end. Every download protocol goes through it, so a host can only ever add
// new regular files to the download directory:
//
// - the name is reduced to a safe base name (safeReceivedName);
// - a file is created, never opened over one that is there, never through a symbolic link and
//   never onto a FIFO or device (createReceivedFile); a name that is taken, or that is one of
//   the program's own data files, gets the protocol's rename rule or is refused;
// - a resume continues only a file this program itself left unfinished, unchanged since
//   (resumeReceivedFile, with keepPartialDownload and forgetPartialDownload);
// - a host's name reaches the screen as plain text only (shownName).
//
// Names are relative to the current directory: downloads run between
// enterDownloadDirectoryForReceiving and RestoreDirectory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/system/error_codes.h"
#include "platform/system/files.h"

namespace korvante {

// The longest name stored, in bytes (cut on a character boundary).
inline constexpr std::size_t kReceivedNameMax = 128;

// The name a file from the far end is stored under: the part after the last "/", "\" or ":";
// every byte below 0x20, 0x7F, each byte that is not part of valid UTF-8, and the C1 and
// bidirectional-override characters replaced by "_"; a leading "." replaced by "_" (no dot-file
// is ever written); at most kReceivedNameMax bytes. Empty (refused) when nothing is left or the
// base name is "." or "..".
std::string safeReceivedName(std::string_view hostName);

// True for the names of the program's own data files, in any case: KORVANTE.INI, .OPT, .DIR,
// .BAK, .LOG, .MAC, .SMC and the record of unfinished downloads (kPartialRecordName). A received
// file never takes one of these names.
bool isProgramDataFileName(std::string_view name);

// The record of unfinished downloads, kept in the program's data directory.
inline constexpr const char* kPartialRecordName = "KORVANTE.PAR";

// What to do when the name a host gives is taken (or is a data file's name).
enum class RenameRule {
    Dollar,  // "$" for the first letter; refused when that name is taken too
    Refuse,  // no other name: the file is refused
};

enum class ReceiveResult {
    Created,  // a new file under the safe name
    Renamed,  // a new file under the rename rule's name ("Renaming File" is the protocol's to show)
    Resumed,  // (resumeReceivedFile only) an unfinished download of ours, opened at its end
    Taken,    // the name (and the renamed one) is taken, or a data file's: nothing was opened
    BadName,  // nothing usable was left of the host's name
    Failed,   // the file could not be created (no permission, disk, missing directory)
};

struct ReceivedFile {
    platform::FileHandle handle = platform::kNoFileHandle;
    std::string name;         // the name used, in the current directory
    uint64_t resumeFrom = 0;  // the length already there when Resumed, otherwise 0
};

// Creates a new file for hostName in the current directory: O_CREAT|O_EXCL (never over anything
// that is there, a dangling symbolic link included), O_NOFOLLOW, close-on-exec, no controlling
// tty, opened for reading and writing with every other open through the platform's files
// denied. A taken name or a data file's name gets the rule. On Created or Renamed, `out`
// holds the open handle and the name used; otherwise no handle is open and out.name says what
// was tried (empty for BadName).
ReceiveResult createReceivedFile(std::string_view hostName, RenameRule rule, ReceivedFile& out);

// A resume request for hostName (ZMODEM's ZCRESUME and the like): the existing file is opened
// at its end only when this program recorded it as an unfinished download of that name in this
// directory (keepPartialDownload), it is still the same regular file (no symbolic link) with
// the recorded size and modification time, and it is not longer than hostLength (negative: no
// length known). Otherwise it is createReceivedFile with the rule: a new file, the old one
// untouched.
ReceiveResult resumeReceivedFile(std::string_view hostName, int64_t hostLength, RenameRule rule,
                                 ReceivedFile& out);

// A download that did not finish: remembers the open file (its full path, size, modification
// time and identity) as one that a later resume may continue. Call it with the handle still
// open, after the last write. Failures to write the record only mean no resume later.
void keepPartialDownload(const ReceivedFile& file);
// A download that finished (or a file given up on): no resume of it from now on.
void forgetPartialDownload(const ReceivedFile& file);

// A name from the far end as plain printable text: every byte outside 0x20-0x7E becomes "?", so
// the text can go anywhere, consoleWriteTTY included, without acting as a control or sequence.
std::string shownName(std::string_view name);

// Makes the download directory current, as EnterDownloadDirectory. True when downloads can go
// there: the setup names no directory (the current one is used) or the one it names was
// entered. False when the named directory is missing or cannot be entered: then
// "Download directory missing: NAME" has been written on the terminal and the download must be
// refused, not sent elsewhere. RestoreDirectory is due either way.
bool enterDownloadDirectoryForReceiving();
inline constexpr const char* kDownloadDirectoryMissingText = "Download directory missing: ";

}  // namespace korvante
