// The help store: 33 topics of fixed pages, compiled into the program from src/ui/help.txt. A
// page is 11 lines of 41 characters; every page but a topic's last ends in "more...." at column
// 29 of its last line, the last one in "End". Some topics share their pages (the three hot keys,
// upload and download).
#pragma once

#include <string_view>

namespace korvante {

constexpr int kHelpTopicCount = 33;
constexpr int kHelpPageLines = 11;
constexpr int kHelpLineWidth = 41;
constexpr int kHelpPageBytes = kHelpPageLines * kHelpLineWidth;  // 451, no terminators
constexpr int kHelpMarkerCol = 29;

// How many pages topic 0 to 32 has; 0 for any other number.
int helpPageCount(int topic);

// Page 0 to count - 1 of a topic: kHelpPageBytes characters, the lines one after another. Empty
// for a topic or page that does not exist.
std::string_view helpPage(int topic, int page);

}  // namespace korvante
