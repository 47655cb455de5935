#include "platform/keyboard/key_decoder.h"

#include <algorithm>
#include <optional>

#include "platform/keyboard/pc_key_codes.h"

namespace korvante::platform {

namespace {

constexpr uint8_t kEsc = 0x1B;
// Longer than any key report; a control sequence that grows beyond it is garbage and skipped.
constexpr size_t kMaxSequence = 64;
constexpr std::string_view kPasteEnd = "\x1b[201~";

// The keys the sequence tables name, and what else a sequence can mean.
enum class Key : uint8_t {
    kDrop,  // a sequence that gives no key
    kF1,
    kF2,
    kF3,
    kF4,
    kF5,
    kF6,
    kF7,
    kF8,
    kF9,
    kF10,
    kF11,
    kF12,
    kUp,  // the grey block, in the order of kGreyCodes
    kDown,
    kRight,
    kLeft,
    kHome,
    kEnd,
    kPgUp,
    kPgDn,
    kIns,
    kDel,
    kBackTab,
    kKp0,  // the keypad, in the order of kKeypadChars
    kKp1,
    kKp2,
    kKp3,
    kKp4,
    kKp5,
    kKp6,
    kKp7,
    kKp8,
    kKp9,
    kKpDot,
    kKpPlus,
    kKpMinus,
    kKpStar,
    kKpSlash,
    kKpEnter,
    kKpEqual,
    kFocusIn,
    kFocusOut,
    kPasteStart,
    kPasteEnd,
    kModifiedChar,  // an ASCII character with modifiers (CSI 27;m;c~ and CSI c;m u)
};

struct Token {
    Key key = Key::kDrop;
    uint8_t mods = 0;
    uint8_t ch = 0;  // for kModifiedChar
};

bool isKey(Key k) {
    return k != Key::kDrop && k != Key::kFocusIn && k != Key::kFocusOut && k != Key::kPasteStart &&
           k != Key::kPasteEnd;
}

// Scan codes of the grey keys: plain (character E0, also with Shift), with Ctrl (character E0),
// with Alt (character 00).
struct GreyCodes {
    uint8_t plain, ctrl, alt;
};
constexpr GreyCodes kGreyCodes[] = {
    {0x48, 0x8D, 0x98},  // Up
    {0x50, 0x91, 0xA0},  // Down
    {0x4D, 0x74, 0x9D},  // Right
    {0x4B, 0x73, 0x9B},  // Left
    {0x47, 0x77, 0x97},  // Home
    {0x4F, 0x75, 0x9F},  // End
    {0x49, 0x84, 0x99},  // PgUp
    {0x51, 0x76, 0xA1},  // PgDn
    {0x52, 0x92, 0xA2},  // Ins
    {0x53, 0x93, 0xA3},  // Del
};

constexpr char kKeypadChars[] = "0123456789.+-*/\r=";

// CSI n ~ (and rxvt's n ^, n $, n @): the key for n, with the modifiers the number implies
// (the VT220 F13-F20 numbers are Shift-F3 to Shift-F10 on the Linux console and rxvt).
struct NumberEntry {
    int number;
    Key key;
    uint8_t mods;
};
constexpr NumberEntry kTildeTable[] = {
    {1, Key::kHome, 0},         {2, Key::kIns, 0},          {3, Key::kDel, 0},
    {4, Key::kEnd, 0},          {5, Key::kPgUp, 0},         {6, Key::kPgDn, 0},
    {7, Key::kHome, 0},         {8, Key::kEnd, 0},          {11, Key::kF1, 0},
    {12, Key::kF2, 0},          {13, Key::kF3, 0},          {14, Key::kF4, 0},
    {15, Key::kF5, 0},          {17, Key::kF6, 0},          {18, Key::kF7, 0},
    {19, Key::kF8, 0},          {20, Key::kF9, 0},          {21, Key::kF10, 0},
    {23, Key::kF11, 0},         {24, Key::kF12, 0},         {25, Key::kF3, kModShift},
    {26, Key::kF4, kModShift},  {28, Key::kF5, kModShift},  {29, Key::kF6, kModShift},
    {31, Key::kF7, kModShift},  {32, Key::kF8, kModShift},  {33, Key::kF9, kModShift},
    {34, Key::kF10, kModShift}, {200, Key::kPasteStart, 0}, {201, Key::kPasteEnd, 0},
};

// CSI [1;m] X and SS3 [m] X: the key for the final byte X.
struct FinalEntry {
    char final;
    Key key;
    uint8_t mods;
};
constexpr FinalEntry kCsiFinalTable[] = {
    {'A', Key::kUp, 0},
    {'B', Key::kDown, 0},
    {'C', Key::kRight, 0},
    {'D', Key::kLeft, 0},
    {'H', Key::kHome, 0},
    {'F', Key::kEnd, 0},
    {'P', Key::kF1, 0},
    {'Q', Key::kF2, 0},
    {'R', Key::kF3, 0},
    {'S', Key::kF4, 0},
    {'Z', Key::kBackTab, 0},
    // rxvt's shifted arrows
    {'a', Key::kUp, kModShift},
    {'b', Key::kDown, kModShift},
    {'c', Key::kRight, kModShift},
    {'d', Key::kLeft, kModShift},
};
constexpr FinalEntry kSs3FinalTable[] = {
    {'A', Key::kUp, 0},
    {'B', Key::kDown, 0},
    {'C', Key::kRight, 0},
    {'D', Key::kLeft, 0},
    {'H', Key::kHome, 0},
    {'F', Key::kEnd, 0},
    {'P', Key::kF1, 0},
    {'Q', Key::kF2, 0},
    {'R', Key::kF3, 0},
    {'S', Key::kF4, 0},
    // rxvt's Ctrl arrows
    {'a', Key::kUp, kModCtrl},
    {'b', Key::kDown, kModCtrl},
    {'c', Key::kRight, kModCtrl},
    {'d', Key::kLeft, kModCtrl},
    // the keypad in application mode; "l" is the VT keypad comma, which is "+" on a PC keypad
    {'p', Key::kKp0, 0},
    {'q', Key::kKp1, 0},
    {'r', Key::kKp2, 0},
    {'s', Key::kKp3, 0},
    {'t', Key::kKp4, 0},
    {'u', Key::kKp5, 0},
    {'v', Key::kKp6, 0},
    {'w', Key::kKp7, 0},
    {'x', Key::kKp8, 0},
    {'y', Key::kKp9, 0},
    {'n', Key::kKpDot, 0},
    {'k', Key::kKpPlus, 0},
    {'l', Key::kKpPlus, 0},
    {'m', Key::kKpMinus, 0},
    {'j', Key::kKpStar, 0},
    {'o', Key::kKpSlash, 0},
    {'M', Key::kKpEnter, 0},
    {'X', Key::kKpEqual, 0},
};
// The Linux console's application keypad, looked up before the common table; its NumLock key
// sends ESC O P, which is no key of its own here.
constexpr FinalEntry kSs3LinuxTable[] = {
    {'P', Key::kDrop, 0},
    {'Q', Key::kKpSlash, 0},
    {'R', Key::kKpStar, 0},
    {'S', Key::kKpMinus, 0},
};

template <typename Table>
const FinalEntry* findFinal(const Table& table, uint8_t final) {
    for (const auto& e : table)
        if (static_cast<uint8_t>(e.final) == final) return &e;
    return nullptr;
}

// xterm's modifier parameter: 1 + (Shift 1, Alt 2, Ctrl 4, Meta 8); Meta counts as Alt.
uint8_t modsFromParam(int m) {
    if (m < 2) return 0;
    int bits = m - 1;
    uint8_t mods = 0;
    if (bits & 1) mods |= kModShift;
    if (bits & (2 | 8)) mods |= kModAlt;
    if (bits & 4) mods |= kModCtrl;
    return mods;
}

Token modifiedChar(int code, int modParam) {
    if (code < 0 || code > 0x7F) return Token{};
    return Token{Key::kModifiedChar, modsFromParam(modParam), static_cast<uint8_t>(code)};
}

// A parsed parameter list: up to four numbers, each capped so that no digit string overflows.
struct Params {
    int value[4] = {0, 0, 0, 0};
    size_t count = 0;  // 0 when there were no parameter bytes at all
    size_t field = 0;  // index of the field being read
    bool inSub = false;

