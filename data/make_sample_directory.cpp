// Writes the sample dialing directory that an installed program gives a new user: a few entries
// that show what a number may be (a telnet host, a port, a second copy of the program answering),
// in the file format the program reads. Usage: make_sample_directory OUTPUT
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "dialer/directory_file.h"

using korvante::DirectoryBlock;
using korvante::DirectoryEntry;

namespace {

struct Sample {
    std::string_view name;
    std::string_view number;
    uint16_t baud;
};

// Numbers are what the built-in modem dials: host, host:port (telnet) or raw:host:port.
constexpr Sample kSamples[] = {
    {"Second KORVANTE (--listen)", "127.0.0.1:2323", 19200},
    {"Telnet server on this machine", "localhost", 19200},
    {"Example BBS (edit me)", "bbs.example.org", 2400},
};

DirectoryEntry entry(const Sample* s) {
    DirectoryEntry e{};
    e.mark = korvante::kMarkBlank;
    std::memset(e.name, ' ', sizeof e.name);
    std::memset(e.number, ' ', sizeof e.number);
    std::memset(e.script, ' ', sizeof e.script);
    e.baud = 1200;
    e.parityLetter = 'N';
    e.dataBitsChar = '8';
    e.stopCode = '0';
    if (s == nullptr) return e;
    std::memcpy(e.name, s->name.data(), s->name.size());
    // Numbers are right-justified in their field.
    std::memcpy(e.number + sizeof e.number - s->number.size(), s->number.data(), s->number.size());
    e.baud = s->baud;
    e.inUse = 1;
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    static_assert(sizeof kSamples / sizeof kSamples[0] <= korvante::kDirectoryEntries);
    for (const Sample& s : kSamples) {
        if (s.name.size() > sizeof DirectoryEntry::name ||
            s.number.size() > sizeof DirectoryEntry::number) {
            std::fprintf(stderr, "sample entry %.*s does not fit\n",
                         static_cast<int>(s.name.size()), s.name.data());
            return 1;
        }
    }
    static DirectoryBlock block{};
    std::memcpy(block.header, korvante::kDirectoryHeader.data(), korvante::kDirectoryHeader.size());
    const std::size_t count = sizeof kSamples / sizeof kSamples[0];
    for (int n = 0; n < korvante::kDirectoryEntries; ++n)
        block.slots[n] = entry(static_cast<std::size_t>(n) < count ? &kSamples[n] : nullptr);
    // The tail past entry 200 is zero, as in a file the program writes.
    std::memset(&block.slots[korvante::kDirectoryEntries], 0, sizeof(DirectoryEntry));
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(&block, sizeof block, 1, out) == 1;
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
