#pragma once
// Temporary folders and small file helpers for the configuration tests.

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_folder.hpp"

namespace config_test {

using TempDir = krvl_test::TempFolder;

// The bytes of a file as a string, and the file made of exactly these bytes.
inline std::string read_bytes(const std::filesystem::path& path) { return krvl_test::read_file(path); }
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) { krvl_test::write_file(path, bytes); }

inline std::filesystem::path with_suffix(std::filesystem::path path, const char* suffix) {
    path += suffix;
    return path;
}

// `text` as a text-mode stream of this platform stores it on disk ("\n"
// becomes the platform's line break).
inline std::string as_text_file_bytes(const std::string& text, const std::filesystem::path& scratch) {
    {
        std::ofstream out{scratch};
        out << "\n";
    }
    const std::string newline = read_bytes(scratch);
    std::filesystem::remove(scratch);
    std::string result;
    for (char c : text) {
        if (c == '\n') {
            result += newline;
        } else {
            result += c;
        }
    }
    return result;
}

} // namespace config_test
