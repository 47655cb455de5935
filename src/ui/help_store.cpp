// The pages are read out of help.txt while compiling: a page of the wrong size, a missing marker
// or a topic with the wrong number of pages stops the build instead of reaching a user.
//
// help.txt, line by line:
//   |<41 characters>|   a line of a page (the bars keep trailing blanks visible); 11 make a page
//   @topic N            the pages that follow are topic N's
//   @topic N = M        topic N shows the pages of topic M (given before it)
//   # ...  or empty     a comment, only between pages
#include "ui/help_store.h"

#include <array>
#include <cstdint>

namespace korvante {
namespace {

constexpr std::string_view kHelpSource =
#include "ui/help_text.inc"
    ;

// The page count of every topic, which the help menu and the context help are built around.
constexpr std::array<int, kHelpTopicCount> kPageCounts = {
    1, 2, 1, 10, 1, 1, 1, 1, 2, 1, 1, 1, 2, 1, 2, 4,  1,
    1, 2, 1, 1,  3, 1, 1, 6, 6, 7, 5, 6, 3, 9, 2, 10,
};

constexpr std::string_view kMore = "more....";
constexpr std::string_view kEnd = "End";

struct TopicEntry {
    uint16_t firstPage = 0;
    uint8_t pageCount = 0;
};

// Lines of the source, ended by LF or CR LF.
struct LineReader {
    std::string_view rest;
    constexpr bool next(std::string_view& line) {
        if (rest.empty()) return false;
        const std::size_t nl = rest.find('\n');
        line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
    }
};

constexpr bool isPageLine(std::string_view line) {
    return !line.empty() && line[0] == '|';
}

// The 41 characters of a page line; anything else is an error in help.txt.
constexpr std::string_view pageText(std::string_view line) {
    if (line.size() != kHelpLineWidth + 2 || line.back() != '|') {
        throw "help.txt: a page line is not \"|\", 41 characters and \"|\"";
    }
    for (char c : line) {
        if (c < ' ' || c > '~') throw "help.txt: a page holds a character that is not printable";
    }
    return line.substr(1, kHelpLineWidth);
}

constexpr int parseNumber(std::string_view s, std::size_t& i) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') throw "help.txt: a topic number is missing";
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') n = n * 10 + (s[i++] - '0');
    if (n >= kHelpTopicCount) throw "help.txt: no such topic number";
    return n;
}

consteval int countPages() {
    LineReader reader{kHelpSource};
    std::string_view line;
    int lines = 0;
    while (reader.next(line)) {
        if (isPageLine(line)) ++lines;
    }
    if (lines % kHelpPageLines != 0) throw "help.txt: the page lines do not make whole pages";
    return lines / kHelpPageLines;
}

constexpr int kPageTotal = countPages();

struct Store {
    std::array<char, static_cast<std::size_t>(kPageTotal) * kHelpPageBytes> pages{};
    std::array<TopicEntry, kHelpTopicCount> topics{};
};

// The last line of each page carries "more...." (or "End" on the last page) from column 29,
// with nothing after it.
constexpr void checkMarkers(const Store& st, const TopicEntry& t) {
    for (int p = 0; p < t.pageCount; ++p) {
        const std::size_t lastLine =
            (static_cast<std::size_t>(t.firstPage + p) * kHelpPageLines + kHelpPageLines - 1) *
            kHelpLineWidth;
        const std::string_view line(st.pages.data() + lastLine, kHelpLineWidth);
        const std::string_view marker = p + 1 < t.pageCount ? kMore : kEnd;
        if (line.substr(kHelpMarkerCol, marker.size()) != marker) {
            throw "help.txt: a page lacks its \"more....\" or \"End\" at column 29";
        }
        for (char c : line.substr(kHelpMarkerCol + marker.size())) {
            if (c != ' ') throw "help.txt: text after a page's marker";
        }
    }
}

consteval Store buildStore() {
    Store st{};
    std::array<bool, kHelpTopicCount> defined{};
    LineReader reader{kHelpSource};
    std::string_view line;
    int topic = -1;
    bool shared = false;
    int lines = 0;       // page lines stored so far
    int topicLines = 0;  // of them, the current topic's
    auto finishTopic = [&] {
        if (topic < 0 || shared) return;
        if (topicLines == 0) throw "help.txt: a topic without pages";
        st.topics[topic].pageCount = static_cast<uint8_t>(topicLines / kHelpPageLines);
    };
    while (reader.next(line)) {
        if (isPageLine(line)) {
            if (topic < 0 || shared) throw "help.txt: page text outside a topic of its own";
            const std::string_view text = pageText(line);
            for (std::size_t i = 0; i < text.size(); ++i) {
                st.pages[static_cast<std::size_t>(lines) * kHelpLineWidth + i] = text[i];
            }
            ++lines;
            ++topicLines;
            continue;
        }
        if (lines % kHelpPageLines != 0) throw "help.txt: a page has fewer than 11 lines";
        if (line.empty() || line[0] == '#') continue;
        constexpr std::string_view kTopic = "@topic ";
        if (line.substr(0, kTopic.size()) != kTopic) {
            throw "help.txt: a line that is no page line, comment or @topic";
        }
        finishTopic();
        std::size_t i = kTopic.size();
        topic = parseNumber(line, i);
        if (defined[topic]) throw "help.txt: a topic given twice";
        defined[topic] = true;
        while (i < line.size() && line[i] == ' ') ++i;
        shared = i < line.size() && line[i] == '=';
        if (shared) {
            const int from = parseNumber(line, ++i);
            if (!defined[from] || st.topics[from].pageCount == 0) {
                throw "help.txt: a topic shares pages not given before it";
            }
            st.topics[topic] = st.topics[from];
        } else {
            st.topics[topic].firstPage = static_cast<uint16_t>(lines / kHelpPageLines);
        }
        while (i < line.size() && line[i] == ' ') ++i;
        if (i != line.size()) throw "help.txt: something after the topic number";
        topicLines = 0;
    }
    finishTopic();
    for (int t = 0; t < kHelpTopicCount; ++t) {
        if (!defined[t]) throw "help.txt: a topic is missing";
        if (st.topics[t].pageCount != kPageCounts[t]) {
            throw "help.txt: a topic has the wrong number of pages";
        }
        checkMarkers(st, st.topics[t]);
    }
    return st;
}

constexpr Store kStore = buildStore();

}  // namespace

int helpPageCount(int topic) {
    if (topic < 0 || topic >= kHelpTopicCount) return 0;
    return kStore.topics[topic].pageCount;
}

std::string_view helpPage(int topic, int page) {
    if (page < 0 || page >= helpPageCount(topic)) return {};
    const std::size_t first =
        static_cast<std::size_t>(kStore.topics[topic].firstPage + page) * kHelpPageBytes;
    return std::string_view(kStore.pages.data() + first, kHelpPageBytes);
}

}  // namespace korvante
