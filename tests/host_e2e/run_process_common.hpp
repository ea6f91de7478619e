#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace krvl_e2e {
inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
// Console output in text mode ends lines with CR LF on Windows.
inline std::string without_carriage_returns(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
    return out;
}
} // namespace krvl_e2e
