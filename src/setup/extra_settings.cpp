/*
 * Holds six on/off settings in memory and carries them to and from a text file. Loading splits the
 * file at newlines and hands each line to applyLine, which stores recognised values straight into
 * the flags; saving builds the whole file from the getters. The flags are atomics, so one thread
 * may read a setting while another sets it, but loading or saving them all is not one atomic step.
 */
#include "setup/extra_settings.h"

#include <atomic>
#include <string_view>

#include "platform/system/files.h"

namespace korvante {

using namespace platform;

namespace {

constexpr const char* kFileName = "/KORVANTE.OPT";
constexpr uint32_t kMaxFile = 64 * 1024;  // far more than the settings take; the rest is ignored

// These starting values are repeated in resetExtraSettings; a changed default has to be changed in
// both.
std::atomic<bool> g_zmodemAuto{true};
std::atomic<bool> g_bUploadsUnasked{false};
std::atomic<bool> g_incomingAuto{false};
std::atomic<bool> g_zmodemAutoUpload{true};
std::atomic<bool> g_captureTimestamps{false};
std::atomic<bool> g_pageKeysToHost{false};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Dropping the carriage return lets a file with CR LF line ends work: "on\r" would otherwise
    // match no switch word.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// "on"/"off" (also "yes"/"no", "1"/"0"); anything else is not a switch.
int switchValue(std::string_view v) {
    // The match is exact, so "ON" gives -1 and the caller keeps the value it had.
    if (v == "on" || v == "yes" || v == "1") return 1;
    if (v == "off" || v == "no" || v == "0") return 0;
    return -1;
}

void applyLine(std::string_view line) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#') return;
    // The first "=" splits the line: "capture-timestamps = on" works, while
    // "capture-timestamps=on=1" has the value "on=1" and changes nothing.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view name = trimmed(line.substr(0, eq));
    const std::string_view value = trimmed(line.substr(eq + 1));
    if (name == "zmodem-auto-download") {
        const int v = switchValue(value);
        if (v >= 0) g_zmodemAuto.store(v == 1);
    } else if (name == "b-uploads-without-asking") {
        const int v = switchValue(value);
        if (v >= 0) g_bUploadsUnasked.store(v == 1);
    }
    if (name == "incoming-auto-downloads") {
        const int v = switchValue(value);
        if (v >= 0) g_incomingAuto.store(v == 1);
    }
    if (name == "zmodem-auto-upload") {
        const int v = switchValue(value);
        if (v >= 0) g_zmodemAutoUpload.store(v == 1);
    }
    if (name == "capture-timestamps") {
        const int v = switchValue(value);
        if (v >= 0) g_captureTimestamps.store(v == 1);
    }
    if (name == "page-keys-to-host") {
        const int v = switchValue(value);
        if (v >= 0) g_pageKeysToHost.store(v == 1);
    }
}

}  // namespace

bool zmodemAutoDownload() {
    return g_zmodemAuto.load();
}

void setZmodemAutoDownload(bool on) {
    g_zmodemAuto.store(on);
}

bool bUploadsWithoutAsking() {
    return g_bUploadsUnasked.load();
}

void setBUploadsWithoutAsking(bool on) {
    g_bUploadsUnasked.store(on);
}

bool incomingAutoDownloads() {
    return g_incomingAuto.load();
}

void setIncomingAutoDownloads(bool on) {
    g_incomingAuto.store(on);
}

bool zmodemAutoUpload() {
    return g_zmodemAutoUpload.load();
}

void setZmodemAutoUpload(bool on) {
    g_zmodemAutoUpload.store(on);
}

bool captureTimestamps() {
    return g_captureTimestamps.load();
}

void setCaptureTimestamps(bool on) {
    g_captureTimestamps.store(on);
}

bool pageKeysToHost() {
    return g_pageKeysToHost.load();
}

void setPageKeysToHost(bool on) {
    g_pageKeysToHost.store(on);
}

// Settings the file does not name keep their present value, which is the default only at start or
// after resetExtraSettings. When a name comes twice, the last valid line wins.
bool loadExtraSettings(const std::string& directory) {
    FileHandle h = kNoFileHandle;
    if (const ErrorCode rc = fileOpen(directory + kFileName, kOpenExisting,
                                      kAccessRead | kShareDenyNone | kOpenPlainFileOnly, h))
        return rc != kErrorNotPlainFile;
    std::string text(kMaxFile, '\0');
    uint32_t got = 0;
    // A failed read is treated as an empty file: the settings stay and the result is still true.
    if (fileRead(h, text.data(), kMaxFile, got) != kNoError) got = 0;
    fileClose(h);
    text.resize(got);
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        applyLine(rest.substr(0, end));
        // A last line without a newline ends here; going on would wrap npos + 1 to 0, remove
        // nothing and loop forever.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return true;
}

// The file is rewritten from the flags alone, so comments and unknown names in the old one are not
// carried over.
int saveExtraSettings(const std::string& directory) {
    const std::string text =
        std::string("# KORVANTE settings beside KORVANTE.INI\n") +
        "zmodem-auto-download=" + (zmodemAutoDownload() ? "on" : "off") + "\n" +
        "b-uploads-without-asking=" + (bUploadsWithoutAsking() ? "on" : "off") + "\n" +
        "incoming-auto-downloads=" + (incomingAutoDownloads() ? "on" : "off") + "\n" +
        "zmodem-auto-upload=" + (zmodemAutoUpload() ? "on" : "off") + "\n" +
        "capture-timestamps=" + (captureTimestamps() ? "on" : "off") + "\n" +
        "page-keys-to-host=" + (pageKeysToHost() ? "on" : "off") + "\n";
    // Beside the old file and renamed over it: a failed save leaves the old one whole.
    return fileSaveReplacing(directory + kFileName, text.data(), text.size());
}

void resetExtraSettings() {
    g_zmodemAuto.store(true);
    g_bUploadsUnasked.store(false);
    g_incomingAuto.store(false);
    g_zmodemAutoUpload.store(true);
    g_captureTimestamps.store(false);
    g_pageKeysToHost.store(false);
}

}  // namespace korvante
