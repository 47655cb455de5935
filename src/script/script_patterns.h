// string.find, string.match, string.gmatch and string.gsub for scripts: Lua's own pattern
// language, with the same results, but the matcher counts its steps and calls a check every so
// often, so a pattern that backtracks for hours can still be ended by ESC. A plain find is
// linear in the subject. table.move, which loops over any range it is given, gets the same check
// between parts of a long range.
#pragma once

#include <lua.hpp>

namespace korvante {

// Called from inside a long match; may end the script by raising a Lua error.
using PatternCheck = void (*)(lua_State* L);

// Replaces the four functions in the string table (the strings' methods too) and table.move.
void installBoundedPatterns(lua_State* L, PatternCheck check);

}  // namespace korvante