    void digit(uint8_t b) {
        if (count == 0) count = 1;
        if (!inSub && field < 4) value[field] = std::min(value[field] * 10 + (b - '0'), 99999);
    }
    void separator() {
        if (count == 0) count = 1;
        ++field;
        ++count;
        inSub = false;
    }
    void subSeparator() {
        if (count == 0) count = 1;
        inSub = true;
    }
    int at(size_t i) const { return i < 4 ? value[i] : 0; }
};

Token interpretCsi(uint8_t final, const Params& p) {
    if (final == '~' || final == '^' || final == '$' || final == '@') {
        if (p.count == 0) return Token{};
        int n = p.at(0);
        if (final == '~' && n == 27 && p.count >= 3) return modifiedChar(p.at(2), p.at(1));
        for (const auto& e : kTildeTable) {
            if (e.number != n) continue;
            uint8_t mods = e.mods;
            if (final == '~' && p.count >= 2) mods |= modsFromParam(p.at(1));
            if (final == '^') mods |= kModCtrl;
            if (final == '$') mods |= kModShift;
            if (final == '@') mods |= kModCtrl | kModShift;
            return Token{e.key, mods, 0};
        }
        return Token{};
    }
    if (final == 'u') {
        if (p.count == 0) return Token{};
        return modifiedChar(p.at(0), p.count >= 2 ? p.at(1) : 1);
    }
    if ((final == 'I' || final == 'O') && p.count == 0)
        return Token{final == 'I' ? Key::kFocusIn : Key::kFocusOut, 0, 0};
    if (const FinalEntry* e = findFinal(kCsiFinalTable, final)) {
        // Only "1" may come before the modifier; anything else is another sequence with the same
        // final byte (a cursor position report ends in R, for one).
        if (p.count >= 1 && p.at(0) > 1) return Token{};
        uint8_t mods = e->mods;
        if (p.count >= 2) mods |= modsFromParam(p.at(1));
        return Token{e->key, mods, 0};
    }
    return Token{};
}

Token interpretSs3(uint8_t final, const Params& p, KeyDialect dialect) {
    const FinalEntry* e = nullptr;
    if (dialect == KeyDialect::kLinuxConsole && p.count == 0) e = findFinal(kSs3LinuxTable, final);
    if (e == nullptr) e = findFinal(kSs3FinalTable, final);
    if (e == nullptr) return Token{};
    uint8_t mods = e->mods;
    if (p.count >= 1) mods |= modsFromParam(p.at(p.count - 1));
    return Token{e->key, mods, 0};
}

// The result of reading one ESC [ or ESC O sequence.
struct Parsed {
    enum Status { kComplete, kNeedMore, kAborted, kTooLong } status = kNeedMore;
    size_t length = 0;  // complete: the whole sequence; aborted, too long: the bytes to drop
    Token token;
};

class Decoder {
  public:
    Decoder(std::string_view in, bool flush, KeyDecoderState& state, DecodeResult& out)
        : in_(in), flush_(flush), st_(state), out_(out) {}

