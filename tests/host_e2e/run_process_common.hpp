#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_bytes.hpp"

namespace krvl_e2e {
using krvl_test::read_file;
// Console output in text mode ends lines with CR LF on Windows.
inline std::string without_carriage_returns(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
    return out;
}

// Polls until ready() holds or the deadline passes: false when it passed.
template <typename Ready>
bool wait_until(Ready ready, std::chrono::seconds deadline = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// How many of `lines` the text holds in this order, each after the one before
// it: lines.size() when it holds them all.
inline std::size_t find_in_order(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t found = text.find(lines[i], at);
        if (found == std::string::npos) return i;
        at = found + lines[i].size();
    }
    return lines.size();
}

// What a run of the conformance game prints, in this order, when it is
// stopped from outside (a console's Ctrl+C, a signal) once its catalogues are
// loaded: its shutdown, from the window's close to the final save's status.
inline std::vector<std::string> stopped_run_lines(bool windowed) {
    std::vector<std::string> lines = {
        "[Host] Result: 4 / 4 catalogues verified in RDRAM.\n",
        "\n[Host] Karvelo runner completed.\n",
        "[Native render] Average: ",
        "  [Save Status] NVRAM EEPROM save verified at saves/krvl_usa.bin (2048 bytes).\n",
    };
    if (windowed) lines.insert(lines.begin(), "\n[Host] Window closed. Shutting down.\n");
    return lines;
}
} // namespace krvl_e2e
