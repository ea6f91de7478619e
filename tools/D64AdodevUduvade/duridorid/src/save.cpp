#include "recomp/save.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "game_internal.hpp"
#include "recomp/files.hpp"
#include "zaziridured/error_handling.hpp"
#include "zaziridured/rdram.hpp"

namespace {

constexpr const char* save_folder = "saves";
constexpr int changes_per_write = 129;
// After a failed write the saving thread tries again on its own, no sooner
// than this, so that a change is not lost while another program holds the
// file and a disk that refuses every write is not hammered.
constexpr std::chrono::milliseconds failed_write_retry_pause{1000};

struct SaveContext {
    // Guards save_buffer and change_generation. Held only for byte copies.
    std::mutex buffer_mutex;
    std::vector<uint8_t> save_buffer;
    // Bumped under buffer_mutex by every change of the buffer.
    uint64_t change_generation = 0;

    // Serialises file work: writing the save file, switching to another one
    // and reloading the buffer. Taken before buffer_mutex, never after it.
    std::mutex file_mutex;
    std::filesystem::path save_file_path; // written under file_mutex and path_mutex
    uint64_t written_generation = 0;      // under file_mutex: the generation on disk

    std::mutex path_mutex; // lets readers of the path avoid waiting on the disk

    moodycamel::LightweightSemaphore write_signal;
    // Guards saving_thread: the runtime and the host both join it at
    // shutdown, possibly at once, and only one join may run.
    std::mutex thread_mutex;
    std::thread saving_thread;
    std::atomic<uint64_t> write_count{0};
    std::atomic<bool> last_write_failed{false};
    std::atomic<int64_t> quiet_period_us{10000};

    std::mutex hook_mutex;
    std::function<void()> write_hook; // under hook_mutex
};

SaveContext& ctx() {
    static SaveContext* context = new SaveContext(); // outlives every thread
    return *context;
}

std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void set_save_file_path(const std::string& sub_folder, const std::string& name) {
    std::filesystem::path path = recomp::get_config_path();
    path /= save_folder;
    if (!sub_folder.empty()) {
        path /= utf8_path(sub_folder);
    }
    path /= utf8_path(name + ".bin");
    SaveContext& c = ctx();
    std::lock_guard lock{c.path_mutex};
    c.save_file_path = std::move(path);
}

// Fills the buffer from the file (or its backup). Caller holds file_mutex.
// The buffer is rebuilt from zeros, so a shorter file never leaves bytes of
// a previous save behind it.
void read_save_file() {
    SaveContext& c = ctx();
    const std::filesystem::path& path = c.save_file_path;
    std::vector<uint8_t> data(get_save_size(recomp::get_save_type()), 0);

    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        std::string text = "Failed to create the save folder \"" + path.parent_path().string() + "\": " + ec.message();
        zaziridured::error_handling::message_box(text.c_str());
    }

    std::ifstream in = recomp::open_input_file_with_backup(path, std::ios_base::binary);
    if (in.good() && !data.empty()) {
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }

    std::lock_guard lock{c.buffer_mutex};
    c.save_buffer = std::move(data);
    c.written_generation = c.change_generation;
}

// Writes the buffer when it holds changes that are not on disk. Caller holds
// file_mutex. The buffer is copied under its mutex and written without it,
// so the game never waits for the disk. Returns false when changes stay
// unwritten because the write failed. The message is shown once per run of
// failures, not for every retry.
bool write_pending_changes() {
    SaveContext& c = ctx();
    std::vector<uint8_t> snapshot;
    uint64_t generation;
    {
        std::lock_guard lock{c.buffer_mutex};
        if (c.change_generation == c.written_generation) {
            c.last_write_failed.store(false);
            return true;
        }
        snapshot = c.save_buffer;
        generation = c.change_generation;
    }
    std::function<void()> hook;
    {
        std::lock_guard lock{c.hook_mutex};
        hook = c.write_hook;
    }
    if (hook) {
        hook();
    }
    const std::filesystem::path path = c.save_file_path;
    bool committed = false;
    std::ofstream out = recomp::open_output_file_with_backup(path, std::ios_base::binary);
    if (out.is_open()) {
        out.write(reinterpret_cast<const char*>(snapshot.data()), static_cast<std::streamsize>(snapshot.size()));
        // Commits only when every byte reached the temporary file.
        committed = recomp::finalize_output_file_with_backup(path, out);
    }
    if (committed) {
        c.written_generation = generation;
        c.write_count.fetch_add(1);
        c.last_write_failed.store(false);
        return true;
    }
    if (!c.last_write_failed.exchange(true)) {
        zaziridured::error_handling::message_box(
            "Failed to write to the save file. Check your file permissions and whether the save folder has been "
            "moved to Dropbox or similar, as this can cause issues.");
    }
    return false;
}

