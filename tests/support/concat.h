// A string built from pieces by appending them in turn. GCC 12 warns (-Wrestrict, wrongly) when
// optimising a literal added in front of a temporary string, `"x" + std::string(...)`; tests
// build such texts with concat instead.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace korvante::test {

inline void appendPiece(std::string& text, std::string_view piece) {
    text.append(piece);
}
// A char only: an integer added to a literal would have been pointer arithmetic, not a piece.
template <std::same_as<char> Char>
void appendPiece(std::string& text, Char piece) {
    text.push_back(piece);
}

template <typename... Parts>
std::string concat(const Parts&... parts) {
    std::string text;
    (appendPiece(text, parts), ...);
    return text;
}

}  // namespace korvante::test