    void run() {
        size_t i = 0;
        while (i < in_.size()) {
            std::optional<size_t> used;
            if (st_.inString)
                used = stepString(i);
            else if (st_.inLongCsi)
                used = stepLongCsi(i);
            else if (st_.inPaste)
                used = stepPaste(i);
            else
                used = stepKey(i);
            if (!used) break;  // an unfinished sequence, kept for the next call
            i += *used;
        }
        if (flush_) {
            st_.inString = false;
            st_.inLongCsi = false;
        }
        out_.consumed = i;
    }

  private:
    uint8_t at(size_t i) const { return static_cast<uint8_t>(in_[i]); }
    size_t size() const { return in_.size(); }

    void emit(const KeyEvent& key) { out_.keys.push_back(key); }
    void emitByte(uint8_t b) { emit(keyForChar(b == 0x7F ? 0x08 : b)); }  // DEL is Backspace
    void emitAlt(uint8_t c) { emit(keyForModifiedChar(c, kModAlt)); }

    void emitToken(const Token& t) {
        const uint16_t shift = static_cast<uint16_t>(((t.mods & kModShift) ? kShiftLeftShift : 0) |
                                                     ((t.mods & kModCtrl) ? kShiftCtrl : 0) |
                                                     ((t.mods & kModAlt) ? kShiftAlt : 0));
        if (t.key >= Key::kF1 && t.key <= Key::kF12) {
            KeyEvent k = keyForScan(
                functionKeyScan(static_cast<int>(t.key) - static_cast<int>(Key::kF1) + 1, t.mods));
            k.shiftState = shift;
            emit(k);
        } else if (t.key >= Key::kUp && t.key <= Key::kDel) {
            const GreyCodes& g = kGreyCodes[static_cast<int>(t.key) - static_cast<int>(Key::kUp)];
            KeyEvent k = (t.mods & kModAlt)    ? keyForScan(g.alt, kCharExtended)
                         : (t.mods & kModCtrl) ? keyForScan(g.ctrl, kCharGrey)
                                               : keyForScan(g.plain, kCharGrey);
            k.shiftState = shift;
            emit(k);
        } else if (t.key == Key::kBackTab) {
            emit(keyForModifiedChar('\t', static_cast<uint8_t>(t.mods | kModShift)));
        } else if (t.key >= Key::kKp0 && t.key <= Key::kKpEqual) {
            char c = kKeypadChars[static_cast<int>(t.key) - static_cast<int>(Key::kKp0)];
            KeyEvent k = keyForKeypad(c);
            if (k.status == 0) k = keyForChar(static_cast<uint8_t>(c));  // "=": the main key
            k.shiftState = kShiftNumLock;
            emit(k);
        } else if (t.key == Key::kModifiedChar) {
            emit(keyForModifiedChar(t.ch, t.mods));
        } else if (t.key == Key::kFocusIn || t.key == Key::kFocusOut) {
            out_.focus.push_back(t.key == Key::kFocusIn ? FocusEvent::kGained : FocusEvent::kLost);
        } else if (t.key == Key::kPasteStart) {
            st_.inPaste = true;
        }
        // kDrop and a stray paste end give nothing.
    }

