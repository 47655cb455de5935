// Lua's pattern matcher, step for step as the string library's own (so results are the same),
// with a step count (and table.move a part at a time, at the end): every kCheckSteps calls into the
// matcher the check runs, and the check may raise a Lua error, which the matcher is built to
// survive (it holds nothing but pointers into Lua's strings). Everything here is plain C: no object
// with a destructor lives across a call that can raise an error.
#include "script/script_patterns.h"

#include <cctype>
#include <cstddef>
#include <cstring>

namespace korvante {

namespace {

// Both markers are negative, so they cannot be confused with the real length of a closed capture,
// which is zero or more.
constexpr int kCaptureUnfinished = -1;
constexpr int kCapturePosition = -2;
constexpr int kMaxCaptures = 32;
constexpr int kMaxDepth = 200;  // recursion of the matcher, as the standard library's
constexpr unsigned kCheckSteps = 1u << 16;
constexpr char kEsc = '%';
// find searches for a pattern holding none of these as plain bytes. ')' and ']' are not in the
// set, so find("a)", ")") gives 2, 2.
constexpr const char* kSpecials = "^$*+?.([%-";

// One check for the whole process, not one per Lua state; null means that steps are counted but
// nothing is called.
PatternCheck g_check = nullptr;

// The state of one search. Entries of capture below level are in use, in the order their '(' was
// met; those above are stale. depth counts down the recursion still allowed, while steps counts up
// to the next check.
struct MatchState {
    const char* srcInit;
    const char* srcEnd;
    const char* patEnd;
    lua_State* L;
    int depth;
    unsigned steps;
    int level;
    struct {
        const char* init;
        std::ptrdiff_t len;
    } capture[kMaxCaptures];
};

// The ctype functions and the range comparisons need 0 to 255; a plain char may be negative for
// bytes from 0x80 up.
inline int uchar(char c) {
    return static_cast<unsigned char>(c);
}

const char* match(MatchState* ms, const char* s, const char* p);

// Called on each pass of match's loop, not just on entry, so a long run of single items is counted
// too. The count is cleared before the check runs, because the check may leave by a Lua error and
// not come back here.
void step(MatchState* ms) {
    if (++ms->steps >= kCheckSteps) {
        ms->steps = 0;
        if (g_check != nullptr) g_check(ms->L);
    }
}

// Turns the digit of a back reference into an index: '1' becomes 0. '%0' becomes -1 and is
// refused, as is a capture that is not yet open or not yet closed, such as the %1 in "(a%1)".
int checkCapture(MatchState* ms, int l) {
    l -= '1';
    if (l < 0 || l >= ms->level || ms->capture[l].len == kCaptureUnfinished) {
        return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
    }
    return l;
}

// A ')' closes the innermost capture still open, so the search runs from the newest down. In
// "((a)b)" the first ')' finds index 1 and the second index 0. With none open, the pattern is in
// error.
int captureToClose(MatchState* ms) {
    for (int level = ms->level - 1; level >= 0; --level) {
        if (ms->capture[level].len == kCaptureUnfinished) return level;
    }
    return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the place just after one single-character item: a plain byte, '%x' or a whole '[set]'.
// That is where a repeat mark would stand. The result may equal patEnd; reading it is still valid,
// since Lua keeps a zero byte after each string.
const char* classEnd(MatchState* ms, const char* p) {
    switch (*p++) {
        case kEsc:
            if (p == ms->patEnd) luaL_error(ms->L, "malformed pattern (ends with '%%')");
            return p + 1;
        case '[':
            if (*p == '^') p++;
            // The body runs once before ']' is looked for, so a ']' that comes first is a member
            // of the set: "[]]" is a set holding ']'. An escaped ']' is stepped over in the same
            // way.
            do {
                if (p == ms->patEnd) luaL_error(ms->L, "malformed pattern (missing ']')");
                if (*(p++) == kEsc && p < ms->patEnd) p++;
            } while (*p != ']');
            return p + 1;
        default:
            return p;
    }
}

// An upper-case class letter gives the opposite answer: for '%D' and the byte '5', isdigit is true
// and the result false. A byte that is no class letter stands for itself, so '%.' matches a dot.
bool matchClass(int c, int cl) {
    bool res = false;
    switch (std::tolower(cl)) {
        case 'a':
            res = std::isalpha(c) != 0;
            break;
        case 'c':
            res = std::iscntrl(c) != 0;
            break;
        case 'd':
            res = std::isdigit(c) != 0;
            break;
        case 'g':
            res = std::isgraph(c) != 0;
            break;
        case 'l':
            res = std::islower(c) != 0;
            break;
        case 'p':
            res = std::ispunct(c) != 0;
            break;
        case 's':
            res = std::isspace(c) != 0;
            break;
        case 'u':
            res = std::isupper(c) != 0;
            break;
        case 'w':
            res = std::isalnum(c) != 0;
            break;
        case 'x':
            res = std::isxdigit(c) != 0;
            break;
        default:
            return cl == c;
    }
    return std::isupper(cl) != 0 ? !res : res;
}

// p is at '[' and ec at the closing ']'. sig is the answer on a hit: true for a plain set, false
// after '^'. Falling off the end gives the opposite.
bool matchBracketClass(int c, const char* p, const char* ec) {
    bool sig = true;
    if (*(p + 1) == '^') {
        sig = false;
        p++;
    }
    while (++p < ec) {
        if (*p == kEsc) {
            p++;
            // A class such as '%d' counts as one member here and cannot start a range.
            if (matchClass(c, uchar(*p))) return sig;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            // A '-' makes a range only with a byte after it inside the set. "[0-9]" compares
            // against '0' and '9'; in "[a-]" the '-' is the last member and stands for itself.
            p += 2;
            if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return sig;
        } else if (uchar(*p) == c) {
            return sig;
        }
    }
    return !sig;
}

bool singleMatch(MatchState* ms, const char* s, const char* p, const char* ep) {
    // At the end of the subject no item matches, not even '.' or a negated set. The loops in
    // maxExpand and minExpand rely on this to stop.
    if (s >= ms->srcEnd) return false;
    const int c = uchar(*s);
    switch (*p) {
        case '.':
            return true;
        case kEsc:
            return matchClass(c, uchar(*(p + 1)));
        case '[':
            return matchBracketClass(c, p, ep - 1);
        default:
            return uchar(*p) == c;
    }
}

// p is at the two delimiters after '%b'. With "%b()" on "(a(b)c)d" the count goes 1, 2, 1, 0 and
// the result points at 'd'. Null means that the subject ended before the count reached zero.
const char* matchBalance(MatchState* ms, const char* s, const char* p) {
    if (p >= ms->patEnd - 1) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
    if (s >= ms->srcEnd || *s != *p) return nullptr;
    const char b = *p;
    const char e = *(p + 1);
    int open = 1;
    while (++s < ms->srcEnd) {
        // The closing byte is tested first, so with equal delimiters, as in "%b||", the second '|'
        // closes the pair and does not open another.
        if (*s == e) {
            if (--open == 0) return s + 1;
        } else if (*s == b) {
            open++;
        }
    }
    return nullptr;
}

// Takes as many items as it can, then gives them back one at a time until the rest of the pattern
// matches. For "a*ab" on "aaab", i reaches 3, the rest fails at 'b', i drops to 2 and the rest
// matches to the end.
const char* maxExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
    std::ptrdiff_t i = 0;
    while (singleMatch(ms, s + i, p, ep)) i++;
    while (i >= 0) {
        const char* res = match(ms, s + i, ep + 1);
        if (res != nullptr) return res;
        i--;
    }
    return nullptr;
}

// The reverse of maxExpand: tries the rest of the pattern first and takes one more item only when
// that fails, so the shortest repeat wins.
const char* minExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
    for (;;) {
        const char* res = match(ms, s, ep + 1);
        if (res != nullptr) return res;
        if (!singleMatch(ms, s, p, ep)) return nullptr;
        s++;
    }
}

// Opens a capture and matches the rest of the pattern from within this call, so that a failure can
// undo it: the level goes back down before the caller tries another way. For '()' what is the
// position marker, and no ')' is awaited.
const char* startCapture(MatchState* ms, const char* s, const char* p, int what) {
    const int level = ms->level;
    if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
    ms->capture[level].init = s;
    ms->capture[level].len = what;
    ms->level = level + 1;
    const char* res = match(ms, s, p);
    if (res == nullptr) ms->level--;
    return res;
}

const char* endCapture(MatchState* ms, const char* s, const char* p) {
    const int l = captureToClose(ms);
    ms->capture[l].len = s - ms->capture[l].init;
    const char* res = match(ms, s, p);
    // Opens the capture again, so that when an earlier repeat gives back a byte and ')' is reached
    // anew, captureToClose finds the same capture.
    if (res == nullptr) ms->capture[l].len = kCaptureUnfinished;
    return res;
}

const char* matchCapture(MatchState* ms, const char* s, int l) {
    l = checkCapture(ms, l);
    const auto len = static_cast<std::size_t>(ms->capture[l].len);
    // The length is compared before the bytes, so memcmp stays inside the subject. A position
    // capture's marker turns into a huge unsigned length here, so a back reference to one fails to
    // match.
    if (static_cast<std::size_t>(ms->srcEnd - s) >= len &&
        std::memcmp(ms->capture[l].init, s, len) == 0) {
        return s + len;
    }
    return nullptr;
}

// Matches the pattern from p at s and returns the end of the match, or null. Single items, '%b',
// '%f' and back references go round the loop; captures and repeats recurse, since they must be
// able to try again. So a long literal pattern uses one level of depth, and a chain of repeats one
// for each.
const char* match(MatchState* ms, const char* s, const char* p) {
    if (ms->depth-- == 0) luaL_error(ms->L, "pattern too complex");
    for (;;) {
        step(ms);
        // The end is found by address, not by a zero byte, so a pattern may hold zero bytes.
        if (p == ms->patEnd) break;
        bool again = false;
        switch (*p) {
            case '(':
                s = *(p + 1) == ')' ? startCapture(ms, s, p + 2, kCapturePosition)
                                    : startCapture(ms, s, p + 1, kCaptureUnfinished);
                break;
            case ')':
                s = endCapture(ms, s, p + 1);
                break;
            case '$':
                // '$' is an anchor only as the last byte of the pattern; elsewhere it is matched
                // as itself.
                if (p + 1 != ms->patEnd) goto dflt;
                s = s == ms->srcEnd ? s : nullptr;
                break;
            case kEsc:
                switch (*(p + 1)) {
                    case 'b':
                        s = matchBalance(ms, s, p + 2);
                        if (s != nullptr) {
                            // Steps over '%b' and its two delimiters.
                            p += 4;
                            again = true;
                        }
                        break;
                    case 'f': {
                        p += 2;
                        if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
                        const char* ep = classEnd(ms, p);
                        // The places before the first byte and after the last count as a zero
                        // byte, so "%f[%w]" can match at the very start and "%f[%W]" at the very
                        // end. The frontier takes no byte: s stays and p moves past the set.
                        const char previous = s == ms->srcInit ? '\0' : *(s - 1);
                        const char current = s < ms->srcEnd ? *s : '\0';
                        if (!matchBracketClass(uchar(previous), p, ep - 1) &&
                            matchBracketClass(uchar(current), p, ep - 1)) {
                            p = ep;
                            again = true;
                        } else {
                            s = nullptr;
                        }
                        break;
                    }
                    case '0':
                    case '1':
                    case '2':
                    case '3':
                    case '4':
                    case '5':
                    case '6':
                    case '7':
                    case '8':
                    case '9':
                        s = matchCapture(ms, s, uchar(*(p + 1)));
                        if (s != nullptr) {
                            p += 2;
                            again = true;
                        }
                        break;
                    default:
                        goto dflt;
                }
                break;
            default:
            dflt : {
                const char* ep = classEnd(ms, p);
                if (!singleMatch(ms, s, p, ep)) {
                    // These three marks accept zero items, so a failed item is skipped together
                    // with its mark. After '+' or no mark at all the failure is final.
                    if (*ep == '*' || *ep == '?' || *ep == '-') {
                        p = ep + 1;
                        again = true;
                    } else {
                        s = nullptr;
                    }
                } else {
                    switch (*ep) {
                        case '?': {
                            // Tries with the item first. If the rest then fails, the loop goes on
                            // without it from the same s.
                            const char* res = match(ms, s + 1, ep + 1);
                            if (res != nullptr) {
                                s = res;
                            } else {
                                p = ep + 1;
                                again = true;
                            }
                            break;
                        }
                        case '+':
                            // One item has already matched, so the repeat starts after it and may
                            // be empty.
                            s = maxExpand(ms, s + 1, p, ep);
                            break;
                        case '*':
                            s = maxExpand(ms, s, p, ep);
                            break;
                        case '-':
                            s = minExpand(ms, s, p, ep);
                            break;
                        default:
                            s++;
                            p = ep;
                            again = true;
                            break;
                    }
                }
                break;
            }
        }
        if (!again) break;
    }
    // Given back on a normal return only; a Lua error leaves from inside and skips this.
    ms->depth++;
    return s;
}

// Finds the text of capture i, counted from 0. If the pattern has no captures, index 0 means the
// whole match from s to e. For a position capture the value is already pushed as an integer
// counted from 1, and the marker returned tells the caller so.
std::ptrdiff_t getOneCapture(MatchState* ms, int i, const char* s, const char* e,
                             const char** cap) {
    if (i >= ms->level) {
        if (i != 0) luaL_error(ms->L, "invalid capture index %%%d", i + 1);
        *cap = s;
        return e - s;
    }
    const std::ptrdiff_t len = ms->capture[i].len;
    *cap = ms->capture[i].init;
    if (len == kCaptureUnfinished) luaL_error(ms->L, "unfinished capture");
    if (len == kCapturePosition) {
        lua_pushinteger(ms->L, (ms->capture[i].init - ms->srcInit) + 1);
    }
    return len;
}

void pushOneCapture(MatchState* ms, int i, const char* s, const char* e) {
    const char* cap = nullptr;
    const std::ptrdiff_t len = getOneCapture(ms, i, s, e, &cap);
    if (len != kCapturePosition) lua_pushlstring(ms->L, cap, static_cast<std::size_t>(len));
}

// Passing null for s, as find does, leaves out the whole match when there are no captures; match,
// gmatch and gsub pass the real bounds and get it as one value. Room is asked for first, as up to
// 32 values may be pushed.
int pushCaptures(MatchState* ms, const char* s, const char* e) {
    const int levels = (ms->level == 0 && s != nullptr) ? 1 : ms->level;
    luaL_checkstack(ms->L, levels, "too many captures");
    for (int i = 0; i < levels; i++) pushOneCapture(ms, i, s, e);
    return levels;
}

// strpbrk stops at a zero byte, so the pattern is searched one zero-ended piece at a time. For
// "a", zero byte, "." the second piece starts at 2 and its dot is found.
bool noSpecials(const char* p, std::size_t len) {
    std::size_t upto = 0;
    do {
        if (std::strpbrk(p + upto, kSpecials) != nullptr) return false;
        upto += std::strlen(p + upto) + 1;
    } while (upto <= len);
    return true;
}

void prepare(MatchState* ms, lua_State* L, const char* s, std::size_t ls, const char* p,
             std::size_t lp) {
    ms->L = L;
    ms->depth = kMaxDepth;
    // reprepare leaves this count alone, so it adds up over all attempts of a search. Many short
    // attempts along a long subject therefore reach the check as surely as one long attempt does.
    ms->steps = 0;
    ms->srcInit = s;
    ms->srcEnd = s + ls;
    ms->patEnd = p + lp;
    ms->level = 0;
}

// Before each attempt; a check that ended an earlier attempt by an error left the depth short.
void reprepare(MatchState* ms) {
    ms->level = 0;
    ms->depth = kMaxDepth;
}

// Turns a Lua position into one counted from 1. Negative ones count from the end: -1 with length 5
// gives 5, the unsigned sum wrapping round to the right value. Those before the start become 1;
// those past the end are returned as they are, and the callers must test for them.
std::size_t startIndex(lua_Integer pos, std::size_t len) {
    if (pos > 0) return static_cast<std::size_t>(pos);
    if (pos == 0) return 1;
    if (pos < -static_cast<lua_Integer>(len)) return 1;
    return len + static_cast<std::size_t>(pos) + 1;
}

int findAux(lua_State* L, bool find) {
    std::size_t ls = 0;
    std::size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const std::size_t init = startIndex(luaL_optinteger(L, 3, 1), ls) - 1;
    // A start equal to the length is still allowed, since an empty match can stand at the end of
    // the subject.
    if (init > ls) {
        luaL_pushfail(L);
        return 1;
    }
    if (find && (lua_toboolean(L, 4) || noSpecials(p, lp))) {
        // memmem is linear, where a naive search of a long needle is not.
        const void* hit = lp == 0 ? s + init : ::memmem(s + init, ls - init, p, lp);
        if (hit != nullptr) {
            const auto at = static_cast<const char*>(hit) - s;
            lua_pushinteger(L, at + 1);
            lua_pushinteger(L, static_cast<lua_Integer>(at + static_cast<std::ptrdiff_t>(lp)));
            return 2;
        }
    } else {
        MatchState ms;
        const char* s1 = s + init;
        const bool anchor = *p == '^';
        if (anchor) {
            p++;
            lp--;
        }
        prepare(&ms, L, s, ls, p, lp);
        do {
            reprepare(&ms);
            const char* res = match(&ms, s1, p);
            if (res != nullptr) {
                if (find) {
                    // Start and end are both counted from 1 and inclusive: "b" in "abc" gives 2,
                    // 2. An empty match has an end one less than its start.
                    lua_pushinteger(L, (s1 - s) + 1);
                    lua_pushinteger(L, res - s);
                    return pushCaptures(&ms, nullptr, nullptr) + 2;
                }
                return pushCaptures(&ms, s1, res);
            }
        } while (s1++ < ms.srcEnd && !anchor);
    }
    luaL_pushfail(L);
    return 1;
}

int strFind(lua_State* L) {
    return findAux(L, true);
}

int strMatch(lua_State* L) {
    return findAux(L, false);
}

// Lives in a Lua userdata between calls of the iterator. lastMatch is the end of the previous
// match, or null before the first.
struct GMatchState {
    const char* src;
    const char* p;
    const char* lastMatch;
    MatchState ms;
};

int gmatchAux(lua_State* L) {
    auto* gm = static_cast<GMatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
    // The iterator may be called from another coroutine than the one that made it; errors and
    // results must go to the caller's state.
    gm->ms.L = L;
    for (const char* src = gm->src; src <= gm->ms.srcEnd; src++) {
        reprepare(&gm->ms);
        const char* e = match(&gm->ms, src, gm->p);
        // Refuses an empty match right where the last one ended. "%a*" on "abc" gives "abc" once:
        // the next call finds an empty match at 3, equal to lastMatch, moves past the end and
        // stops.
        if (e != nullptr && e != gm->lastMatch) {
            gm->src = gm->lastMatch = e;
            return pushCaptures(&gm->ms, src, e);
        }
    }
    return 0;
}

int strGmatch(lua_State* L) {
    std::size_t ls = 0;
    std::size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    std::size_t init = startIndex(luaL_optinteger(L, 3, 1), ls) - 1;
    lua_settop(L, 2);  // the subject and the pattern stay alive as upvalues
    auto* gm = static_cast<GMatchState*>(lua_newuserdatauv(L, sizeof(GMatchState), 0));
    // One past the end makes the iterator's loop condition false at once, so the iteration ends
    // without a match.
    if (init > ls) init = ls + 1;
    prepare(&gm->ms, L, s, ls, p, lp);
    gm->src = s + init;
    // A leading '^' is not taken off here as in find and gsub, so it is matched as an ordinary
    // byte.
    gm->p = p;
    gm->lastMatch = nullptr;
    // Takes the subject, the pattern and the state, in that order, as upvalues 1 to 3; gmatchAux
    // reads the state from the third.
    lua_pushcclosure(L, gmatchAux, 3);
    return 1;
}

// Copies the replacement string, filling in '%0' to '%9' and '%%'. '%1' means the whole match when
// the pattern has no captures. A lone '%' at the end meets the string's closing zero byte and ends
// in the error below.
void addString(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
    lua_State* L = ms->L;
    std::size_t l = 0;
    const char* news = lua_tolstring(L, 3, &l);
    const char* p = nullptr;
    while ((p = static_cast<const char*>(std::memchr(news, kEsc, l))) != nullptr) {
        luaL_addlstring(b, news, static_cast<std::size_t>(p - news));
        p++;
        if (*p == kEsc) {
            luaL_addchar(b, *p);
        } else if (*p == '0') {
            luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
        } else if (std::isdigit(uchar(*p)) != 0) {
            const char* cap = nullptr;
            const std::ptrdiff_t len = getOneCapture(ms, *p - '1', s, e, &cap);
            if (len == kCapturePosition) {
                // getOneCapture has pushed the position; this takes it off the stack and adds its
                // digits.
                luaL_addvalue(b);
            } else {
                luaL_addlstring(b, cap, static_cast<std::size_t>(len));
            }
        } else {
            luaL_error(L, "invalid use of '%c' in replacement string", kEsc);
        }
        l -= static_cast<std::size_t>(p + 1 - news);
        news = p + 1;
    }
    luaL_addlstring(b, news, l);
}

// Adds the replacement for one match and returns whether it counts as a change. A false or nil
// result from the function or table keeps the matched text.
bool addValue(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int tr) {
    lua_State* L = ms->L;
    switch (tr) {
        case LUA_TFUNCTION: {
            // Index 3 is absolute, so whatever the buffer keeps on the stack above the arguments
            // does not shift it.
            lua_pushvalue(L, 3);
            const int n = pushCaptures(ms, s, e);
            lua_call(L, n, 1);
            break;
        }
        case LUA_TTABLE:
            pushOneCapture(ms, 0, s, e);
            lua_gettable(L, 3);
            break;
        default:
            addString(ms, b, s, e);
            return true;
    }
    if (!lua_toboolean(L, -1)) {
        // Popped before the text is added, because the buffer needs its own stack entry back on
        // top.
        lua_pop(L, 1);
        luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
        return false;
    }
    if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(b);
    return true;
}

int strGsub(lua_State* L) {
    std::size_t srcl = 0;
    std::size_t lp = 0;
    const char* src = luaL_checklstring(L, 1, &srcl);
    const char* p = luaL_checklstring(L, 2, &lp);
    const char* lastMatch = nullptr;
    const int tr = lua_type(L, 3);
    // A subject of n bytes has at most n + 1 matches, one at each byte and one at the end: an
    // empty pattern on "ab" matches 3 times.
    const lua_Integer maxN = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
    const bool anchor = *p == '^';
    lua_Integer n = 0;
    bool changed = false;
    luaL_argexpected(
        L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
        "string/function/table");
    MatchState ms;
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    if (anchor) {
        p++;
        lp--;
    }
    prepare(&ms, L, src, srcl, p, lp);
    while (n < maxN) {
        reprepare(&ms);
        const char* e = match(&ms, src, p);
        // As in gmatchAux, an empty match touching the last one is refused. The byte at src is
        // then copied and the search moves on, so replacing "" by "-" in "ab" gives "-a-b-".
        if (e != nullptr && e != lastMatch) {
            n++;
            changed = addValue(&ms, &b, src, e, tr) || changed;
            src = lastMatch = e;
        } else if (src < ms.srcEnd) {
            luaL_addchar(&b, *src++);
        } else {
            break;
        }
        if (anchor) break;
    }
    if (!changed) {
        // Nothing was replaced, so the subject itself is returned and the buffer is dropped.
        lua_pushvalue(L, 1);
    } else {
        luaL_addlstring(&b, src, static_cast<std::size_t>(ms.srcEnd - src));
        luaL_pushresult(&b);
    }
    lua_pushinteger(L, n);
    return 2;
}

// table.move of a range longer than this is done a part at a time with the check between parts
// (the standard one loops in C over any range, even one of 2^50 absent entries).
constexpr lua_Integer kMovePart = 1 << 16;

int tableMove(lua_State* L) {
    const lua_Integer f = luaL_checkinteger(L, 2);
    const lua_Integer e = luaL_checkinteger(L, 3);
    const lua_Integer t = luaL_checkinteger(L, 4);
    const int dest = lua_isnoneornil(L, 5) ? 1 : 5;
    // The tests run in an order that keeps the sums from overflowing: e - f is taken only once it
    // is known to fit, and the last one makes sure that the final destination index fits too.
    // Positions 1 to 65536 are still one part; 1 to 65537 are two.
    const bool large = e >= f && (f > 0 || e < LUA_MAXINTEGER + f) && e - f >= kMovePart &&
                       t <= LUA_MAXINTEGER - (e - f);
    if (!large) {
        // The standard function, with its own checks and messages.
        lua_pushvalue(L, lua_upvalueindex(1));
        // Puts the function below its arguments, as lua_call expects, with all of them passed on
        // unchanged.
        lua_insert(L, 1);
        lua_call(L, lua_gettop(L) - 1, 1);
        return 1;
    }
    const lua_Integer n = e - f + 1;
    // Overlapping and moving up: the parts from the last one down, so no source is overwritten
    // before it is read (each part's own order is the standard function's).
    const bool down = lua_rawequal(L, 1, dest) != 0 && t > f && t <= e;
    for (lua_Integer done = 0; done < n; done += kMovePart) {
        const lua_Integer count = n - done < kMovePart ? n - done : kMovePart;
        // Moving 1 to 65537 up to 2 in one table takes 2 to 65537 first, to 3, and then 1 alone,
        // to 2. Going up, the parts would be 1 to 65536 and then 65537, whose value the first part
        // had already overwritten.
        const lua_Integer first = down ? e - done - count + 1 : f + done;
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_pushvalue(L, 1);
        lua_pushinteger(L, first);
        lua_pushinteger(L, first + count - 1);
        lua_pushinteger(L, t + (first - f));
        lua_pushvalue(L, dest);
        lua_call(L, 5, 0);
        // Runs after every part, the last one too. If it raises an error, the parts already moved
        // stay moved.
        if (g_check != nullptr) g_check(L);
    }
    lua_pushvalue(L, dest);
    return 1;
}

}  // namespace

// The string and table libraries must be open already. The functions are replaced inside the
// string table itself, so calls in the form s:find() get them too, as strings look up their
// methods there. The standard table.move is kept as the upvalue of its replacement, which calls it
// for the actual moving.
void installBoundedPatterns(lua_State* L, PatternCheck check) {
    g_check = check;
    static const luaL_Reg kFunctions[] = {
        {"find", strFind}, {"match", strMatch}, {"gmatch", strGmatch},
        {"gsub", strGsub}, {nullptr, nullptr},
    };
    lua_getglobal(L, "string");
    luaL_setfuncs(L, kFunctions, 0);
    lua_pop(L, 1);
    lua_getglobal(L, "table");
    lua_getfield(L, -1, "move");
    lua_pushcclosure(L, tableMove, 1);
    lua_setfield(L, -2, "move");
    lua_pop(L, 1);
}

}  // namespace korvante
