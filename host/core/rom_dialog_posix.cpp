// No ROM file dialog on this platform: the ROM comes from the command line
// or the default path.

#include "host/rom_loader.hpp"

namespace krvl {

bool rom_dialog_available() { return false; }

std::filesystem::path choose_rom_file() { return {}; }

void show_rom_error(std::string_view) {}

} // namespace krvl
