// Stored ROM images of the start routine: a user's ROM is checked, put in
// big-endian order and kept in the configuration folder; a stored image is
// valid while its XXH3 hash matches the game's.
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <xxhash.h>

#include "krvl/durable_file.hpp"
#include "game_internal.hpp"
#include "recomp/launcher.hpp"
#include "recomp/pi.hpp"

namespace {

// The same four bytes in three orders: word-swapped reverses each group of four, and
// halfword-swapped swaps the bytes of each pair.
constexpr std::array<uint8_t, 4> big_endian_start{0x80, 0x37, 0x12, 0x40};
constexpr std::array<uint8_t, 4> word_swapped_start{0x40, 0x12, 0x37, 0x80};
constexpr std::array<uint8_t, 4> halfword_swapped_start{0x37, 0x80, 0x40, 0x12};
constexpr size_t internal_name_offset = 0x20;
// Masks XORed with a byte's index within its group of four: 1 swaps positions 0 and 1 and
// positions 2 and 3, while 3 reverses the group.
constexpr uint32_t swap_halfword_bytes = 1;
constexpr uint32_t reverse_word_bytes = 3;

bool starts_with(std::span<const uint8_t> rom, const std::array<uint8_t, 4>& start) {
    return std::memcmp(rom.data(), start.data(), start.size()) == 0;
}

// The game's internal name at 0x20, compared only where the image holds it.
bool internal_name_matches(std::span<const uint8_t> rom, const std::string& name) {
    // An image that ends before the name would end cannot hold it, so it counts as no match
    // instead of being read past its data.
    if (rom.size() < internal_name_offset + name.size()) {
        return false;
    }
    return std::memcmp(rom.data() + internal_name_offset, name.data(), name.size()) == 0;
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

} // namespace

namespace recomp::launcher {

RomByteOrder check_rom_start(std::span<const uint8_t> rom) {
    // Four bytes are compared, so an image of three or fewer cannot be classified.
    if (rom.size() <= 3) {
        return RomByteOrder::Unknown;
    }
    if (starts_with(rom, big_endian_start)) return RomByteOrder::BigEndian;
    if (starts_with(rom, word_swapped_start)) return RomByteOrder::WordSwapped;
    if (starts_with(rom, halfword_swapped_start)) return RomByteOrder::HalfwordSwapped;
    return RomByteOrder::Unknown;
}

// Each group of four is copied aside and byte k is written to position k XOR index_mask; e.g. mask
// 3 turns 40 12 37 80 into 80 37 12 40. Bytes after the last full group are left alone.
void byteswap_data(std::span<uint8_t> data, uint32_t index_mask) {
    std::array<uint8_t, 4> group{};
    for (size_t base = 0; base + 4 <= data.size(); base += 4) {
        std::memcpy(group.data(), data.data() + base, 4);
        for (uint32_t k = 0; k < 4; k++) {
            data[base + (k ^ index_mask)] = group[k];
        }
    }
}

uint64_t rom_hash(std::span<const uint8_t> data) { return XXH3_64bits(data.data(), data.size()); }

bool check_hash(std::span<const uint8_t> data, uint64_t expected_hash) { return rom_hash(data) == expected_hash; }

// Empty when the file cannot be opened or a read fails, which callers cannot tell apart from an
// empty file.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return {};
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return {};
    }
    return bytes;
}

// The data goes to a ".temp" file beside the target and is then moved over it, so the target stays
// untouched until the move; a failed move removes the temporary file.
bool write_file(const std::filesystem::path& path, std::span<const uint8_t> data) {
    std::filesystem::path temp = path;
    temp += ".temp";
    // A failed write removes the temporary file itself.
    if (!krvl::durable::write_flushed(temp, std::as_bytes(data))) {
        return false;
    }
    std::error_code ec;
    if (!krvl::durable::move_over(temp, path, ec)) {
        remove_quietly(temp);
        return false;
    }
    return true;
}

std::filesystem::path stored_rom_path(const GameEntry& game) {
    return get_config_path() / std::filesystem::path(game.stored_filename());
}

// A missing or unreadable file reads as empty and is hashed like any other; an image that fails
// the check is deleted, and errors from that removal are ignored.
bool check_stored_rom(const GameEntry& game) {
    std::filesystem::path path = stored_rom_path(game);
    std::vector<uint8_t> bytes = read_file(path);
    if (!check_hash(bytes, game.rom_hash)) {
        remove_quietly(path);
        return false;
    }
    return true;
}

} // namespace recomp::launcher

namespace recomp {

using namespace launcher;

// Each registered game whose stored image passes check_stored_rom is marked valid; failing images
// are deleted along the way.
void check_all_stored_roms() {
    for (const GameEntry* game : internal::registered_games()) {
        if (check_stored_rom(*game)) {
            internal::add_valid_game_rom(game->game_id);
        }
    }
}

bool is_rom_valid(const std::u8string& game_id) { return internal::is_valid_game_rom(game_id); }

// The image is read and hashed again at boot rather than relying on the validity set, so a file
// changed since it was checked is refused and deleted.
bool load_stored_rom(const std::u8string& game_id) {
    const GameEntry* game = internal::find_game(game_id);
    if (game == nullptr) {
        return false;
    }
    std::filesystem::path path = stored_rom_path(*game);
    std::vector<uint8_t> bytes = read_file(path);
    if (!check_hash(bytes, game->rom_hash)) {
        remove_quietly(path);
        return false;
    }
    set_rom_contents(RomBytes(bytes.begin(), bytes.end()));
    return true;
}

RomValidation select_rom(const std::filesystem::path& rom_path, const std::u8string& game_id) {
    const GameEntry* game = internal::find_game(game_id);
    if (game == nullptr) {
        return RomValidation::UnknownGame;
    }
    std::vector<uint8_t> rom = read_file(rom_path);
    if (rom.empty()) {
        return RomValidation::FileError;
    }
    // Pads with zeros up to a multiple of four so that byteswap_data covers every byte; e.g. 10
    // bytes become 12. The hash below is taken over the padded image.
    rom.resize((rom.size() + 3) & ~size_t{3}, 0);

    switch (check_rom_start(rom)) {
    case RomByteOrder::Unknown:
        return RomValidation::NotARom;
    case RomByteOrder::HalfwordSwapped:
        byteswap_data(rom, swap_halfword_bytes);
        break;
    case RomByteOrder::WordSwapped:
        byteswap_data(rom, reverse_word_bytes);
        break;
    case RomByteOrder::BigEndian:
        break;
    }

    // The hash is taken after conversion to big-endian order, so a ROM in any of the three orders
    // is stored in the same form.
    if (check_hash(rom, game->rom_hash)) {
        return write_file(stored_rom_path(*game), rom) ? RomValidation::Accepted : RomValidation::FileError;
    }
    // A game with no internal name to compare cannot tell revisions from other games, so a hash
    // mismatch counts as another revision.
    if (game->internal_name.empty() || internal_name_matches(rom, game->internal_name)) {
        return RomValidation::OtherRevision;
    }
    return RomValidation::OtherGame;
}

// Empty when there is no current game.
std::string current_mod_game_id() {
    const GameEntry* game = current_game_entry();
    return game == nullptr ? std::string{} : game->mod_game_id;
}

} // namespace recomp
