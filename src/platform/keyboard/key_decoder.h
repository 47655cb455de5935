// Turns the byte sequences a terminal sends for its keys (xterm, VTE, tmux, screen, rxvt, the
// Linux console) into the keys of a PC keyboard. The host terminal is run in keypad application
// mode and normal cursor mode; both cursor modes are understood.
//
// The decoder does no I/O and keeps no globals: what it must remember between calls (a paste in
// progress, a terminal reply being skipped) lives in a KeyDecoderState that the caller owns.
//
// Choices the decoder makes where terminals are ambiguous:
// - ESC followed by a character is that character with Alt (ESC a = Alt-A); ESC followed by a
//   complete key sequence is that key with Alt (ESC ESC [A = Alt-Up). A lone ESC, and ESC with
//   only "[", "O", "P" or "]" after it, is decided only on flush: ESC, or Alt-[, Alt-O, Alt-P,
//   Alt-]. ESC ESC not followed by a key sequence is two ESC keys.
// - Input is read as UTF-8. A complete UTF-8 character becomes its code page 437 character (scan
//   code 00), or is dropped when code page 437 has none. A byte 80-FF that does not start a
//   complete UTF-8 character is 8-bit meta: Alt and the byte's low seven bits (E1 = Alt-A).
// - Keypad keys reached in application mode report NumLock on; every other key reports it off.
// - Modifier bits appear in the shift state only when the terminal reported them or the byte is
//   a control character (Ctrl); an upper-case letter does not report Shift.
// - ESC P and ESC ] start a terminal reply (DCS, OSC) only when a parameter byte follows; the
//   reply is skipped up to its terminator, or up to the next flush if none comes.
// - Sequences the tables do not know, complete or cut short by a byte that cannot belong to
//   them, are dropped whole; nothing of them becomes a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/keyboard/key_event.h"

namespace korvante::platform {

// Which family of terminals the bytes come from, where they differ: the Linux console sends
// ESC O Q, R, S for keypad "/", "*", "-" in application mode, others send F2, F3, F4.
enum class KeyDialect : uint8_t { kXterm, kLinuxConsole };

enum class FocusEvent : uint8_t { kLost, kGained };

// What the decoder carries from one call to the next.
struct KeyDecoderState {
    KeyDialect dialect = KeyDialect::kXterm;
    bool inPaste = false;    // between ESC [200~ and ESC [201~: bytes are text, not keys
    bool inString = false;   // skipping an OSC or DCS terminal reply
    bool inLongCsi = false;  // skipping a control sequence too long to be a key
};

struct DecodeResult {
    std::vector<KeyEvent> keys;     // status final, time 0
    std::vector<FocusEvent> focus;  // focus reports (ESC [I, ESC [O), in order
    size_t consumed = 0;            // bytes used; the rest is an unfinished sequence
};

// Decodes as many keys as `bytes` holds. An unfinished sequence at the end is left unconsumed
// (the caller keeps it and appends what follows) unless `flush` is set, which the caller does
// after a short silence: then a lone ESC is the ESC key, the two-byte forms above are Alt keys,
// any other unfinished sequence is dropped, and a reply being skipped ends. Never fails.
DecodeResult decodeKeys(std::string_view bytes, bool flush, KeyDecoderState& state);

// The same with a fresh state in the xterm dialect, for a string that stands alone.
DecodeResult decodeKeys(std::string_view bytes, bool flush);

// The dialect for a value of TERM: the Linux console for "linux" and its variants
// ("linux-16color"), the xterm family for everything else, including an empty or missing TERM.
KeyDialect keyDialectForTerm(std::string_view term);

}  // namespace korvante::platform
