// The host streams the receive-path benchmarks feed: plain text, the BBS art fixtures and a VT100
// host session. KORVANTE_FIXTURES names the fixtures' directory, by default ../shared/fixtures
// beside the checkout.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvante::bench {

inline std::filesystem::path fixturesDir() {
    if (const char* env = std::getenv("KORVANTE_FIXTURES")) return env;
    return std::filesystem::path(__FILE__).parent_path().parent_path() / ".." / "shared" /
           "fixtures";
}

// Numbered lines of 78 letters and CR LF.
inline std::string plainTextStream(size_t bytes) {
    std::string s;
    for (int line = 0; s.size() < bytes; ++line) {
        std::string text = "Line " + std::to_string(line) + ": ";
        while (text.size() < 78) text += static_cast<char>('a' + (text.size() + line) % 26);
        s += text + "\r\n";
    }
    return s;
}

// The art files one after another, each after a colour reset and a clear, repeated to about
// `bytes`; empty if none is found.
inline std::string ansiArtStream(size_t bytes) {
    std::vector<std::filesystem::path> paths;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fixturesDir() / "ansi", ec))
        if (e.path().extension() == ".ans") paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::string all;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        all += "\x1b[0m\x1b[2J";
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string s;
    while (!all.empty() && s.size() < bytes) s += all;
    return s;
}

// A VT100 host: a scrolling region, line-drawing boxes, cursor positioning, attributes, tabs.
inline std::string vt100HostStream(size_t bytes) {
    std::string page = "\x1b[2J\x1b[1;1H\x1b[5;20r";
    for (int r = 5; r <= 20; ++r) {
        page += "\x1b[" + std::to_string(r) + ";1H\x1b(0lqqqqqqqqqqqqqqqqqqqqk\x1b(B";
        page += "\x1b[1m field\x1b[0m\tvalue " + std::to_string(r) + "\t\x1b[4mmore\x1b[m\x1b[K";
    }
    page += "\x1b[20;1H";
    for (int i = 0; i < 30; ++i)
        page += "scrolling line in the region " + std::to_string(i) + "\n\r";
    page += "\x1b[1;24r";
    std::string s;
    while (s.size() < bytes) s += page;
    return s;
}

}  // namespace korvante::bench
