#pragma once
// Temporary folders and small file helpers for the configuration tests.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace config_test {

// A fresh folder below the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() /
                ("krvl_cfg_" + std::to_string(seed()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << bytes;
}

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
