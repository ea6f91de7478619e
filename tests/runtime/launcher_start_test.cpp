// recomp::start end to end: a small game booted from its stored ROM on the
// "Game Start Thread" (resident code, patch data, boot words, the heap after
// the mods), running game threads, a non-graphics RSP task through the
// runtime's task runner, the guest heap, failed starts, and shutdown, also
// while a start is failing. The runtime quits once per process, so every
// scenario runs in a child process and reports its verdict in its exit
// status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <xxhash.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "recomp/entry_points.hpp"
#include "recomp/heap.hpp"
#include "recomp/launcher.hpp"
#include "recomp/launcher_mods.hpp"
#include "recomp/overlays.hpp"
#include "recomp/save.hpp"
#include "temp_folder.hpp"
#include "zaziridured/callbacks.hpp"
#include "zaziridured/rdram.hpp"
#include "zaziridured/ultra.hpp"

namespace {

namespace zr = zaziridured;
using testing::ExitedWithCode;

// --- what the game and the host saw ------------------------------------------

struct Observed {
    std::atomic<int> entry_calls{0};
    std::atomic<uint64_t> threads_started{0};
    // What the game's initialisation callback found, on the latest start.
    std::atomic<bool> boot_words_ok{false};
    std::atomic<bool> patch_data_ok{false};
    std::atomic<bool> heap_closed_before_init{false};
    std::atomic<uint32_t> heap_block{0};
    std::atomic<bool> task_ran{false};
    std::atomic<bool> task_saw_data{false};
    std::atomic<bool> launcher_running{false};
    std::mutex mutex;
    std::vector<std::string> messages;
};
Observed& seen() {
    static auto* o = new Observed;
    return *o;
}

// Whether the host's message box quits the runtime, as a user closing the
// program at an error message would.
std::atomic<bool> quit_on_message{false};

// Waits for a condition with a generous deadline.
template <class Condition>
bool wait_for(Condition done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// --- the game ------------------------------------------------------------------

constexpr int32_t main_thread_record = static_cast<int32_t>(0x80200000u);
constexpr int32_t child_thread_record = static_cast<int32_t>(0x80201000u);
constexpr int32_t main_stack_top = static_cast<int32_t>(0x80220000u);
constexpr int32_t child_stack_top = static_cast<int32_t>(0x80230000u);
constexpr int32_t task_record = static_cast<int32_t>(0x80240000u);
constexpr int32_t task_data = static_cast<int32_t>(0x80250000u);
constexpr int32_t main_thread_func = static_cast<int32_t>(0x80180000u);
constexpr int32_t child_thread_func = static_cast<int32_t>(0x80180004u);
constexpr uint32_t audio_task_type = 2;
constexpr uint32_t task_data_word = 0xCAFEF00Du;

void child_thread(uint8_t*, recomp_context*) {}

void submit_audio_task(uint8_t* rdram, recomp_context* ctx) {
    zr::write_u32(rdram, task_data, task_data_word);
    for (int w = 0; w < 16; w++) zr::write_u32(rdram, task_record + 4 * w, 0);
    zr::write_u32(rdram, task_record + 0, audio_task_type);
    zr::write_u32(rdram, task_record + 16, 0x80001000u); // microcode
    zr::write_u32(rdram, task_record + 24, static_cast<uint32_t>(task_data));
    ctx->r4 = static_cast<gpr>(static_cast<int64_t>(task_record));
    osSpTaskStartGo_recomp(rdram, ctx);
}

// Whether the main game thread keeps starting threads after its checks
// (else it waits for ever on an empty queue).
bool churn_threads = false;
constexpr int32_t idle_queue = static_cast<int32_t>(0x80260000u);
constexpr int32_t idle_queue_slots = static_cast<int32_t>(0x80260100u);

// Uses the heap and the RSP, then either keeps starting short-lived threads
// for ever (through the shutdown and beyond) or waits.
void main_thread(uint8_t* rdram, recomp_context* ctx) {
    ctx->r4 = 64;
    recomp_alloc(rdram, ctx);
    seen().heap_block = static_cast<uint32_t>(ctx->r2);
    submit_audio_task(rdram, ctx);
    seen().threads_started++;
    if (!churn_threads) {
        osCreateMesgQueue(rdram, idle_queue, idle_queue_slots, 1);
        osRecvMesg(rdram, idle_queue, 0, OS_MESG_BLOCK);
    }
    for (;;) {
        osCreateThread(rdram, child_thread_record, 2, child_thread_func, 0, child_stack_top, 20);
        osStartThread(rdram, child_thread_record);
        seen().threads_started++;
    }
}

// The words the console's boot code leaves for the game: TV type, cartridge
// base, reset type (cold) and memory size.
struct BootWord {
    int32_t address;
    uint32_t value;
};
constexpr BootWord expected_boot_words[] = {
    {static_cast<int32_t>(0x80000300u), 1},
    {static_cast<int32_t>(0x80000308u), 0xB0000000u},
    {static_cast<int32_t>(0x8000030Cu), 0},
    {static_cast<int32_t>(0x80000318u), 0x00800000u},
};
constexpr int32_t reset_type_word = static_cast<int32_t>(0x8000030Cu);

// The project's patch data, which the boot copies to this address.
constexpr int32_t patch_data_address = static_cast<int32_t>(0x80801000u);
constexpr char patch_bytes[] = "patched code";
constexpr size_t patch_size = sizeof patch_bytes - 1;

// The low memory where an arena at the RDRAM base would keep its
// bookkeeping, were the heap used before it is set up.
constexpr int32_t rdram_start = static_cast<int32_t>(0x80000000u);
constexpr uint32_t heap_bookkeeping_bytes = 160;

bool boot_words_hold(const uint8_t* rdram) {
    for (const BootWord& word : expected_boot_words) {
        if (zr::read_u32(rdram, word.address) != word.value) return false;
    }
    return true;
}

bool patch_data_placed(const uint8_t* rdram) {
    for (size_t i = 0; i < patch_size; i++) {
        if (zr::read_u8(rdram, patch_data_address + static_cast<int32_t>(i)) != static_cast<uint8_t>(patch_bytes[i])) {
            return false;
        }
    }
    return true;
}

// The heap is set up after the mods: until then the guest exports hand out
// nothing and leave game memory alone.
bool heap_closed(uint8_t* rdram) {
    recomp_context ctx{};
    ctx.r4 = 64;
    recomp_alloc(rdram, &ctx);
    if (ctx.r2 != 0 || recomp::alloc(rdram, 64) != nullptr) return false;
    for (uint32_t i = 0; i < heap_bookkeeping_bytes; i += 4) {
        if (zr::read_u32(rdram, rdram_start + static_cast<int32_t>(i)) != 0) return false;
    }
    return true;
}

// The game's initialisation callback: runs after the resident code, the
// patch data and the boot words are in place, before mods and the heap.
void map_game_functions(uint8_t* rdram, recomp_context*) {
    seen().boot_words_ok = boot_words_hold(rdram);
    seen().patch_data_ok = patch_data_placed(rdram);
    seen().heap_closed_before_init = heap_closed(rdram);
    recomp::overlays::add_loaded_function(main_thread_func, main_thread);
    recomp::overlays::add_loaded_function(child_thread_func, child_thread);
}

void boot_entry(uint8_t* rdram, recomp_context*) {
    seen().entry_calls++;
    osCreateThread(rdram, main_thread_record, 1, main_thread_func, 0, main_stack_top, 10);
    osStartThread(rdram, main_thread_record);
}

int32_t audio_ucode(uint8_t*, uint32_t) {
    uint32_t word;
    std::memcpy(&word, dmem, 4);
    seen().task_saw_data = word == task_data_word;
    seen().task_ran = true;
    return recomp::rsp::exit_done;
}

recomp::rsp::ucode_func_t get_ucode(const recomp::rsp::OSTask* task) {
    return task->type() == audio_task_type ? &audio_ucode : nullptr;
}

// --- the host ------------------------------------------------------------------

class QuietContext : public zr::renderer::RendererContext {
public:
    bool valid() override { return true; }
    bool update_config(const zr::renderer::GraphicsConfig&, const zr::renderer::GraphicsConfig&) override {
        return true;
    }
    void enable_instant_present() override {}
    void send_dl(const zr::renderer::OSTask*) override {}
    void send_dummy_workload(uint32_t) override {}
    void update_screen() override {}
    void shutdown() override {}
    uint32_t get_display_framerate() const override { return 60; }
    float get_resolution_scale() const override { return 1.0f; }
};

std::unique_ptr<zr::renderer::RendererContext> make_context(uint8_t*, zr::renderer::WindowHandle, bool) {
    return std::make_unique<QuietContext>();
}

std::vector<uint8_t> game_rom() {
    std::vector<uint8_t> rom(0x101000, 0);
    const uint8_t start[] = {0x80, 0x37, 0x12, 0x40};
    std::memcpy(rom.data(), start, 4);
    std::memcpy(rom.data() + 0x20, "START TEST", 10);
    return rom;
}

struct Scenario {
    krvl_test::TempFolder config{"krvl_start"};
    std::vector<std::string> args{"prog"};
    std::vector<char*> argv;
    recomp::Configuration configuration;

    Scenario() {
        std::vector<uint8_t> rom = game_rom();
        recomp::GameEntry game{};
        game.rom_hash = XXH3_64bits(rom.data(), rom.size());
        game.internal_name = "START TEST";
        game.display_name = "Start Test";
        game.game_id = u8"ls_game";
        game.mod_game_id = "lsg";
        game.save_type = recomp::SaveType::Eeprom4k;
        game.entrypoint_address = 0xFFFFFFFF80000400ull;
        game.entrypoint = boot_entry;
        game.on_init_callback = map_game_functions;
        recomp::register_game(game);
        recomp::overlays::register_patches(patch_bytes, patch_size, nullptr, 0);
        recomp::register_config_path(config.path());
        krvl_test::write_bytes(stored_rom(), rom);

        configuration.rsp_callbacks.get_rsp_microcode = get_ucode;
        configuration.renderer_callbacks.create_render_context = make_context;
        configuration.error_handling_callbacks.show_error_message = [](const char* text) {
            {
                std::lock_guard lock{seen().mutex};
                seen().messages.emplace_back(text);
            }
            if (quit_on_message) zr::quit();
        };
        configuration.gfx_callbacks.update_gfx = [](void*) { seen().launcher_running = true; };
    }
    std::filesystem::path stored_rom() const { return config.path() / "ls_game.z64"; }

    void run() {
        for (std::string& a : args) argv.push_back(a.data());
        configuration.argc = static_cast<int>(argv.size());
        configuration.argv = argv.data();
        recomp::start(configuration);
    }
};

std::vector<std::string> messages() {
    std::lock_guard lock{seen().mutex};
    return seen().messages;
}

// A failed start has told the user and gone back to waiting for the next one.
[[maybe_unused]] bool message_and_waiting() {
    return !messages().empty() && recomp::get_game_status() == recomp::GameStatus::Waiting;
}

// Ends the child with a verdict the parent can read.
[[noreturn]] void verdict(bool ok, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", ok ? "PASS" : "FAIL", what.c_str());
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 2);
}

// Quits the runtime from a host thread once `ready` holds.
template <class Condition>
std::thread quit_when(Condition ready) {
    return std::thread([ready] {
        bool ok = wait_for(ready);
        zr::quit();
        if (!ok) verdict(false, "the awaited event never came");
    });
}

// Threads that end and new ones that start in a stream make the OS layer's
// thread-cleanup queue hand a finished thread's producer slot to a new
// thread; the thread sanitizer cannot see the order that the thread library
// gives that reuse, so this case runs in its own executable, outside the
// sanitizer's set.
#ifdef KRVL_LAUNCHER_SHUTDOWN_CASE
void boots_and_survives_shutdown() {
    churn_threads = true;
    Scenario s;
    s.args = {"prog", "--game", "lsg"};
    std::thread quitter = quit_when([] { return seen().task_ran.load() && seen().threads_started.load() > 20; });
    s.run();
    quitter.join();
    // Game threads go on starting threads after the runtime has shut down.
    const uint64_t at_return = seen().threads_started.load();
    bool still_running = wait_for([at_return] { return seen().threads_started.load() > at_return + 50; });
    verdict(still_running && seen().entry_calls == 1 && seen().boot_words_ok && seen().patch_data_ok &&
                seen().heap_closed_before_init && seen().task_saw_data && seen().heap_block == 0x81000000u + 160 + 16,
            "boot " + std::to_string(seen().entry_calls.load()) + " words " +
                std::to_string(seen().boot_words_ok.load()) + " patch " + std::to_string(seen().patch_data_ok.load()) +
                " heap closed " + std::to_string(seen().heap_closed_before_init.load()) + " task " +
                std::to_string(seen().task_saw_data.load()) +
                " heap " + std::to_string(seen().heap_block.load()) + " threads after return " +
                std::to_string(still_running));
}

TEST(LauncherStartDeathTest, BootsFromTheStoredRomAndSurvivesThreadsStartedDuringShutdown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(boots_and_survives_shutdown(), ExitedWithCode(0), "PASS");
}
#else

// The stored image goes bad after the check at start-up: one byte of the
// game's code changes, so the image no longer matches its digest.
void damage_stored_rom(Scenario& s) {
    std::vector<uint8_t> damaged = game_rom();
    damaged[0x800] = 1;
    krvl_test::write_bytes(s.stored_rom(), damaged);
}

void failed_stored_rom_does_not_boot() {
    Scenario s;
    std::thread driver([&s] {
        if (!wait_for([] { return seen().launcher_running.load(); })) verdict(false, "launcher never ran");
        damage_stored_rom(s);
        recomp::start_game(u8"ls_game", "");
        // The message comes first, then the status goes back to Waiting.
        if (!wait_for(message_and_waiting)) verdict(false, "no message, or the start never ended");
        bool refused = seen().entry_calls == 0 && !std::filesystem::exists(s.stored_rom());
        // The launcher waits for the next start, which boots a good image.
        krvl_test::write_bytes(s.stored_rom(), game_rom());
        recomp::start_game(u8"ls_game", "");
        bool booted = wait_for([] { return seen().threads_started.load() > 0; });
        zr::quit();
        if (!refused || !booted) verdict(false, "refused " + std::to_string(refused) + " booted " + std::to_string(booted));
    });
    s.run();
    driver.join();
    auto texts = messages();
    verdict(texts.size() == 1 && texts[0] == "Error opening stored ROM! Please restart this program." &&
                seen().entry_calls == 1,
            texts.empty() ? "no message" : texts[0]);
}

TEST(LauncherStartDeathTest, AFailedStoredRomLoadDoesNotBoot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(failed_stored_rom_does_not_boot(), ExitedWithCode(0), "PASS");
}

// Fails after leaving marks in game memory, as a half-loaded mod may: the
// next start must lay its boot words down again.
std::vector<recomp::mods::ModLoadFailure> failing_mods(const recomp::GameEntry&, const std::string&, uint8_t* rdram,
                                                       int32_t, uint32_t&) {
    zr::write_u32(rdram, reset_type_word, 0xFFFFFFFFu);
    return {{"known_mod", "Mod is missing a dependency", "needs other_mod"}, {"unknown_mod", "Mod is broken", ""}};
}
std::vector<recomp::mods::ModLoadFailure> good_mods(const recomp::GameEntry&, const std::string&, uint8_t*, int32_t load,
                                                    uint32_t& ram_used) {
    ram_used += load == static_cast<int32_t>(0x81000000u) ? 0x2008 : 0;
    return {};
}
bool display_name(const std::string& id, std::string& name) {
    if (id != "known_mod") return false;
    name = "Known Mod";
    return true;
}

void mod_failure_waits_for_next_start() {
    Scenario s;
    recomp::mods::LauncherServices services{};
    services.load_mods = failing_mods;
    services.get_mod_display_name = display_name;
    recomp::mods::set_launcher_services(services);
    s.args = {"prog", "--game", "lsg"};
    std::thread driver([] {
        if (!wait_for(message_and_waiting)) verdict(false, "no message, or the start never ended");
        recomp::mods::LauncherServices fixed{};
        fixed.load_mods = good_mods;
        recomp::mods::set_launcher_services(fixed);
        recomp::start_game(u8"ls_game", "");
        bool booted = wait_for([] { return seen().heap_block.load() != 0; });
        zr::quit();
        if (!booted) verdict(false, "the second start did not boot");
    });
    s.run();
    driver.join();
    auto texts = messages();
    const std::string expected =
        "Error loading mods:\n\nKnown Mod: Mod is missing a dependency (needs other_mod)\nunknown_mod: Mod is broken\n";
    // The heap starts after the RAM that mods took, rounded up to 16; the
    // second start wrote the boot words over what the failed one left.
    verdict(texts.size() == 1 && texts[0] == expected && seen().heap_block == 0x81002010u + 160 + 16 &&
                seen().boot_words_ok && seen().patch_data_ok && seen().heap_closed_before_init,
            (texts.empty() ? std::string("no message") : texts[0]) + " heap " + std::to_string(seen().heap_block) +
                " words " + std::to_string(seen().boot_words_ok.load()) + " patch " +
                std::to_string(seen().patch_data_ok.load()) + " heap closed " +
                std::to_string(seen().heap_closed_before_init.load()));
}

TEST(LauncherStartDeathTest, AModLoadingFailureWaitsForTheNextStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(mod_failure_waits_for_next_start(), ExitedWithCode(0), "PASS");
}

// --- quit while a start is failing ---------------------------------------------

// A start that fails after quit was asked for must let the start thread end:
// recomp::start then returns. Were the failing start to wait again for the
// next one, it would never return; the deadline only has to tell "returns"
// from "never".
constexpr auto start_return_deadline = std::chrono::seconds(30);

void run_expecting_return(Scenario& s) {
    std::atomic<bool> returned{false};
    std::thread watchdog([&returned] {
        if (!wait_for([&returned] { return returned.load(); }, start_return_deadline)) {
            verdict(false, "recomp::start did not return after quit during a failing start");
        }
    });
    const auto began = std::chrono::steady_clock::now();
    s.run();
    returned = true;
    watchdog.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::fprintf(stderr, "recomp::start returned after %lld ms\n", static_cast<long long>(took.count()));
}

std::vector<recomp::mods::ModLoadFailure> quit_then_fail(const recomp::GameEntry&, const std::string&, uint8_t*,
                                                         int32_t, uint32_t&) {
    zr::quit();
    return {{"late_mod", "Mod is broken", ""}};
}

void quit_during_failing_mod_load() {
    Scenario s;
    recomp::mods::LauncherServices services{};
    services.load_mods = quit_then_fail;
    recomp::mods::set_launcher_services(services);
    s.args = {"prog", "--game", "lsg"};
    run_expecting_return(s);
    auto texts = messages();
    verdict(texts.size() == 1 && texts[0] == "Error loading mods:\n\nlate_mod: Mod is broken\n" &&
                seen().entry_calls == 0 && recomp::get_game_status() == recomp::GameStatus::Quit,
            texts.empty() ? "no message" : texts[0]);
}

void quit_during_failing_stored_rom_load() {
    Scenario s;
    quit_on_message = true;
    std::thread driver([&s] {
        if (!wait_for([] { return seen().launcher_running.load(); })) verdict(false, "launcher never ran");
        damage_stored_rom(s);
        recomp::start_game(u8"ls_game", "");
    });
    run_expecting_return(s);
    driver.join();
    auto texts = messages();
    verdict(texts.size() == 1 && texts[0] == "Error opening stored ROM! Please restart this program." &&
                seen().entry_calls == 0 && recomp::get_game_status() == recomp::GameStatus::Quit,
            texts.empty() ? "no message" : texts[0]);
}

TEST(LauncherStartDeathTest, QuitDuringAFailingStartEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quit_during_failing_mod_load(), ExitedWithCode(0), "PASS") << "quit during a failing mod load";
    EXPECT_EXIT(quit_during_failing_stored_rom_load(), ExitedWithCode(0), "PASS")
        << "quit during a failing stored-ROM load";
}

