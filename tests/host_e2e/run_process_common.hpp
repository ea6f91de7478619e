#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
} // namespace krvl_e2e
