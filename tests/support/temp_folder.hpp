#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away. The name is unique across processes
// (random) and within one (a counter), so parallel tests never share one.

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "file_bytes.hpp"

namespace krvl_test {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "krvl_test") {
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                (prefix + "_" + std::to_string(rd()) + "_" + std::to_string(rd()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace krvl_test