// Quit clears the current game. When it comes after a start was asked for but
// before the start thread has read which game to boot, the start thread finds
// no game: it must end quietly (and the saving thread not start), not throw.
void quit_before_the_start_thread_reads_the_game() {
    recomp::start_game(u8"ls_game", "");
    zr::quit();
    recomp_context context{};
    const bool start_thread_ends = recomp::launcher::wait_for_game_started(nullptr, &context);
    zr::init_saving(nullptr);
    verdict(start_thread_ends && seen().entry_calls == 0, "the start thread did not end");
}

TEST(LauncherStartDeathTest, QuitBeforeTheStartThreadReadsTheGameEndsIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quit_before_the_start_thread_reads_the_game(), ExitedWithCode(0), "PASS");
}

#ifndef _WIN32
void memory_refused() {
    Scenario s;
    s.args = {"prog", "--game", "lsg"};
    rlimit limit{3u << 30, 3u << 30}; // less address space than the guest needs
    setrlimit(RLIMIT_AS, &limit);
    s.run();
    auto texts = messages();
    verdict(texts.size() == 1 && texts[0] == "Failed to allocate memory!" && seen().entry_calls == 0,
            texts.empty() ? "no message" : texts[0]);
}

// Sanitizers reserve shadow memory that an address-space limit cannot hold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool address_space_limit_usable = false;
#else
constexpr bool address_space_limit_usable = true;
#endif

TEST(LauncherStartDeathTest, GuestMemoryRefusedEndsTheStartWithAMessage) {
    if (!address_space_limit_usable) GTEST_SKIP() << "an address-space limit breaks the sanitizer runtime";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(memory_refused(), ExitedWithCode(0), "PASS");
}
#endif
#endif // KRVL_LAUNCHER_SHUTDOWN_CASE

} // namespace
