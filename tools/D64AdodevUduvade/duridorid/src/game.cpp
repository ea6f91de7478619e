#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "recomp/game.hpp"
#include "game_internal.hpp"
#include "recomp/mods.hpp"
#include "zaziridured/callbacks.hpp"
#include "zaziridured/error_handling.hpp"

// Process-wide state of the game runtime, in the order of its construction.
namespace {
std::mutex game_roms_mutex;
std::mutex current_game_mutex;
} // namespace

namespace recomp {
std::mutex mod_context_mutex;
}

namespace {
std::filesystem::path config_path;
std::unordered_map<std::u8string, recomp::GameEntry> game_roms;
// Built before the mod context, so still alive when the context's destructor
// writes its last batch of option files (which name the project version).
recomp::Version project_version{};
std::unique_ptr<recomp::mods::ModContext> mod_context = std::make_unique<recomp::mods::ModContext>();
std::unordered_set<std::u8string> valid_game_roms;
std::string current_game_mode_id;
std::optional<std::u8string> current_game;
moodycamel::LightweightSemaphore graphics_shutdown_ready;
// The Gfx thread waits on it before it shuts the renderer down.
const bool graphics_shutdown_wait_set = [] {
    zaziridured::set_graphics_shutdown_wait([] { graphics_shutdown_ready.wait(); });
    return true;
}();

recomp::SaveType save_type = recomp::SaveType::None;
std::atomic<bool> exited{false};
std::atomic<recomp::GameStatus> game_status{recomp::GameStatus::Waiting};
// Waiters for a status change sleep on a condition variable rather than on
// the atomic itself: the atomic wait of the Windows build's C++ library can
// miss a notification made just as the waiter goes to sleep, which left the
// start routine waiting for ever for a start that had already been asked.
std::mutex game_status_mutex;
std::condition_variable game_status_changed;

// Changes the status and wakes every waiter.
template <class Change>
void change_game_status(Change change) {
    {
        std::lock_guard lock{game_status_mutex};
        change();
    }
    game_status_changed.notify_all();
}
} // namespace

namespace recomp {

mods::ModContext& get_mod_context() { return *mod_context; }

bool register_game(const GameEntry& entry) {
    if (entry.display_name.empty()) {
        zaziridured::error_handling::message_box("Game display name was not set.");
        zaziridured::error_handling::quick_exit("tools/D64AdodevUduvade/duridorid/src/recomp", 78, "register_game", 1);
    }
    {
        std::lock_guard lock{game_roms_mutex};
        game_roms.try_emplace(entry.game_id, entry);
    }
    if (!entry.mod_game_id.empty()) {
        std::lock_guard lock{mod_context_mutex};
        mod_context->register_game(entry.mod_game_id);
    }
    return true;
}

void start_game(const std::u8string& game_id, const std::string& game_mode_id) {
    {
        // Released before the mod context is taken: a mod load runs under the
        // mod context's lock and may quit, which takes the current game's lock.
        std::lock_guard lock{current_game_mutex};
        current_game_mode_id = game_mode_id;
        current_game = game_id;
        change_game_status([] { game_status.store(GameStatus::Running); });
    }
    std::lock_guard mod_lock{mod_context_mutex};
    mod_context->set_latest_game_mode_id(game_mode_id);
}

std::string current_game_id() {
    std::optional<std::u8string> id;
    {
        std::lock_guard lock{current_game_mutex};
        id = current_game;
    }
    // Thrown after the lock is released.
    const std::u8string& value = id.value();
    return std::string(value.begin(), value.end());
}

const GameEntry* current_game_entry() {
    std::u8string id;
    {
        std::lock_guard lock{current_game_mutex};
        if (!current_game.has_value()) {
            return nullptr;
        }
        id = *current_game;
    }
    std::lock_guard lock{game_roms_mutex};
    auto it = game_roms.find(id);
    return it == game_roms.end() ? nullptr : &it->second;
}

SaveType get_save_type() { return save_type; }
void set_save_type(SaveType type) { save_type = type; }

bool eeprom_allowed() {
    return save_type == SaveType::Eeprom4k || save_type == SaveType::Eeprom16k || save_type == SaveType::AnyMedium;
}
bool sram_allowed() { return save_type == SaveType::Sram || save_type == SaveType::AnyMedium; }
bool flashram_allowed() { return save_type == SaveType::FlashRam || save_type == SaveType::AnyMedium; }

void register_config_path(std::filesystem::path path) { config_path = std::move(path); }
std::filesystem::path get_config_path() { return config_path; }
const Version& get_project_version() { return project_version; }

GameStatus get_game_status() { return game_status.load(); }
void wait_game_status_change(GameStatus old) {
    std::unique_lock lock{game_status_mutex};
    game_status_changed.wait(lock, [old] { return game_status.load() != old; });
}

} // namespace recomp

namespace recomp::internal {

const GameEntry* find_game(const std::u8string& game_id) {
    std::lock_guard lock{game_roms_mutex};
    auto it = game_roms.find(game_id);
    return it == game_roms.end() ? nullptr : &it->second;
}

std::vector<const GameEntry*> registered_games() {
    std::lock_guard lock{game_roms_mutex};
    std::vector<const GameEntry*> games;
    for (const auto& [id, entry] : game_roms) {
        games.push_back(&entry);
    }
    return games;
}

void add_valid_game_rom(const std::u8string& game_id) { valid_game_roms.insert(game_id); }
bool is_valid_game_rom(const std::u8string& game_id) { return valid_game_roms.contains(game_id); }

std::optional<std::u8string> started_game_id() {
    std::lock_guard lock{current_game_mutex};
    return current_game;
}

std::string current_game_mode_id() {
    std::lock_guard lock{current_game_mutex};
    return ::current_game_mode_id;
}

void set_project_version(const Version& version) { project_version = version; }
void signal_graphics_shutdown_ready() { graphics_shutdown_ready.signal(); }
void return_to_waiting() {
    // Once quit was asked for, the start thread must end rather than wait for
    // a start that will never come: quit only moves Waiting to Quit, so a
    // start that fails after it goes to Quit itself. Under the status lock,
    // which quit takes after setting exited, the two cannot cross.
    change_game_status([] {
        game_status.store(exited.load() ? recomp::GameStatus::Quit : recomp::GameStatus::Waiting);
    });
}

} // namespace recomp::internal

namespace zaziridured {

bool is_game_started() { return game_status.load() != recomp::GameStatus::Waiting; }

bool is_exited() { return exited.load(); }

void quit() {
    exited.exchange(true);
    change_game_status([] {
        recomp::GameStatus expected = recomp::GameStatus::Waiting;
        game_status.compare_exchange_strong(expected, recomp::GameStatus::Quit);
    });
    std::lock_guard lock{current_game_mutex};
    current_game.reset();
}

} // namespace zaziridured