    // ESC [ ... at pos.
    Parsed parseCsi(size_t pos) const {
        size_t j = pos + 2;
        if (j < size() && at(j) == '[') {  // the Linux console's F1-F5: ESC [ [ A..E
            if (j + 1 >= size()) return Parsed{};
            uint8_t c = at(j + 1);
            if (c >= 'A' && c <= 'E')
                return Parsed{
                    Parsed::kComplete, 4,
                    Token{static_cast<Key>(static_cast<int>(Key::kF1) + (c - 'A')), 0, 0}};
            if (c >= 0x40 && c <= 0x7E) return Parsed{Parsed::kComplete, 4, Token{}};
            return Parsed{Parsed::kAborted, 3, Token{}};
        }
        Params p;
        bool odd = false;  // private markers or intermediates: a reply, not a key
        if (j < size() && at(j) >= 0x3C && at(j) <= 0x3F) {
            odd = true;
            ++j;
        }
        bool intermediate = false;
        for (; j < size(); ++j) {
            if (j - pos >= kMaxSequence) return Parsed{Parsed::kTooLong, j - pos, Token{}};
            uint8_t b = at(j);
            if (b >= '0' && b <= '9') {
                if (intermediate) odd = true;
                p.digit(b);
            } else if (b == ';') {
                p.separator();
            } else if (b == ':') {
                p.subSeparator();
            } else if (b >= 0x3C && b <= 0x3F) {
                odd = true;
            } else if (b >= 0x20 && b <= 0x2F) {
                // rxvt ends shifted keys with "$" (ESC [ 2 3 $), which would otherwise be an
                // intermediate byte waiting for a final one.
                if (b == '$' && !intermediate && !odd && p.count == 1)
                    return Parsed{Parsed::kComplete, j + 1 - pos, interpretCsi(b, p)};
                intermediate = true;
                odd = true;
            } else if (b >= 0x40 && b <= 0x7E) {
                return Parsed{Parsed::kComplete, j + 1 - pos, odd ? Token{} : interpretCsi(b, p)};
            } else {
                return Parsed{Parsed::kAborted, j - pos, Token{}};
            }
        }
        return Parsed{};
    }

