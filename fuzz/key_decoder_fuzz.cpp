// Random terminal bytes through the key decoder, in both dialects: once whole, and once fed in
// pieces the way the keyboard reader feeds it (the unfinished rest kept and the next piece
// appended). Besides what the sanitizers catch, it stops when a call consumes more than it was
// given, leaves a complete input unconsumed after a flush, or when the pieces give other keys
// than the whole.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyboard/key_decoder.h"

using namespace korvante::platform;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool sameKeys(const std::vector<KeyEvent>& a, const std::vector<KeyEvent>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].charCode != b[i].charCode || a[i].scanCode != b[i].scanCode ||
            a[i].shiftState != b[i].shiftState || a[i].status != b[i].status)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 16;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    for (const KeyDialect dialect : {KeyDialect::kXterm, KeyDialect::kLinuxConsole}) {
        KeyDecoderState whole;
        whole.dialect = dialect;
        const DecodeResult all = decodeKeys(bytes, true, whole);
        check(all.consumed == bytes.size());

        KeyDecoderState pieces;
        pieces.dialect = dialect;
        std::vector<KeyEvent> keys;
        std::string pending;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            pending += bytes.substr(at, piece);
            const DecodeResult r = decodeKeys(pending, false, pieces);
            check(r.consumed <= pending.size());
            keys.insert(keys.end(), r.keys.begin(), r.keys.end());
            pending.erase(0, r.consumed);
        }
        const DecodeResult last = decodeKeys(pending, true, pieces);
        check(last.consumed == pending.size());
        keys.insert(keys.end(), last.keys.begin(), last.keys.end());
        check(sameKeys(keys, all.keys));
    }
    return 0;
}
