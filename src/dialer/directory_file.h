// The dialing directory: the 62-byte entry record, the 200-entry file KORVANTE.DIR with its .BAK
// copy, the in-memory table (200 entries and the scratch slot 201 for manual dialing), loading on
// first use, saving, switching to another directory file, and the search of data files along the
// program's directory, the current directory and DPATH (the macro files use it too).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvante {

static_assert(std::endian::native == std::endian::little,
              "directory entries are read from and written to the file in place");

constexpr int kDirectoryEntries = 200;  // entries 1 to 200 are the directory
constexpr int ManualDialSlot = 201;     // the scratch entry of manual dialing, never saved
constexpr std::size_t kDirectoryHeaderLength = 27;   // header text and a 0 byte
constexpr std::size_t kDirectoryFileLength = 12489;  // what the program creates and reads
constexpr std::string_view kDirectoryHeader = "KorvANTE Dialing Directory";
constexpr std::string_view kDefaultDirectoryName = "KORVANTE.DIR";

constexpr uint8_t kMarkBlank = 0x20;
constexpr uint8_t kMarkQueued = 0x1A;  // shown as a right arrow

#pragma pack(push, 1)

// One directory entry, stored in the file exactly as held here. Texts are fixed width, blank
// padded, without terminator. Read `baud` by value: it may be unaligned.
struct DirectoryEntry {
    uint8_t mark;       // 0x20 not marked; anything else marked for queue dialing
    char name[30];      // blank padded on the right
    char number[15];    // right-justified; 'A'-'F' stand for access codes
    uint16_t baud;      // 300 ... 57600; read and set it through entryRate and setEntryRate
    char parityLetter;  // 'N', 'E', 'O'
    char dataBitsChar;  // '7', '8'
    char stopCode;      // '0' one, '1' one and a half, '2' two stop bits
    uint8_t inUse;      // 0 free slot, 1 holds an entry
    char script[8];     // blank padded; all blanks: no script
    uint8_t scriptEnd;  // 0
    uint8_t spare;      // beside `baud` 57600: the rate's multiple of 57600 (see entryRate)
};

// The in-memory directory: the header as read or created, then slots 1 to 201.
struct DirectoryBlock {
    char header[kDirectoryHeaderLength];
    DirectoryEntry slots[ManualDialSlot];
};

#pragma pack(pop)

static_assert(std::is_standard_layout_v<DirectoryEntry> &&
              std::is_trivially_copyable_v<DirectoryEntry>);
static_assert(sizeof(DirectoryEntry) == 62);
static_assert(offsetof(DirectoryEntry, mark) == 0);
static_assert(offsetof(DirectoryEntry, name) == 1);
static_assert(offsetof(DirectoryEntry, number) == 31);
static_assert(offsetof(DirectoryEntry, baud) == 46);
static_assert(offsetof(DirectoryEntry, parityLetter) == 48);
static_assert(offsetof(DirectoryEntry, dataBitsChar) == 49);
static_assert(offsetof(DirectoryEntry, stopCode) == 50);
static_assert(offsetof(DirectoryEntry, inUse) == 51);
static_assert(offsetof(DirectoryEntry, script) == 52);
static_assert(offsetof(DirectoryEntry, scriptEnd) == 60);
static_assert(offsetof(DirectoryEntry, spare) == 61);
static_assert(sizeof(DirectoryBlock) == kDirectoryFileLength);
static_assert(offsetof(DirectoryBlock, slots) == kDirectoryHeaderLength);

// The line speed of an entry. The entry's layout predates the fast lines, and a reader of it must
// still find a rate its driver takes, so `baud` holds the rate up to 57600, and a faster one as
// 57600 with the multiple in `spare`: 115200 is 57600 and 2, 921600 is 57600 and 16. `spare` counts
// only beside 57600 (an old version's editor leaves it as it was when it sets another rate), and
// 0 or 1 there mean 57600 itself.
uint32_t entryRate(const DirectoryEntry& e);
// Stores a line speed as entryRate reads it: up to 65535 in `baud` (with `spare` 0 when that is
// 57600, and left alone otherwise), a multiple of 57600 up to 255 times it as above. Any other
// rate is refused with false and the entry is unchanged.
bool setEntryRate(DirectoryEntry& e, uint32_t rate);