    // ESC O ... at pos.
    Parsed parseSs3(size_t pos) const {
        size_t j = pos + 2;
        Params p;
        for (; j < size() && ((at(j) >= '0' && at(j) <= '9') || at(j) == ';'); ++j) {
            if (j - pos >= kMaxSequence) return Parsed{Parsed::kTooLong, j - pos, Token{}};
            if (at(j) == ';')
                p.separator();
            else
                p.digit(at(j));
        }
        if (j >= size()) return Parsed{};
        uint8_t b = at(j);
        uint8_t lowest = p.count > 0 ? 0x40 : 0x20;
        if (b < lowest || b > 0x7E) return Parsed{Parsed::kAborted, j - pos, Token{}};
        return Parsed{Parsed::kComplete, j + 1 - pos, interpretSs3(b, p, st_.dialect)};
    }

    Parsed parseIntroduced(size_t pos) const {
        return at(pos + 1) == '[' ? parseCsi(pos) : parseSs3(pos);
    }

    std::optional<size_t> stepKey(size_t i) {
        uint8_t b = at(i);
        if (b == kEsc) return stepEscape(i);
        if (b < 0x80) {
            emitByte(b);
            return 1;
        }
        return stepHigh(i, false);
    }

    std::optional<size_t> stepEscape(size_t i) {
        const size_t rest = size() - i;
        if (rest == 1) {
            if (!flush_) return std::nullopt;
            emitByte(kEsc);
            return 1;
        }
        const uint8_t c = at(i + 1);
        if (c == '[' || c == 'O') {
            Parsed p = parseIntroduced(i);
            switch (p.status) {
                case Parsed::kNeedMore:
                    if (!flush_) return std::nullopt;
                    if (rest == 2) emitAlt(c);  // ESC [ or ESC O and silence: Alt-[ / Alt-O
                    return rest;                // anything longer is dropped whole
                case Parsed::kAborted:
                    if (p.length == 2) emitAlt(c);
                    return p.length;
                case Parsed::kTooLong:
                    st_.inLongCsi = true;
                    return p.length;
                case Parsed::kComplete:
                    emitToken(p.token);
                    return p.length;
            }
        }
        if (c == 'P' || c == ']') {
            if (rest == 2) {
                if (!flush_) return std::nullopt;
                emitAlt(c);
                return 2;
            }
            const uint8_t d = at(i + 2);
            const bool reply = c == 'P' ? (d >= 0x21 && d <= 0x3F) : (d >= 0x30 && d <= 0x3F);
            if (reply)
                st_.inString = true;
            else
                emitAlt(c);
            return 2;
        }
        if (c == kEsc) {
            if (rest == 2) {
                if (!flush_) return std::nullopt;
                emitByte(kEsc);
                return 1;
            }
            const uint8_t d = at(i + 2);
            if (d == '[' || d == 'O') {
                Parsed p = parseIntroduced(i + 1);
                if (p.status == Parsed::kNeedMore && !flush_) return std::nullopt;
                if (p.status == Parsed::kComplete && isKey(p.token.key)) {
                    Token t = p.token;
                    t.mods |= kModAlt;
                    emitToken(t);
                    return 1 + p.length;
                }
            }
            emitByte(kEsc);  // the first ESC is a key; the second starts again
            return 1;
        }
        if (c < 0x80) {
            // The Linux console sends ESC Tab for Shift-Tab.
            if (c == '\t' && st_.dialect == KeyDialect::kLinuxConsole)
                emit(keyForModifiedChar('\t', kModShift));
            else
                emitAlt(c);
            return 2;
        }
        emitByte(kEsc);
        return 1;
    }