bool update_save_file() {
    std::lock_guard lock{ctx().file_mutex};
    return write_pending_changes();
}

void saving_thread_func() {
    SaveContext& c = ctx();
    // A failed write stays armed: the thread tries again without waiting for
    // the game to change the buffer once more.
    bool retry_armed = false;
    std::chrono::steady_clock::time_point retry_at{};
    while (!zaziridured::is_exited()) {
        int countdown = changes_per_write;
        bool changed = false;
        while (c.write_signal.wait(c.quiet_period_us.load())) {
            changed = true;
            if (--countdown == 0) {
                break;
            }
        }
        if (changed || (retry_armed && std::chrono::steady_clock::now() >= retry_at)) {
            retry_armed = !update_save_file();
            retry_at = std::chrono::steady_clock::now() + failed_write_retry_pause;
        }
    }
    // A change made just before the exit is still written.
    update_save_file();
}

bool refuse_buffer_range(const char* what, uint64_t offset, uint64_t count, uint64_t size) {
    std::fprintf(stderr,
                 "[ERROR] Save %s refused: bytes 0x%llX to 0x%llX are outside the 0x%llX-byte save buffer\n", what,
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset + count),
                 static_cast<unsigned long long>(size));
    return false;
}

bool refuse_rdram_range(const char* what, int32_t game_addr, uint64_t count) {
    std::fprintf(stderr, "[ERROR] Save %s refused: game memory 0x%08X + 0x%llX bytes is outside RDRAM\n", what,
                 static_cast<uint32_t>(game_addr), static_cast<unsigned long long>(count));
    return false;
}

// An empty sub-folder means none; an empty name is the file ".bin".
bool save_name_allowed(const std::string& name) { return name.empty() || recomp::is_plain_file_name(name); }

bool buffer_range_ok(const std::vector<uint8_t>& buffer, uint32_t offset, uint32_t count) {
    return static_cast<uint64_t>(offset) + count <= buffer.size();
}

} // namespace

uint64_t get_save_size(recomp::SaveType type) {
    switch (type) {
    case recomp::SaveType::None:
        return 0;
    case recomp::SaveType::Eeprom4k:
        return 512;
    case recomp::SaveType::Eeprom16k:
        return 2048;
    case recomp::SaveType::Sram:
        return 32768;
    case recomp::SaveType::FlashRam:
    case recomp::SaveType::AnyMedium:
        return 131072;
    }
    return 0;
}

bool save_write(uint8_t* rdram, int32_t game_addr, uint32_t offset, uint32_t count) {
    if (count != 0 && !zaziridured::rdram_range_valid(game_addr, count)) {
        return refuse_rdram_range("write", game_addr, count);
    }
    SaveContext& c = ctx();
    {
        std::lock_guard lock{c.buffer_mutex};
        if (!buffer_range_ok(c.save_buffer, offset, count)) {
            return refuse_buffer_range("write", offset, count, c.save_buffer.size());
        }
        const uint64_t base = static_cast<uint64_t>(zaziridured::rdram_offset(game_addr));
        for (uint32_t k = 0; k < count; k++) {
            c.save_buffer[offset + k] = rdram[(base + k) ^ 3];
        }
        c.change_generation++;
    }
    c.write_signal.signal();
    return true;
}

