/*
 * Checks how decodeKeys turns the bytes a terminal sends into PC key events with a character, a
 * scan code and shift bits, and into focus events. Most cases pass through decodeInPieces, which
 * carries one decoder state and the unconsumed bytes from call to call and ends with a flush. The
 * whole input gives the reference result, and the same input cut into pieces must reproduce it.
 * Tests of waiting, flushing and the state's mode flags call decodeKeys directly, since the
 * helpers hide the consumed count and the state. Key lists are compared as text, so that a failure
 * shows both lists in hex.
 */
#include "platform/keyboard/key_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/keyboard/pc_key_codes.h"
#include "support/concat.h"

namespace korvante::platform {
namespace {

// A macro rather than a constant, so that it joins with neighbouring literals at compile time.
// Being a literal of its own, it also ends the hex escape: "\x1b" followed by "a" stays two bytes,
// whereas "\x1ba" would be read as one longer escape.
#define ESC "\x1b"

// What a test says about a key: character, scan code and whether NumLock is reported.
struct Want {
    // The tables expect 0x00 or 0xE0 here for keys that type no character, so a bare arrow is
    // E0/48 and F1 is 00/3B.
    uint8_t ch;
    uint8_t scan;
    // Rows that leave this out still assert something: show() prints the flag, so a key that
    // wrongly reports NumLock fails the comparison.
    bool numLock = false;
    bool operator==(const Want&) const = default;
};

// Keypad 5 followed by a typed "a" gives "[N:35/4C 61/1E]", and an empty list gives "[]", so a
// missing key and no keys at all can be told apart in a failure.
std::string show(const std::vector<Want>& keys) {
    std::string s;
    for (const Want& k : keys) {
        // The longest text is "N:FF/FF", seven characters and the terminator, so nothing is cut
        // off.
        char buf[24];
        std::snprintf(buf, sizeof buf, "%s%02X/%02X", k.numLock ? "N:" : "", k.ch, k.scan);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return test::concat("[", s, "]");
}

// Keeps only the NumLock bit of the shift state and drops the status. A wrong Ctrl, Alt or Shift
// bit therefore passes unseen through any comparison made with this;
// ModifierBitsFollowTheTerminalsReport covers those.
std::vector<Want> wants(const std::vector<KeyEvent>& keys) {
    std::vector<Want> out;
    for (const KeyEvent& k : keys)
        out.push_back({k.charCode, k.scanCode, (k.shiftState & kShiftNumLock) != 0});
    return out;
}

// Labels the input in failure messages: ESC "[A" becomes "ESC [ A ". A space is written as "20"
// because spaces separate the bytes here.
std::string printable(std::string_view bytes) {
    std::string s;
    // Unsigned, so that a byte such as C3 is not negative: it then fails the range test as it
    // should and prints as "C3" rather than sign-extended.
    for (unsigned char c : bytes) {
        if (c == 0x1B) {
            s += "ESC ";
        } else if (c >= 0x21 && c < 0x7F) {
            s += static_cast<char>(c);
            s += ' ';
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%02X ", c);
            s += buf;
        }
    }
    return s;
}

// Feeds `bytes` as the reader does: pieces appended to what is pending, the rest kept, and a
// flush at the end. `cuts` are the positions where one piece ends and the next begins.
DecodeResult decodeInPieces(std::string_view bytes, const std::vector<size_t>& cuts,
                            KeyDialect dialect = KeyDialect::kXterm) {
    // One state for the whole run, because a paste, a reply or an overlong sequence may begin in
    // one piece and end in a later one.
    KeyDecoderState state;
    state.dialect = dialect;
    DecodeResult all;
    std::string pending;
    size_t from = 0;
    // Bytes that were not consumed stay at the front of pending and are decoded again together
    // with the next piece. Keys and focus events are gathered in separate lists, so their order
    // relative to each other is not recorded.
    auto feed = [&](std::string_view piece, bool flush) {
        pending.append(piece);
        DecodeResult r = decodeKeys(pending, flush, state);
        pending.erase(0, r.consumed);
        all.keys.insert(all.keys.end(), r.keys.begin(), r.keys.end());
        all.focus.insert(all.focus.end(), r.focus.begin(), r.focus.end());
    };
    // The cuts must ascend and lie within the bytes, since each piece runs from the previous cut
    // to this one. Cuts {1, 3} on five bytes feed 1, 2 and 2 bytes.
    for (size_t cut : cuts) {
        feed(bytes.substr(from, cut - from), false);
        from = cut;
    }
    // Only the last piece is flushed; an earlier flush would settle a half-received sequence. With
    // no cuts this is the only call and takes the whole input.
    feed(bytes.substr(from), true);
    EXPECT_TRUE(pending.empty()) << "a flush leaves nothing pending";
    return all;
}

std::vector<Want> decodeWhole(std::string_view bytes, KeyDialect dialect = KeyDialect::kXterm) {
    return wants(decodeInPieces(bytes, {}, dialect).keys);
}

// Every split into two pieces, and byte by byte, gives the keys of the whole.
void expectSameInPieces(std::string_view bytes, KeyDialect dialect = KeyDialect::kXterm) {
    // The uncut result is only a reference, so this helper proves consistency and not correctness.
    // Pair it with a check of the whole input against expected keys, as the tests here do.
    DecodeResult whole = decodeInPieces(bytes, {}, dialect);
    // Starts at 1 and stops before the size, so neither piece is empty. A one-byte input has no
    // cut, and the checks below then compare two identical runs.
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        DecodeResult split = decodeInPieces(bytes, {cut}, dialect);
        // A fatal assertion leaves only this helper, so a caller's loop goes on to its next case
        // while the remaining cuts of this one are skipped.
        ASSERT_EQ(show(wants(split.keys)), show(wants(whole.keys)))
            << "cut at " << cut << " of " << printable(bytes);
        ASSERT_EQ(split.focus, whole.focus) << "cut at " << cut << " of " << printable(bytes);
    }
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < bytes.size(); ++cut) everyByte.push_back(cut);
    DecodeResult bytewise = decodeInPieces(bytes, everyByte, dialect);
    ASSERT_EQ(show(wants(bytewise.keys)), show(wants(whole.keys))) << printable(bytes);
    ASSERT_EQ(bytewise.focus, whole.focus) << printable(bytes);
}

struct KeyCase {
    const char* what;
    // A std::string, so that the Ctrl-@ row can hold a NUL byte. That row builds it with a count,
    // because construction from a plain literal would stop at the NUL.
    std::string bytes;
    std::vector<Want> keys;
    KeyDialect dialect = KeyDialect::kXterm;
};

constexpr bool N = true;  // NumLock reported
// Some bytes mean different keys by dialect, so the rows that depend on it must name it: ESC O S
// is F4 for xterm but keypad minus on the Linux console.
const KeyDialect kLinux = KeyDialect::kLinuxConsole;

// Every key the program names, in the forms the terminals send (xterm and VTE share theirs;
// tmux and screen send the xterm forms except Home and End; rxvt and the Linux console have
// their own), with the keypad in application mode.
const std::vector<KeyCase> kTerminalForms = {
    // typed characters
    {"a", "a", {{0x61, 0x1E}}},
    {"A", "A", {{0x41, 0x1E}}},
    {"z m q", "zmq", {{0x7A, 0x2C}, {0x6D, 0x32}, {0x71, 0x10}}},
    {"digits", "1 0", {{0x31, 0x02}, {0x20, 0x39}, {0x30, 0x0B}}},
    {"shifted digits", "!@)", {{0x21, 0x02}, {0x40, 0x03}, {0x29, 0x0B}}},
    {"punctuation",
     "-=[];'`\\,./",
     {{0x2D, 0x0C},
      {0x3D, 0x0D},
      {0x5B, 0x1A},
      {0x5D, 0x1B},
      {0x3B, 0x27},
      {0x27, 0x28},
      {0x60, 0x29},
      {0x5C, 0x2B},
      {0x2C, 0x33},
      {0x2E, 0x34},
      {0x2F, 0x35}}},
    {"shifted punctuation",
     "_+{}:\"~|<>?",
     {{0x5F, 0x0C},
      {0x2B, 0x0D},
      {0x7B, 0x1A},
      {0x7D, 0x1B},
      {0x3A, 0x27},
      {0x22, 0x28},
      {0x7E, 0x29},
      {0x7C, 0x2B},
      {0x3C, 0x33},
      {0x3E, 0x34},
      {0x3F, 0x35}}},
    {"Enter", "\r", {{0x0D, 0x1C}}},
    {"Backspace DEL", "\x7f", {{0x08, 0x0E}}},
    {"Backspace BS", "\x08", {{0x08, 0x0E}}},
    {"Tab", "\t", {{0x09, 0x0F}}},
    {"ESC then flush", ESC, {{0x1B, 0x01}}},
    {"Ctrl-A Ctrl-Z", "\x01\x1a", {{0x01, 0x1E}, {0x1A, 0x2C}}},
    {"Ctrl-C Ctrl-X", "\x03\x18", {{0x03, 0x2E}, {0x18, 0x2D}}},
    {"Ctrl-@", std::string(1, '\0'), {{0x00, 0x03}}},

    // function keys
    {"xterm F1-F4",
     ESC "OP" ESC "OQ" ESC "OR" ESC "OS",
     {{0, 0x3B}, {0, 0x3C}, {0, 0x3D}, {0, 0x3E}}},
    {"xterm F5-F10",
     ESC "[15~" ESC "[17~" ESC "[18~" ESC "[19~" ESC "[20~" ESC "[21~",
     {{0, 0x3F}, {0, 0x40}, {0, 0x41}, {0, 0x42}, {0, 0x43}, {0, 0x44}}},
    {"xterm F11 F12", ESC "[23~" ESC "[24~", {{0, 0x85}, {0, 0x86}}},
    {"xterm Shift-F1-F4",
     ESC "[1;2P" ESC "[1;2Q" ESC "[1;2R" ESC "[1;2S",
     {{0, 0x54}, {0, 0x55}, {0, 0x56}, {0, 0x57}}},
    {"old xterm Shift-F1 F2", ESC "O2P" ESC "O1;2Q", {{0, 0x54}, {0, 0x55}}},
    {"xterm Alt-F1-F4",
     ESC "[1;3P" ESC "[1;3Q" ESC "[1;3R" ESC "[1;3S",
     {{0, 0x68}, {0, 0x69}, {0, 0x6A}, {0, 0x6B}}},
    {"xterm Alt-F5-F10",
     ESC "[15;3~" ESC "[17;3~" ESC "[18;3~" ESC "[19;3~" ESC "[20;3~" ESC "[21;3~",
     {{0, 0x6C}, {0, 0x6D}, {0, 0x6E}, {0, 0x6F}, {0, 0x70}, {0, 0x71}}},
    {"xterm Alt-F11 F12", ESC "[23;3~" ESC "[24;3~", {{0, 0x8B}, {0, 0x8C}}},
    {"xterm Meta-F1 as Alt", ESC "[1;9P", {{0, 0x68}}},
    {"rxvt F1-F4",
     ESC "[11~" ESC "[12~" ESC "[13~" ESC "[14~",
     {{0, 0x3B}, {0, 0x3C}, {0, 0x3D}, {0, 0x3E}}},
    {"rxvt Alt-F1 Alt-F12", ESC ESC "[11~" ESC ESC "[24~", {{0, 0x68}, {0, 0x8C}}},
    {"rxvt Shift-F3 Shift-F4", ESC "[25~" ESC "[26~", {{0, 0x56}, {0, 0x57}}},
    {"rxvt Shift-F11 Ctrl-F1", ESC "[23$" ESC "[11^", {{0, 0x87}, {0, 0x5E}}},
    {"Linux F1-F5",
     ESC "[[A" ESC "[[B" ESC "[[C" ESC "[[D" ESC "[[E",
     {{0, 0x3B}, {0, 0x3C}, {0, 0x3D}, {0, 0x3E}, {0, 0x3F}},
     kLinux},
    {"Linux F6 F12", ESC "[17~" ESC "[24~", {{0, 0x40}, {0, 0x86}}, kLinux},
    {"Linux Shift-F3 Shift-F4", ESC "[25~" ESC "[26~", {{0, 0x56}, {0, 0x57}}, kLinux},

    // the grey block
    {"xterm arrows",
     ESC "[A" ESC "[B" ESC "[C" ESC "[D",
     {{0xE0, 0x48}, {0xE0, 0x50}, {0xE0, 0x4D}, {0xE0, 0x4B}}},
    {"application cursor arrows",
     ESC "OA" ESC "OB" ESC "OC" ESC "OD",
     {{0xE0, 0x48}, {0xE0, 0x50}, {0xE0, 0x4D}, {0xE0, 0x4B}}},
    {"xterm Home End",
     ESC "[H" ESC "[F" ESC "OH" ESC "OF",
     {{0xE0, 0x47}, {0xE0, 0x4F}, {0xE0, 0x47}, {0xE0, 0x4F}}},
    {"tmux screen Linux Home End", ESC "[1~" ESC "[4~", {{0xE0, 0x47}, {0xE0, 0x4F}}},
    {"rxvt Home End", ESC "[7~" ESC "[8~", {{0xE0, 0x47}, {0xE0, 0x4F}}},
    {"PgUp PgDn Ins Del",
     ESC "[5~" ESC "[6~" ESC "[2~" ESC "[3~",
     {{0xE0, 0x49}, {0xE0, 0x51}, {0xE0, 0x52}, {0xE0, 0x53}}},
    {"xterm Ctrl-Home Ctrl-End", ESC "[1;5H" ESC "[1;5F", {{0xE0, 0x77}, {0xE0, 0x75}}},
    {"xterm Ctrl-PgUp Ctrl-PgDn", ESC "[5;5~" ESC "[6;5~", {{0xE0, 0x84}, {0xE0, 0x76}}},
    {"xterm Ctrl-Left Ctrl-Right", ESC "[1;5D" ESC "[1;5C", {{0xE0, 0x73}, {0xE0, 0x74}}},
    {"Ctrl-Shift-Left", ESC "[1;6D", {{0xE0, 0x73}}},
    {"Shift-Up keeps the key", ESC "[1;2A", {{0xE0, 0x48}}},
    {"xterm Alt-Up Alt-Del", ESC "[1;3A" ESC "[3;3~", {{0x00, 0x98}, {0x00, 0xA3}}},
    {"xterm Alt-PgUp Alt-PgDn (the transfers)",
     ESC "[5;3~" ESC "[6;3~",
     {{0x00, 0x99}, {0x00, 0xA1}}},
    {"rxvt Ctrl grey",
     ESC "[7^" ESC "[8^" ESC "[5^" ESC "[6^" ESC "Od" ESC "Oc",
     {{0xE0, 0x77}, {0xE0, 0x75}, {0xE0, 0x84}, {0xE0, 0x76}, {0xE0, 0x73}, {0xE0, 0x74}}},
    {"rxvt Shift-Up Shift-Home", ESC "[a" ESC "[7$", {{0xE0, 0x48}, {0xE0, 0x47}}},
    {"ESC-prefixed Alt-Up", ESC ESC "[A", {{0x00, 0x98}}},
    {"Shift-Tab", ESC "[Z", {{0x00, 0x0F}}},
    {"Linux Shift-Tab", ESC "\t", {{0x00, 0x0F}}, kLinux},

    // the keypad in application mode
    {"keypad digits",
     ESC "Op" ESC "Oq" ESC "Or" ESC "Os" ESC "Ot",
     {{'0', 0x52, N}, {'1', 0x4F, N}, {'2', 0x50, N}, {'3', 0x51, N}, {'4', 0x4B, N}}},
    {"keypad digits 5-9",
     ESC "Ou" ESC "Ov" ESC "Ow" ESC "Ox" ESC "Oy",
     {{'5', 0x4C, N}, {'6', 0x4D, N}, {'7', 0x47, N}, {'8', 0x48, N}, {'9', 0x49, N}}},
    {"keypad signs",
     ESC "Om" ESC "Ok" ESC "On" ESC "Oj" ESC "Oo",
     {{'-', 0x4A, N}, {'+', 0x4E, N}, {'.', 0x53, N}, {'*', 0x37, N}, {'/', 0x35, N}}},
    {"keypad Enter", ESC "OM", {{0x0D, 0xE0, N}}},
    {"Linux keypad",
     ESC "Ou" ESC "Ol" ESC "OS" ESC "OR" ESC "OQ" ESC "On" ESC "OM",
     {{'5', 0x4C, N},
      {'+', 0x4E, N},
      {'-', 0x4A, N},
      {'*', 0x37, N},
      {'/', 0x35, N},
      {'.', 0x53, N},
      {0x0D, 0xE0, N}},
     kLinux},
    {"Linux NumLock key is no key",
     ESC "OP"
         "x",
     {{'x', 0x2D}},
     kLinux},

    // Alt by ESC prefix, other than letters
    {"Alt-digits", ESC "1" ESC "9" ESC "0", {{0, 0x78}, {0, 0x80}, {0, 0x81}}},
    {"Alt-minus Alt-equals", ESC "-" ESC "=", {{0, 0x82}, {0, 0x83}}},
    {"Alt-Enter Alt-Backspace Alt-Tab",
     ESC "\r" ESC "\x7f" ESC "\t",
     {{0, 0x1C}, {0, 0x0E}, {0, 0xA5}}},
    {"Alt-space is a space", ESC " ", {{0x20, 0x39}}},
    {"8-bit meta Alt-1 Alt-=", "\xb1\xbd", {{0, 0x78}, {0, 0x83}}},

    // typed characters beyond ASCII
    {"UTF-8 e acute", "\xc3\xa9", {{0x82, 0x00}}},
    {"UTF-8 pound, sharp s, middle dot",
     "\xc2\xa3\xc3\x9f\xc2\xb7",
     {{0x9C, 0x00}, {0xE1, 0x00}, {0xFA, 0x00}}},
    {"UTF-8 box drawing", "\xe2\x95\x90\xe2\x96\x91", {{0xCD, 0x00}, {0xB0, 0x00}}},
    {"UTF-8 without a code page character",
     "\xe2\x82\xac"
     "x"
     "\xf0\x9f\x98\x80"
     "y",
     {{'x', 0x2D}, {'y', 0x15}}},
    {"broken UTF-8 is meta", "\xc3(", {{0, 0x2E}, {'(', 0x0A}}},
};

// Non-fatal checks, so one run reports all the rows that fail, each by its name.
TEST(KeyDecoder, TerminalFormsGiveThePcKeys) {
    for (const KeyCase& c : kTerminalForms) {
        EXPECT_EQ(show(decodeWhole(c.bytes, c.dialect)), show(c.keys)) << c.what;
    }
}

TEST(KeyDecoder, TerminalFormsGiveTheSameKeysInAnyPieces) {
    for (const KeyCase& c : kTerminalForms) {
        // The helper's own messages show only the cut and the bytes; the trace adds which row they
        // belong to.
        SCOPED_TRACE(c.what);
        expectSameInPieces(c.bytes, c.dialect);
    }
}

TEST(KeyDecoder, AltLettersInEveryForm) {
    // Indexed by letter from a to z, but the values follow the position on the keyboard: index 0
    // is 0x1E for A, index 1 is 0x30 for B.
    const uint8_t scans[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                               0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                               0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (int i = 0; i < 26; ++i) {
        const char lower = static_cast<char>('a' + i), upper = static_cast<char>('A' + i);
        const std::vector<Want> altKey = {{0x00, scans[i]}};
        // Meta sets the top bit, so "a" becomes E1 and "A" becomes C1. Many such bytes could also
        // begin a UTF-8 character. The "!" cannot continue one, so it settles the byte as a meta
        // key.
        const std::string forms[] = {
            std::string(ESC) + lower,
            std::string(ESC) + upper,
            std::string(1, static_cast<char>(lower | 0x80)) + "!",  // 8-bit meta, then a key
            std::string(1, static_cast<char>(upper | 0x80)) + "!",
        };
        for (const std::string& form : forms) {
            std::vector<Want> keys = decodeWhole(form);
            // Removes the key of the added "!", so that all four forms compare with the same
            // one-key list.
            if (form.back() == '!') keys.pop_back();
            EXPECT_EQ(show(keys), show(altKey)) << printable(form);
        }
        // Not flushed: ESC and a lowercase letter are decided at once. An uppercase letter would
        // not do for the whole alphabet, since ESC O and ESC P may still grow into longer
        // sequences and have to wait.
        DecodeResult r = decodeKeys(std::string(ESC) + lower, false);
        // Fatal, because the next line reads the first key.
        ASSERT_EQ(r.keys.size(), 1u);
        EXPECT_EQ(uint16_t{r.keys[0].shiftState}, kShiftAlt) << lower;
    }
}

TEST(KeyDecoder, ModifierBitsFollowTheTerminalsReport) {
    // In xterm's reports the modifier parameter is 1 plus Shift 1, Alt 2 and Ctrl 4. So 5 is Ctrl,
    // 3 is Alt, and 7 is 1 + 2 + 4, Alt with Ctrl. Shift comes out as the left Shift bit. A typed
    // "A" expects no bits at all, since the terminal sends only the character.
    struct {
        std::string bytes;
        uint16_t shift;
    } cases[] = {
        {"a", 0},
        {"A", 0},
        {"\x01", kShiftCtrl},
        {ESC "[1;5D", kShiftCtrl},
        {ESC "[1;2P", kShiftLeftShift},
        {ESC "[15;3~", kShiftAlt},
        {ESC "[1;7A", kShiftCtrl | kShiftAlt},
        {ESC "[A", 0},
        {ESC "Ou", kShiftNumLock},
        {"\r", 0},
    };
    for (const auto& c : cases) {
        DecodeResult r = decodeKeys(c.bytes, true);
        ASSERT_EQ(r.keys.size(), 1u) << printable(c.bytes);
        // Compares the whole shift state, so an extra bit fails as well as a missing one. The
        // braces make a copy, and the macro's reference binds to that instead of the struct's
        // field.
        EXPECT_EQ(uint16_t{r.keys[0].shiftState}, c.shift) << printable(c.bytes);
        EXPECT_EQ(r.keys[0].status, kKeyStatusFinal);
    }
}

TEST(KeyDecoder, ExtendedKeyReportsGiveModifiedCharacters) {
    // The two report formats order their numbers differently. ESC [97;5u has the character first,
    // 97 for "a", then modifier 5 for Ctrl, which gives 01/1E. ESC [27;3;97~ has a fixed 27, then
    // the modifier, then the character. The "x" after the private key shows that its report is
    // dropped without taking the next key along.
    const KeyCase cases[] = {
        {"CSI u Ctrl-a", ESC "[97;5u", {{0x01, 0x1E}}},
        {"CSI u Alt-x", ESC "[120;3u", {{0x00, 0x2D}}},
        {"CSI u Shift-Tab", ESC "[9;2u", {{0x00, 0x0F}}},
        {"CSI u Ctrl-Enter", ESC "[13;5u", {{0x0A, 0x1C}}},
        {"modifyOtherKeys Alt-a", ESC "[27;3;97~", {{0x00, 0x1E}}},
        {"modifyOtherKeys Ctrl-Tab", ESC "[27;5;9~", {{0x00, 0x94}}},
        {"kitty's private keys are no keys",
         ESC "[57399u"
             "x",
         {{'x', 0x2D}}},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(show(decodeWhole(c.bytes)), show(c.keys)) << c.what;
}

TEST(KeyDecoder, LoneEscWaitsForFlush) {
    // A single ESC may be the key itself or the start of a sequence, and only silence tells them
    // apart. Zero consumed tells the caller to keep the byte and offer it again with what follows.
    DecodeResult waiting = decodeKeys(ESC, false);
    EXPECT_TRUE(waiting.keys.empty());
    EXPECT_EQ(waiting.consumed, 0u);

    DecodeResult afterKeys = decodeKeys("ab" ESC, false);
    EXPECT_EQ(afterKeys.keys.size(), 2u);
    EXPECT_EQ(afterKeys.consumed, 2u) << "the ESC stays pending";

    // The flush stands for that silence: the same byte is now a key and counts as consumed.
    DecodeResult flushed = decodeKeys(ESC, true);
    EXPECT_EQ(show(wants(flushed.keys)), show({{0x1B, 0x01}}));
    EXPECT_EQ(flushed.consumed, 1u);
}

TEST(KeyDecoder, FlushSettlesUnfinishedSequences) {
    // What a flush makes of a prefix depends on how far it got. ESC with just one of O, [, P or ]
    // can still be an Alt key and becomes one. Once parameters or a second bracket have arrived,
    // nobody typed it as Alt, and it vanishes without leaving its digits as keys.
    const KeyCase cases[] = {
        {"ESC O is Alt-O", ESC "O", {{0x00, 0x18}}},
        {"ESC [ is Alt-[", ESC "[", {{0x00, 0x1A}}},
        {"ESC P is Alt-P", ESC "P", {{0x00, 0x19}}},
        {"ESC ] is Alt-]", ESC "]", {{0x00, 0x1B}}},
        {"ESC ESC is two ESC keys", ESC ESC, {{0x1B, 0x01}, {0x1B, 0x01}}},
        {"an unfinished CSI is dropped", "x" ESC "[1;", {{'x', 0x2D}}},
        {"an unfinished SS3 with parameters is dropped", ESC "O5", {}},
        {"an unfinished Linux F-key is dropped", ESC "[[", {}},
        {"an unfinished UTF-8 lead byte is meta", "\xc3", {{0x00, 0x2E}}},
    };
    for (const KeyCase& c : cases) {
        DecodeResult unflushed = decodeKeys(c.bytes, false);
        DecodeResult flushed = decodeKeys(c.bytes, true);
        EXPECT_EQ(show(wants(flushed.keys)), show(c.keys)) << c.what;
        EXPECT_EQ(flushed.consumed, c.bytes.size()) << c.what;
        // Less than the size rather than zero, because finished keys before the prefix may already
        // be taken: in the "x" ESC "[1;" row the "x" may go while the rest waits.
        EXPECT_LT(unflushed.consumed, c.bytes.size()) << c.what << ": nothing is decided early";
    }
}

TEST(KeyDecoder, EscBeforeKeys) {
    // An ESC in front counts as Alt only if what follows can take it. Before a focus report or a
    // UTF-8 character it remains a key of its own, and of two ESCs before a letter only the second
    // turns into Alt. A control byte or another ESC inside a sequence ends it as a flush would,
    // and is then decoded itself.
    const KeyCase cases[] = {
        {"ESC then a letter is Alt", ESC "x", {{0x00, 0x2D}}},
        {"ESC ESC letter: ESC, then Alt", ESC ESC "x", {{0x1B, 0x01}, {0x00, 0x2D}}},
        {"ESC before a focus report stays ESC", ESC ESC "[I", {{0x1B, 0x01}}},
        {"ESC before a byte of UTF-8", ESC "\xc3\xa9", {{0x1B, 0x01}, {0x82, 0x00}}},
        {"ESC P and a letter is Alt-P", ESC "Pa", {{0x00, 0x19}, {'a', 0x1E}}},
        {"ESC [ cut by a control is Alt-[", ESC "[\r", {{0x00, 0x1A}, {0x0D, 0x1C}}},
        {"a CSI cut by a control is dropped", ESC "[1;2\r", {{0x0D, 0x1C}}},
        {"ESC O cut by ESC is Alt-O", ESC "O" ESC "[A", {{0x00, 0x18}, {0xE0, 0x48}}},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(show(decodeWhole(c.bytes)), show(c.keys)) << c.what;
}

TEST(KeyDecoder, UnknownSequencesAreDroppedWhole) {
    const std::string unknown[] = {
        ESC "[99~",                             // no such key
        ESC "[?1;2c",                           // device attributes reply
        ESC "[<0;10;5M",                        // SGR mouse report
        ESC "[24;80R",                          // cursor position report
        ESC "[2;1$y",                           // mode report
        ESC "[>1;2u",                           // private extended-keys report
        ESC "Oz",                               // no such SS3 key
        ESC "O5z",                              // nor with a modifier
        ESC "[E",                               // keypad 5 without NumLock
        ESC "[[Z",                              // not a Linux F-key
        ESC "]11;rgb:0000/0000/0000\x07",       // OSC reply ended by BEL
        ESC "]10;rgb:ffff/ffff/ffff" ESC "\\",  // OSC reply ended by ST
        ESC "P1$r0;1m" ESC "\\",                // DCS reply
        ESC "P>|xterm(390)" ESC "\\",           // DCS version reply
        ESC "[201~",                            // paste end without a paste
    };
    for (const std::string& u : unknown) {
        // The "x" catches a sequence that ends in the wrong place: too early and some of its bytes
        // show up as keys, too late and the "x" is swallowed. The arrow then shows that the
        // decoder recognises sequences again.
        const std::string bytes = u + "x" ESC "[A";
        EXPECT_EQ(show(decodeWhole(bytes)), show({{'x', 0x2D}, {0xE0, 0x48}})) << printable(u);
        expectSameInPieces(bytes);
    }
}

TEST(KeyDecoder, OverlongSequenceIsDroppedWithoutLeakingDigits) {
    // More digits than the decoder holds back for one sequence, as inLongCsi below confirms. They
    // must be skipped up to the final "~", leaving "q" as the only key, with no 7 typed.
    const std::string digits(300, '7');
    const std::string csi = ESC "[" + digits + "~q";
    EXPECT_EQ(show(decodeWhole(csi)), show({{'q', 0x10}}));
    expectSameInPieces(csi);

    // A sequence that never ends is skipped only until the next silence.
    KeyDecoderState state;
    // The skipping is remembered in the state and not in pending bytes, so the same state has to
    // be passed to the calls that follow.
    decodeKeys(ESC "[" + digits, false, state);
    EXPECT_TRUE(state.inLongCsi);
    // Empty input with a flush is how silence reaches the decoder when no bytes are pending; it
    // must clear the flag even so.
    decodeKeys("", true, state);
    EXPECT_FALSE(state.inLongCsi);
    // Still skipping, the decoder would take this digit for one more parameter. As a key it proves
    // that the skip is over.
    EXPECT_EQ(show(wants(decodeKeys("5", false, state).keys)), show({{'5', 0x06}}));
}

TEST(KeyDecoder, UnterminatedReplyEndsAtFlush) {
    KeyDecoderState state;
    // Unlike an unfinished CSI, which waits in the caller's buffer, a reply is consumed at once
    // and only inString remembers it. All five bytes, ESC P 1 $ r, are therefore gone after this
    // call.
    DecodeResult r = decodeKeys(ESC "P1$r", false, state);
    EXPECT_TRUE(r.keys.empty());
    EXPECT_EQ(r.consumed, 5u) << "reply bytes are consumed as they come";
    EXPECT_TRUE(state.inString);
    EXPECT_TRUE(decodeKeys("abc", false, state).keys.empty()) << "still inside the reply";
    decodeKeys("", true, state);
    EXPECT_FALSE(state.inString);
    // The letter was swallowed while inString was set; after the flush it is a key again.
    EXPECT_EQ(show(wants(decodeKeys("a", false, state).keys)), show({{'a', 0x1E}}));
}

TEST(KeyDecoder, FocusReportsAreNoKeys) {
    DecodeResult r = decodeKeys(ESC
                                "[I"
                                "a" ESC "[O" ESC "[I",
                                true);
    EXPECT_EQ(show(wants(r.keys)), show({{'a', 0x1E}}));
    // Focus events keep the order of the stream, and the second gain is reported separately
    // instead of being merged with the first.
    EXPECT_EQ(r.focus, (std::vector<FocusEvent>{FocusEvent::kGained, FocusEvent::kLost,
                                                FocusEvent::kGained}));
}

TEST(KeyDecoder, BracketedPasteIsPlainText) {
    // The same kind of arrow sequence stands inside and after the paste. Inside, ESC [A must come
    // out as three characters; after the end marker, ESC [B must be an arrow key again. The
    // markers themselves produce no keys.
    const std::string paste = "x" ESC
                              "[200~"
                              "a" ESC
                              "[A\r"
                              "\xc3\xa9"
                              "\xff" ESC "[201~" ESC "[B";
    // Inside the paste ESC is the ESC character, not the start of a key; the stray byte FF is
    // no meta key there.
    EXPECT_EQ(show(decodeWhole(paste)), show({{'x', 0x2D},
                                              {'a', 0x1E},
                                              {0x1B, 0x01},
                                              {'[', 0x1A},
                                              {'A', 0x1E},
                                              {0x0D, 0x1C},
                                              {0x82, 0x00},
                                              {0xE0, 0x50}}));
    // Some of these cuts fall inside the start and end markers, which must still be recognised
    // when they arrive in two parts.
    expectSameInPieces(paste);

    KeyDecoderState state;
    decodeKeys(ESC
               "[200~"
               "ab",
               false, state);
    EXPECT_TRUE(state.inPaste);
    DecodeResult partEnd = decodeKeys(ESC "[20", false, state);
    EXPECT_EQ(partEnd.consumed, 0u) << "a possible end marker waits";
    // Offers the same four bytes again, because the call before consumed none of them. With the
    // flush they become the characters ESC, [, 2 and 0.
    DecodeResult flushed = decodeKeys(ESC "[20", true, state);
    EXPECT_EQ(flushed.keys.size(), 4u) << "after silence it is text";
    // Silence does not end a paste, whereas it does clear inString and inLongCsi.
    EXPECT_TRUE(state.inPaste);
}

TEST(KeyDecoder, MixedStreamInPieces) {
    // Puts the forms side by side, where one sequence's end touches the next one's start. E1
    // followed by ESC is meta "a", because ESC cannot continue a UTF-8 character, and ESC ESC [5~
    // is Alt-PgUp. The focus reports and both replies add no key to the expected list.
    const std::string stream =
        "ab" ESC "OP" ESC
        "[I"
        "\xc3\xa9" ESC "]11;rgb:1/2/3" ESC "\\" ESC
        "x"
        "\xe1" ESC
        "[200~"
        "q" ESC "[201~" ESC "[1;5D" ESC "Ou" ESC "[O" ESC ESC "[5~" ESC "P1$rm" ESC
        "\\"
        "z";
    const std::vector<Want> keys = decodeWhole(stream);
    EXPECT_EQ(show(keys), show({{'a', 0x1E},
                                {'b', 0x30},
                                {0x00, 0x3B},
                                {0x82, 0x00},
                                {0x00, 0x2D},
                                {0x00, 0x1E},
                                {'q', 0x10},
                                {0xE0, 0x73},
                                {'5', 0x4C, N},
                                {0x00, 0x99},
                                {'z', 0x2C}}));
    expectSameInPieces(stream);
}

TEST(KeyDecoder, DialectComesFromTerm) {
    EXPECT_EQ(keyDialectForTerm("linux"), KeyDialect::kLinuxConsole);
    // A suffix after "linux-" does not change the dialect. The other names tried here, and an
    // empty one, give the xterm dialect.
    EXPECT_EQ(keyDialectForTerm("linux-16color"), KeyDialect::kLinuxConsole);
    EXPECT_EQ(keyDialectForTerm("xterm-256color"), KeyDialect::kXterm);
    EXPECT_EQ(keyDialectForTerm("tmux-256color"), KeyDialect::kXterm);
    EXPECT_EQ(keyDialectForTerm(""), KeyDialect::kXterm);
    // The xterm family reads ESC O Q as F2 where the Linux console means keypad "/".
    EXPECT_EQ(show(decodeWhole(ESC "OQ")), show({{0x00, 0x3C}}));
}

TEST(PcKeyCodes, HelpersBeyondWhatTerminalsSend) {
    // A PC types 7F with Ctrl-Backspace; terminals send 7F for plain Backspace.
    KeyEvent ctrlBackspace = keyForChar(0x7F);
    // The result is 7F/0E, while the same byte from a terminal decodes to 08/0E, so the decoder's
    // mapping of Backspace must not be moved into this helper.
    EXPECT_EQ(show(wants({ctrlBackspace})), show({{0x7F, 0x0E}}));
    EXPECT_EQ(uint16_t{ctrlBackspace.shiftState}, kShiftCtrl);
    // A zero status is how the helper says that no key matches, so callers must check it before
    // using the event.
    EXPECT_EQ(keyForKeypad('x').status, 0) << "no keypad key";
    EXPECT_EQ(uint16_t{keyForKeypad('5').shiftState}, kShiftNumLock);
    // Function keys count from 1 to 12; the numbers just outside that range return 0, which means
    // no scan code.
    EXPECT_EQ(functionKeyScan(0), 0);
    EXPECT_EQ(functionKeyScan(13), 0);
    // A function key has one scan code per press, so with two modifiers one must win. F1 with Alt
    // and Ctrl gives 0x68, the Alt-F1 code of the table above, and not 0x5E, the one for Ctrl-F1.
    EXPECT_EQ(functionKeyScan(12, kModCtrl | kModShift), 0x8A) << "Ctrl before Shift";
    EXPECT_EQ(functionKeyScan(1, kModAlt | kModCtrl), 0x68) << "Alt before Ctrl";
}

}  // namespace
}  // namespace korvante::platform