    // A byte 80-FF: a UTF-8 character, or 8-bit meta when it does not start one.
    std::optional<size_t> stepHigh(size_t i, bool inPaste) {
        const uint8_t b = at(i);
        size_t len = 0;
        char32_t cp = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        bool valid = len > 0;
        for (size_t k = 1; valid && k < len; ++k) {
            if (i + k >= size()) {
                if (!flush_) return std::nullopt;
                valid = false;
                break;
            }
            const uint8_t c = at(i + k);
            if (c < lo || c > hi) valid = false;
            cp = (cp << 6) | (c & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        if (valid) {
            const uint8_t ch = cp437FromUnicode(cp);
            if (ch >= 0x80) emit(keyForChar(ch));
            return len;
        }
        // Pasted text carries no meta keys; a stray byte there is dropped.
        if (!inPaste) emitAlt(b & 0x7F);
        return 1;
    }

    std::optional<size_t> stepPaste(size_t i) {
        const uint8_t b = at(i);
        if (b == kEsc) {
            const std::string_view rest = in_.substr(i);
            if (rest.substr(0, kPasteEnd.size()) == kPasteEnd) {
                st_.inPaste = false;
                return kPasteEnd.size();
            }
            if (rest.size() < kPasteEnd.size() && kPasteEnd.substr(0, rest.size()) == rest &&
                !flush_)
                return std::nullopt;
            emitByte(kEsc);
            return 1;
        }
        if (b < 0x80) {
            emitByte(b);
            return 1;
        }
        return stepHigh(i, true);
    }

    // Inside an OSC or DCS reply: everything up to BEL or ST (ESC \) is dropped; CAN, SUB or
    // another ESC cancel it.
    std::optional<size_t> stepString(size_t i) {
        for (size_t j = i; j < size(); ++j) {
            const uint8_t b = at(j);
            if (b == 0x07 || b == 0x18 || b == 0x1A) {
                st_.inString = false;
                return j + 1 - i;
            }
            if (b == kEsc) {
                if (j + 1 < size()) {
                    st_.inString = false;
                    return at(j + 1) == '\\' ? j + 2 - i : j - i;
                }
                if (flush_) {
                    st_.inString = false;
                    return j + 1 - i;
                }
                if (j > i) return j - i;
                return std::nullopt;
            }
        }
        return size() - i;
    }

    // Inside an overlong control sequence: parameter and intermediate bytes are dropped up to
    // and including the final byte; any other byte ends it and is read again.
    std::optional<size_t> stepLongCsi(size_t i) {
        for (size_t j = i; j < size(); ++j) {
            const uint8_t b = at(j);
            if (b >= 0x20 && b <= 0x3F) continue;
            st_.inLongCsi = false;
            return (b >= 0x40 && b <= 0x7E) ? j + 1 - i : j - i;
        }
        return size() - i;
    }

    std::string_view in_;
    bool flush_;
    KeyDecoderState& st_;
    DecodeResult& out_;
};

}  // namespace

DecodeResult decodeKeys(std::string_view bytes, bool flush, KeyDecoderState& state) {
    DecodeResult out;
    Decoder(bytes, flush, state, out).run();
    return out;
}

DecodeResult decodeKeys(std::string_view bytes, bool flush) {
    KeyDecoderState state;
    return decodeKeys(bytes, flush, state);
}

KeyDialect keyDialectForTerm(std::string_view term) {
    return term.substr(0, 5) == "linux" ? KeyDialect::kLinuxConsole : KeyDialect::kXterm;
}

}  // namespace korvante::platform