// A rate in at most 5 characters, for the directory's BAUD column: the digits up to 99999, then
// thousands with a "k" for the decimal point ("115k2", "921k6", "576k", "1152k"), and millions
// with an "M" from 10000000 ("14M6").
std::string shortRateText(uint32_t rate);

// The value of a free slot: blanks, 1200 baud, N, 8, one stop bit, not in use, no script.
extern const DirectoryEntry EmptyEntry;

// The table; its contents are what the last load, creation or edit left.
extern DirectoryBlock directoryBlock;

// Entry n (1 to 201) of the table. n outside 1..201 is a programming error (asserted; clamped
// to slot 201 in release builds so nothing outside the table is touched).
DirectoryEntry& directoryEntry(int n);

// The directory file's name: "KORVANTE.DIR" at start, the full path once searched. A Linux path
// may be longer than the 65 characters of the old field, so it is a string.
extern std::string directoryFileName;

// 0 not loaded yet, 1 loaded, -1 unusable for the rest of the run.
extern int directoryState;
// 1 when an entry of 1..200 was added, changed or deleted since the last save.
extern int directoryModified;

// Searches fileName in the program's directory, the current directory, then along DPATH; when
// none has it and the installed program has a sample of that name in its data directory, the
// sample is copied into the program's directory and read from there. Reads up to length bytes
// of the file found into buffer when it begins with header (its last character is not compared).
// fileName is in/out: it becomes the full path found, or the path in the program's directory
// where such a file would be created (never the current directory). 0 found and read; 1 cannot
// be opened (also: not found anywhere); 2 a read failed; 3 the header does not match; 4 the file
// found is no plain file (a FIFO, a device, a link to one) and was not read. Never waits on
// the file. bytesRead, when given, receives how many bytes reached the buffer.
int FindDataFile(std::string& fileName, void* buffer, std::size_t length, std::string_view header,
                 std::size_t* bytesRead = nullptr);

// Upper-cases fileName and, when it has no directory part, makes it a full path in the program's
// directory (platform::programDirectory). A name with a directory part is left as it is.
void MakeDataDirPath(std::string& fileName);

// Renames oldName to newName, deleting an existing newName first. The system's result code (0
// done; 2/3 source missing; 5 target could not be replaced).
int MoveReplacing(const std::string& oldName, const std::string& newName);

// Reads directoryFileName into the table. 0 loaded, 1 cannot be opened, 2 read error ("Error
// reading directory" shown), 3 not a directory file ("Not a directory file" shown), 4 no plain
// file (notPlainFileText shown for two seconds; the table is left as it was).
int LoadDirectory();
// Creates directoryFileName with 200 empty entries (and so its .BAK) and makes it the table.
// -1 when the file cannot be created ("Unable to open directory " shown).
int CreateEmptyDirectory();
// Writes the table to directoryFileName (marks as blanks), the previous file kept as .BAK;
// clears directoryModified. The new file is written beside the old one and renamed over it, so a
// failed save leaves the old file (and the old .BAK) as they were: -1 then, with " Unable to open
// directory " when the new file cannot be created, "Error writing directory" when it cannot be
// written whole.
int SaveDirectory();
// Loads the directory on first use (creating it when there is none). 1 ready, -1 unusable (it
// cannot be created, or the file found is no plain file); shows no message of its own for -1
// beyond LoadDirectory's.
int EnsureDirectoryLoaded();
// The [N]ew dir command: prompts for a file name and switches to it, or keeps the old directory.
// The directory screen's name and page are redrawn when it is open.
void NewDirectory();

// The backup name of a directory file name: cut at its last '.', if any, then ".BAK".
std::string backupName(const std::string& fileName);

// The table empty (all slots EmptyEntry), the name back to "KORVANTE.DIR", not loaded, not
// modified. For tests and start-up.
void resetDirectoryState();

}  // namespace korvante