bool save_read(uint8_t* rdram, int32_t game_addr, uint32_t offset, uint32_t count) {
    if (count != 0 && !zaziridured::rdram_range_valid(game_addr, count)) {
        return refuse_rdram_range("read", game_addr, count);
    }
    SaveContext& c = ctx();
    std::lock_guard lock{c.buffer_mutex};
    if (!buffer_range_ok(c.save_buffer, offset, count)) {
        return refuse_buffer_range("read", offset, count, c.save_buffer.size());
    }
    const uint64_t base = static_cast<uint64_t>(zaziridured::rdram_offset(game_addr));
    for (uint32_t k = 0; k < count; k++) {
        rdram[(base + k) ^ 3] = c.save_buffer[offset + k];
    }
    return true;
}

bool save_write_ptr(const void* src, uint32_t offset, uint32_t count) {
    SaveContext& c = ctx();
    {
        std::lock_guard lock{c.buffer_mutex};
        if (!buffer_range_ok(c.save_buffer, offset, count)) {
            return refuse_buffer_range("write", offset, count, c.save_buffer.size());
        }
        if (count != 0) {
            std::memcpy(c.save_buffer.data() + offset, src, count);
        }
        c.change_generation++;
    }
    c.write_signal.signal();
    return true;
}

bool save_clear(uint32_t offset, uint32_t count, uint8_t value) {
    SaveContext& c = ctx();
    {
        std::lock_guard lock{c.buffer_mutex};
        if (!buffer_range_ok(c.save_buffer, offset, count)) {
            return refuse_buffer_range("clear", offset, count, c.save_buffer.size());
        }
        if (count != 0) {
            std::memset(c.save_buffer.data() + offset, value, count);
        }
        c.change_generation++;
    }
    c.write_signal.signal();
    return true;
}

namespace zaziridured {

void init_saving(uint8_t* rdram) {
    (void)rdram;
    SaveContext& c = ctx();
    const std::optional<std::u8string> game_id = recomp::internal::started_game_id();
    if (!game_id.has_value()) {
        // Quit cleared the game while it was starting: nothing will be saved.
        return;
    }
    {
        std::lock_guard lock{c.file_mutex};
        set_save_file_path("", std::string(game_id->begin(), game_id->end()));
        read_save_file();
    }
    std::lock_guard lock{c.thread_mutex};
    if (!c.saving_thread.joinable()) {
        c.saving_thread = std::thread(saving_thread_func);
    }
}

void join_saving_thread() {
    SaveContext& c = ctx();
    {
        // A second joiner waits here until the first has seen the thread end.
        std::lock_guard lock{c.thread_mutex};
        if (c.saving_thread.joinable()) {
            c.saving_thread.join();
        }
    }
    // Changes made after the thread's last pass.
    update_save_file();
}

bool change_save_file(const std::string& sub_folder, const std::string& name) {
    // Both names may come from a mod (its id and a name its code chose): each
    // must be one plain name, so that the file stays inside the saves folder.
    if (!save_name_allowed(sub_folder) || !save_name_allowed(name)) {
        std::fprintf(stderr,
                     "[ERROR] Save file change refused: the folder \"%s\" and the name \"%s\" must be plain names "
                     "inside the saves folder (no \"..\", separators, drives or NUL)\n",
                     sub_folder.c_str(), name.c_str());
        return false;
    }
    SaveContext& c = ctx();
    std::lock_guard lock{c.file_mutex};
    write_pending_changes();
    set_save_file_path(sub_folder, name);
    read_save_file();
    return true;
}

std::filesystem::path get_save_file_path() {
    SaveContext& c = ctx();
    std::lock_guard lock{c.path_mutex};
    return c.save_file_path;
}

uint64_t get_save_file_write_count() { return ctx().write_count.load(); }

bool save_changes_written() { return !ctx().last_write_failed.load(); }

void set_save_quiet_period(std::chrono::milliseconds period) {
    ctx().quiet_period_us.store(std::chrono::duration_cast<std::chrono::microseconds>(period).count());
}

void set_save_write_hook(std::function<void()> hook) {
    SaveContext& c = ctx();
    std::lock_guard lock{c.hook_mutex};
    c.write_hook = std::move(hook);
}

} // namespace zaziridured
