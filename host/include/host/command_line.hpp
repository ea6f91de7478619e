#pragma once
// The command line of krvl_native, the start-up banner and the choice of the
// ROM path. Pure logic: main feeds it the words and prints what it returns.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krvl {

using NativeString = std::filesystem::path::string_type;

inline constexpr std::string_view default_rom_path = "karvelo_rom/normalized/Karvelo (USA).z64";

struct RunOptions {
    bool headless = false;
    bool graphics_check = false;
    bool intro_check = false;
    bool presentation_check = false;
    bool resolution_check = false;
    bool verify_only = false;
    bool rom_given = false;
    std::filesystem::path rom_path{std::string(default_rom_path)};
    std::int32_t render_height = -1;        // -1: not given
    std::int32_t original_resolution = -2;  // -2: not given
    int seconds = 4;                        // 1..3600
};

struct CommandLineResult {
    enum class Action { Run, Exit };
    Action action = Action::Run;
    int exit_status = 0;
    std::string out_text; // for standard output (the usage line)
    std::string err_text; // for standard error
    RunOptions options;
};

// The banner printed first by main.
std::string banner_text();
std::string usage_text();

// The words of this process's command line after the program name, split
// the way the platform splits it; nothing when it cannot be read or split.
std::optional<std::vector<NativeString>> command_line_words();

// Start-up lines.
std::string verified_rom_line(std::size_t size);          // "[Host] Verified Karvelo USA v0 (N bytes).\n"
std::string internal_resolution_line(std::int32_t height); // "[Graphics] Internal resolution: ..."

// Parses the words after the program name, then checks the combinations.
CommandLineResult parse_command_line(std::span<const NativeString> words);

// "game" -1, "off" 0, "half" 1, "full" 2 (case-sensitive); anything else -2.
std::int32_t original_resolution_value(std::string_view word);
std::int32_t original_resolution_value(std::wstring_view word);

// The leading integer of a word the way the C runtime's atoi reads it,
// saturated to the int range.
int parse_leading_int(std::span<const NativeString::value_type> word);

// How the ROM path is settled before the image is read.
struct RomChoice {
    enum class Action { Load, ExitQuietly, Fail };
    Action action = Action::Load;
    std::filesystem::path path; // absolute when Load
    std::string error;          // when Fail (without "[ERROR] ")
};

// rom_exists: whether options.rom_path names something (status readable and
// not "not found"). A missing path with no ROM given, no --verify-rom and no
// --headless opens the dialog where the platform has one; elsewhere it is an
// error naming --rom and the default path. The path is made absolute against
// start_dir.
RomChoice choose_rom_path(const RunOptions& options, const std::filesystem::path& start_dir, bool rom_exists,
                          bool dialog_available, std::filesystem::path (*dialog)());

// The status test of the ROM choice: false when the path does not exist or
// its status cannot be read.
bool rom_path_exists(const std::filesystem::path& path);

} // namespace krvl
