#pragma once
// The program folder of the end-to-end runs: a private copy of krvl_native
// with the conformance game's ROM at the default path, and helpers to read
// what a run leaves in it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/rom_loader.hpp"
#include "krvl_conformance_layout.h"
#include "run_process.hpp"
#include "run_process_common.hpp"
#include "file_bytes.hpp"
#include "temp_folder.hpp"

namespace krvl_game_e2e {

namespace fs = std::filesystem;

inline const fs::path default_rom = "karvelo_rom/normalized/Karvelo (USA).z64";

inline fs::path product() { return krvl::executable_directory() / KRVL_GAME_E2E_PRODUCT; }
inline fs::path built_rom() { return krvl::executable_directory() / KRVL_GAME_E2E_ROM; }

using krvl_test::read_bytes;
using krvl_test::write_bytes;

// A copy of the program folder: the program, its ROM at the default path,
// and the files a run writes beside it. Runs start in this folder.
class ProgramFolder {
public:
    explicit ProgramFolder(const std::vector<std::uint8_t>* rom = nullptr) : folder_("krvl_game_e2e"), path_(folder_.path()) {
        fs::create_directories(path_ / default_rom.parent_path());
        fs::copy_file(product(), path_ / product().filename(), fs::copy_options::overwrite_existing);
        if (rom != nullptr) write_bytes(path_ / default_rom, *rom);
        else fs::copy_file(built_rom(), path_ / default_rom, fs::copy_options::overwrite_existing);
    }
    // Leaves the folder before it is removed.
    ~ProgramFolder() {
        std::error_code ec;
        fs::current_path(fs::temp_directory_path(), ec);
    }
    krvl_e2e::ProcessResult run(const std::vector<std::string>& args,
                                std::vector<std::pair<std::string, std::string>> env = {}) const {
        prepare_start(env);
        return krvl_e2e::run_process(path_ / product().filename(), args, env);
    }
    // The program started and left running, for tests that act on it.
    krvl_e2e::RunningProcess start(const std::vector<std::string>& args,
                                   std::vector<std::pair<std::string, std::string>> env = {}) const {
        prepare_start(env);
        return krvl_e2e::RunningProcess(path_ / product().filename(), args, env);
    }
    const fs::path& path() const { return path_; }

private:
    // Runs start in the folder, since the default ROM path is relative to
    // the starting folder, on SDL's dummy video and audio drivers.
    void prepare_start(std::vector<std::pair<std::string, std::string>>& env) const {
        fs::current_path(path_);
        env.emplace_back("SDL_VIDEODRIVER", "dummy");
        env.emplace_back("SDL_AUDIODRIVER", "dummy");
    }

    krvl_test::TempFolder folder_;
    const fs::path& path_;
};

// The boot count the conformance game keeps in its save file (0 when the
// file is missing or short).
inline std::uint32_t saved_boot_count(const fs::path& save) {
    const std::vector<std::uint8_t> bytes = read_bytes(save);
    if (bytes.size() < KRVL_SAVE_BYTES) return 0;
    return std::uint32_t(bytes[8]) << 24 | std::uint32_t(bytes[9]) << 16 | std::uint32_t(bytes[10]) << 8 | bytes[11];
}

} // namespace krvl_game_e2e
