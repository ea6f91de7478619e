// The VI, Gfx and SP-task threads with a recording renderer context.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "guest_harness.hpp"
#include "recomp/game.hpp"
#include "zaziridured/callbacks.hpp"
#include "zaziridured/events.hpp"
#include "zaziridured/timers.hpp"

namespace zr = zaziridured;
namespace vf = zaziridured::vimode_field;
using namespace krvl_test;
using namespace std::chrono_literals;
using zr::PTR;
using zr::renderer::ViRegs;

namespace {

// What the renderer context and the host hooks saw, in order.
struct Recording {
    std::mutex mutex;
    std::vector<ViRegs> screen_updates;
    std::vector<uint64_t> screen_update_ticks; // total_vis when each update began
    // A renderer slower than the VI rate, when set.
    std::atomic<int> screen_update_ms{0};
    std::vector<uint32_t> current_fb_per_tick; // from the VI callback
    std::vector<uint64_t> vis_per_tick;        // total_vis at each VI callback
    std::vector<std::pair<uint32_t, uint32_t>> dl_tasks; // (type, data pointer)
    std::vector<uint32_t> dummy_workloads;
    std::vector<std::pair<int32_t, int32_t>> config_updates; // (old, new) setting0
    std::vector<std::pair<uint32_t, const void*>> rsp_tasks;
    int gfx_inits = 0;
    int rsp_inits = 0;
    int shutdowns = 0;
    std::thread::id gfx_thread;
    bool off_gfx_thread_call = false;
};
Recording& rec() {
    static auto* r = new Recording;
    return *r;
}

class RecordingContext : public zr::renderer::RendererContext {
public:
    RecordingContext(bool valid, zr::renderer::SetupResult result, zr::renderer::GraphicsApi api) : valid_(valid) {
        setup_result = result;
        chosen_api = api;
    }
    bool valid() override { return valid_; }
    bool update_config(const zr::renderer::GraphicsConfig& old_config,
                       const zr::renderer::GraphicsConfig& new_config) override {
        std::lock_guard lock{rec().mutex};
        check_thread();
        rec().config_updates.emplace_back(old_config.setting0, new_config.setting0);
        return new_config.setting0 != 13; // 13 is refused
    }
    void enable_instant_present() override {}
    void send_dl(const zr::renderer::OSTask* task) override {
        std::lock_guard lock{rec().mutex};
        check_thread();
        rec().dl_tasks.emplace_back(task->type(), task->data_ptr());
    }
    void send_dummy_workload(uint32_t fb) override {
        std::lock_guard lock{rec().mutex};
        rec().dummy_workloads.push_back(fb);
    }
    void update_screen() override {
        const uint64_t tick = zr::total_vis.load();
        ViRegs regs = zr::renderer::get_vi_regs();
        {
            std::lock_guard lock{rec().mutex};
            check_thread();
            rec().screen_updates.push_back(regs);
            rec().screen_update_ticks.push_back(tick);
        }
        if (int ms = rec().screen_update_ms.load(); ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms)); // the slow renderer's own work
        }
    }
    void shutdown() override {
        std::lock_guard lock{rec().mutex};
        rec().shutdowns++;
    }
    uint32_t get_display_framerate() const override { return 75; }
    float get_resolution_scale() const override { return 2.0f; }

private:
    void check_thread() {
        if (rec().gfx_thread != std::this_thread::get_id()) {
            rec().off_gfx_thread_call = true;
        }
    }
    bool valid_;
};

zr::renderer::SetupResult next_setup_result = zr::renderer::SetupResult::Success;

std::unique_ptr<zr::renderer::RendererContext> make_context(uint8_t*, zr::renderer::WindowHandle, bool) {
    std::lock_guard lock{rec().mutex};
    rec().gfx_thread = std::this_thread::get_id();
    bool ok = next_setup_result == zr::renderer::SetupResult::Success;
    return std::make_unique<RecordingContext>(ok, next_setup_result, zr::renderer::GraphicsApi::Vulkan);
}

bool run_task_ok(uint8_t*, const zr::renderer::OSTask* task) {
    std::lock_guard lock{rec().mutex};
    rec().rsp_tasks.emplace_back(task->type(), task);
    return true;
}

void register_host(bool (*run_task)(uint8_t*, const zr::renderer::OSTask*)) {
    zr::renderer::callbacks_t renderer{};
    renderer.create_render_context = make_context;
    zr::renderer::set_callbacks(renderer);
    zr::rsp::callbacks_t rsp{};
    rsp.init = [] {
        std::lock_guard lock{rec().mutex};
        rec().rsp_inits++;
    };
    rsp.run_task = run_task;
    zr::rsp::set_callbacks(rsp);
    zr::events::callbacks_t events{};
    events.gfx_init_callback = [] {
        std::lock_guard lock{rec().mutex};
        rec().gfx_inits++;
    };
    events.vi_callback = [] {
        uint32_t fb = osViGetCurrentFramebuffer();
        std::lock_guard lock{rec().mutex};
        rec().current_fb_per_tick.push_back(fb);
        rec().vis_per_tick.push_back(zr::total_vis.load());
    };
    zr::events::set_callbacks(events);
}

template <typename Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

const PTR mode_addr = static_cast<PTR>(0x80001000u);

void write_mode(uint8_t* rdram) {
    for (int32_t off = 0; off < vf::record_size; off += 4) {
        zr::write_u32(rdram, mode_addr + off, 0x1000u + static_cast<uint32_t>(off));
    }
    zr::write_u32(rdram, mode_addr + vf::field_origin, 0x280);
}

// The event threads run once per process, started by the first test that
// needs them, on the RDRAM of that test's harness (kept for the whole run).
class EventThreads : public ::testing::Test {
protected:
    void SetUp() override {
        static uint8_t* started = [this] {
            register_host(run_task_ok);
            write_mode(h.rdram);
            zr::init_events(h.rdram, {});
            return h.rdram;
        }();
        rdram0 = started;
    }
    GuestHarness h;
    uint8_t* rdram0 = nullptr;
};

TEST_F(EventThreads, ScreenUpdatesCarryThePreviousTicksRegisters) {
    osViSetMode(rdram0, mode_addr);
    const uint32_t fbs[] = {0x80100000u, 0x80200000u, 0x80300000u, 0x80400000u};
    for (int i = 0; i < 40; i++) {
        osViSwapBuffer(rdram0, static_cast<PTR>(fbs[i % 4]));
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + (i * 7) % 23));
    }
    std::vector<ViRegs> updates;
    std::vector<uint64_t> update_vis;
    std::vector<uint32_t> fbs_seen;
    std::vector<uint64_t> tick_vis;
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock{rec().mutex};
        return rec().screen_updates.size() >= 60;
    }));
    {
        std::lock_guard lock{rec().mutex};
        updates = rec().screen_updates;
        update_vis = rec().screen_update_ticks;
        fbs_seen = rec().current_fb_per_tick;
        tick_vis = rec().vis_per_tick;
        EXPECT_FALSE(rec().off_gfx_thread_call);
        EXPECT_EQ(rec().gfx_inits, 1);
        EXPECT_EQ(rec().rsp_inits, 1);
        EXPECT_TRUE(rec().dummy_workloads.empty()); // the game had started
    }
    // An update carries the registers computed at the tick before the one
    // that asked for it, i.e. the framebuffer that tick made current. The
    // asking tick is the one whose count the update saw when it began, or the
    // tick before when it was taken just as that tick began. (Ticks that come
    // faster than the renderer keeps up merge into the latest update.)
    int compared = 0;
    std::set<uint32_t> distinct;
    for (std::size_t n = 0; n < updates.size(); n++) {
        auto asking = std::find(tick_vis.begin(), tick_vis.end(), update_vis[n]);
        if (asking == tick_vis.end() || asking - tick_vis.begin() < 2) {
            continue;
        }
        const std::size_t k = static_cast<std::size_t>(asking - tick_vis.begin());
        const uint32_t fb = fbs_seen[k - 1];
        const uint32_t fb_if_taken_early = fbs_seen[k - 2];
        if (fb == 0 || fb_if_taken_early == 0) {
            continue;
        }
        const uint32_t origin = updates[n].origin;
        EXPECT_TRUE(origin == (fb & 0x1FFFFFFFu) + 0x280u || origin == (fb_if_taken_early & 0x1FFFFFFFu) + 0x280u)
            << "update " << n << " shows origin " << origin << ", tick " << k << " made " << fb << " current";
        EXPECT_EQ(updates[n].width, 0x1008u);
        distinct.insert(fb);
        compared++;
    }
    EXPECT_GE(compared, 20);
    EXPECT_EQ(distinct.size(), 4u);
}

TEST_F(EventThreads, TicksFollowTheSixtyHertzGrid) {
    // The first tick jumps from program start to now; measure from a later one.
    ASSERT_TRUE(wait_for([] { return zr::total_vis.load() > 0; }));
    uint64_t v0 = zr::total_vis.load();
    ASSERT_TRUE(wait_for([v0] { return zr::total_vis.load() > v0; }));
    v0 = zr::total_vis.load();
    auto t0 = zr::time_since_start();
    std::this_thread::sleep_for(1200ms);
    uint64_t v1 = zr::total_vis.load();
    auto t1 = zr::time_since_start();
    double expected = std::chrono::duration<double>(t1 - t0).count() * 60.0;
    EXPECT_LE(static_cast<double>(v1 - v0), expected + 2.0);
    EXPECT_GE(static_cast<double>(v1 - v0), expected * 0.5);
    // Never ahead of the grid: tick k comes no earlier than k/60 s after start.
    double grid_now = std::chrono::duration<double>(zr::time_since_start()).count() * 60.0;
    EXPECT_LE(static_cast<double>(zr::total_vis.load()), grid_now + 1.0);
    // Screen updates keep pace with the ticks and report the display's values.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock{rec().mutex};
        return rec().screen_updates.size() + 3 >= v1;
    }));
    EXPECT_EQ(zr::get_display_refresh_rate(), 75u);
    EXPECT_EQ(zr::get_resolution_scale(), 2.0f);
    EXPECT_EQ(zr::get_chosen_api(), zr::renderer::GraphicsApi::Vulkan);
}

TEST_F(EventThreads, PublishedRegistersAreWholeWhileUpdatesRun) {
    osViSetMode(rdram0, mode_addr);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (uint32_t i = 0; !stop; i++) {
            osViSwapBuffer(rdram0, static_cast<PTR>(0x80100000u + (i % 8) * 0x10000u));
            std::this_thread::sleep_for(1ms);
        }
    });
    int bad = 0;
    uint64_t until = zr::total_vis.load() + 20;
    while (zr::total_vis.load() < until) {
        ViRegs r = zr::renderer::get_vi_regs();
        if (r.width != 0 && (r.width != 0x1008u || ((r.origin - 0x280u) & 0xFFFFu) != 0)) {
            bad++;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(bad, 0);
}

PTR q, out_word, task1, task2;

uint32_t recv(uint8_t* rdram) {
    osRecvMesg(rdram, q, out_word, OS_MESG_BLOCK);
    return zr::read_u32(rdram, out_word);
}

void write_task(uint8_t* rdram, PTR task, uint32_t type, uint32_t data) {
    for (int i = 0; i < 16; i++) {
        zr::write_u32(rdram, task + 4 * i, 0);
    }
    zr::write_u32(rdram, task, type);
    zr::write_u32(rdram, task + 48, data);
}

TEST_F(EventThreads, GraphicsTasksPostSpThenDpAndOtherTasksGoToTheTaskThread) {
    q = h.new_queue(8);
    out_word = h.alloc(4);
    task1 = h.alloc(64);
    task2 = h.alloc(64);
    {
        std::lock_guard lock{rec().mutex};
        rec().dl_tasks.clear();
        rec().rsp_tasks.clear();
    }
    const std::vector<std::string> trace = h.run([](uint8_t* rdram, recomp_context*) {
        osSetEventMesg(rdram, zr::OS_EVENT_SP, q, 0x40);
        osSetEventMesg(rdram, zr::OS_EVENT_DP, q, 0x90);
        write_task(rdram, task1, 1, 0x80123000u);
        zr::submit_rsp_task(rdram, task1);
        zr::write_u32(rdram, task1 + 48, 0x80999000u); // the Gfx thread works on a copy
        H().log(std::to_string(recv(rdram)));
        H().log(std::to_string(recv(rdram)));
        write_task(rdram, task2, 2, 0x80555000u);
        zr::submit_rsp_task(rdram, task2);
        H().log(std::to_string(recv(rdram)));
        write_task(rdram, task1, 1, 0x80124000u);
        zr::submit_rsp_task(rdram, task1);
        H().log(std::to_string(recv(rdram)));
        H().log(std::to_string(recv(rdram)));
        osSetEventMesg(rdram, zr::OS_EVENT_SP, 0, 0);
        osSetEventMesg(rdram, zr::OS_EVENT_DP, 0, 0);
        H().finish();
    });
    // A type-2 task is followed by an SP message only.
    EXPECT_EQ(trace, (std::vector<std::string>{"64", "144", "64", "64", "144"}));
    std::lock_guard lock{rec().mutex};
    EXPECT_EQ(rec().dl_tasks, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0x80123000u}, {1, 0x80124000u}}));
    ASSERT_EQ(rec().rsp_tasks.size(), 1u);
    EXPECT_EQ(rec().rsp_tasks[0].first, 2u);
    EXPECT_EQ(rec().rsp_tasks[0].second, zr::host_ptr(h.rdram, task2)); // by address
}

// A renderer whose screen updates take longer than a tick: the VI thread keeps
// asking for them, yet a graphics task is taken at once, and the screen
// shows the newest frame instead of working through a backlog of old ones.
TEST_F(EventThreads, SlowScreenUpdatesStarveNoTaskAndShowTheLatestFrame) {
    struct Restore {
        ~Restore() { rec().screen_update_ms = 0; }
    } restore;
    osViSetMode(rdram0, mode_addr);
    osViSwapBuffer(rdram0, static_cast<PTR>(0x80100000u));
    std::size_t before;
    {
        std::lock_guard lock{rec().mutex};
        before = rec().screen_updates.size();
    }
    // Six ticks per update: a queue of every update asked for would grow by
    // five each time, and keeping the first instead of the latest would show
    // a frame several ticks old.
    rec().screen_update_ms = 100;
    ASSERT_TRUE(wait_for([before] {
        std::lock_guard lock{rec().mutex};
        return rec().screen_updates.size() >= before + 8;
    }));

    q = h.new_queue(8);
    out_word = h.alloc(4);
    task1 = h.alloc(64);
    PTR t = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osSetEventMesg(rdram, zr::OS_EVENT_SP, q, 0x40);
        osSetEventMesg(rdram, zr::OS_EVENT_DP, q, 0x90);
        write_task(rdram, task1, 1, 0x80126000u);
        zr::submit_rsp_task(rdram, task1);
        H().log(std::to_string(recv(rdram)));
        H().log(std::to_string(recv(rdram)));
        osSetEventMesg(rdram, zr::OS_EVENT_SP, 0, 0);
        osSetEventMesg(rdram, zr::OS_EVENT_DP, 0, 0);
        H().finish();
    }, 0, 10);
    h.boot(t);
    ASSERT_TRUE(h.wait_done(30s)) << "the graphics task waited behind screen updates";
    EXPECT_EQ(h.trace(), (std::vector<std::string>{"64", "144"}));

    // A new frame. The VI thread runs a tick whole (the screen update asked
    // for, then the swap made current, then the callback that records it),
    // so once the tick after the one that made the frame current has ended,
    // the update asked for shows it. The next update to begin may have been
    // taken just before; the one after it is taken later and shows the new
    // frame, where a queue of every update asked for would still be showing
    // frames from dozens of ticks ago. No tick count is assumed between taking
    // an update and beginning it, which a busy machine can stretch.
    const uint32_t new_fb = 0x80340000u;
    std::size_t ticks_before_swap;
    {
        std::lock_guard lock{rec().mutex};
        ticks_before_swap = rec().current_fb_per_tick.size();
    }
    osViSwapBuffer(rdram0, static_cast<PTR>(new_fb));
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock{rec().mutex};
        const auto& current = rec().current_fb_per_tick;
        for (std::size_t tick = ticks_before_swap; tick < current.size(); tick++) {
            // The tick after this one asks for the new frame.
            if (current[tick] == new_fb) return current.size() >= tick + 2;
        }
        return false;
    })) << "the new frame never became current";
    std::size_t running_then;
    {
        std::lock_guard lock{rec().mutex};
        running_then = rec().screen_updates.size();
    }
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock{rec().mutex};
        return rec().screen_updates.size() >= running_then + 2;
    }));
    std::lock_guard lock{rec().mutex};
    EXPECT_EQ(rec().screen_updates[running_then + 1].origin, (new_fb & 0x1FFFFFFFu) + 0x280u);
    // Never more updates than ticks asked for them.
    EXPECT_LE(rec().screen_updates.size(), zr::total_vis.load());
}

PTR vq;

TEST_F(EventThreads, ViMessagesEveryNthTick) {
    h.alloc(0x10000); // keep this queue away from the addresses other tests use
    vq = h.new_queue(4);
    out_word = h.alloc(4);
    h.run([](uint8_t* rdram, recomp_context*) {
        osViSetMode(rdram, mode_addr);
        const uint64_t v0 = zr::total_vis.load();
        osViSetEvent(rdram, vq, 0x77, 2);
        for (int i = 0; i < 6; i++) {
            osRecvMesg(rdram, vq, out_word, OS_MESG_BLOCK);
            EXPECT_EQ(zr::read_u32(rdram, out_word), 0x77u);
        }
        // Six messages, one every second tick, span at least ten ticks.
        EXPECT_GE(zr::total_vis.load() - v0, 10u);
        osViSetEvent(rdram, 0, 0, 1);
        H().finish();
    });
}

TEST_F(EventThreads, SettingsChangesReachTheRenderer) {
    {
        std::lock_guard lock{rec().mutex};
        rec().config_updates.clear();
    }
    auto apply = [](int32_t v) {
        zr::renderer::GraphicsConfig c;
        c.setting0 = v;
        zr::renderer::set_graphics_config(c);
    };
    // Each change is read when the Gfx thread gets to it, so wait for one
    // before making the next.
    for (int32_t v : {5, 13, 7}) { // 13 is refused: the applied settings stay at 5
        apply(v);
        ASSERT_TRUE(wait_for([v] {
            std::lock_guard lock{rec().mutex};
            return !rec().config_updates.empty() && rec().config_updates.back().second == v;
        }));
    }
    std::lock_guard lock{rec().mutex};
    EXPECT_EQ(rec().config_updates, (std::vector<std::pair<int32_t, int32_t>>{{0, 5}, {5, 13}, {5, 7}}));
}

// --- Ends of the process ----------------------------------------------------

bool run_task_fails(uint8_t*, const zr::renderer::OSTask*) { return false; }

TEST(EventThreadsDeathTest, FailedRspTaskEndsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            GuestHarness h;
            register_host(run_task_fails);
            zr::init_events(h.rdram, {});
            PTR task = h.alloc(64);
            write_task(h.rdram, task, 2, 0);
            zr::submit_rsp_task(h.rdram, task);
            for (;;) {
                std::this_thread::sleep_for(1s);
            }
        },
        testing::ExitedWithCode(1),
        "Failed to execute task type: 2\\sExiting with exit status '1'\\. Function task_thread_func, at file "
        "tools/D64AdodevUduvade/zaziridured/src/events:289");
}

TEST(EventThreadsDeathTest, RendererSetupFailuresAreReportedThenThrown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            GuestHarness h;
            register_host(run_task_ok);
            for (auto r : {4, 2, 7}) {
                next_setup_result = static_cast<zr::renderer::SetupResult>(r);
                try {
                    zr::init_events(h.rdram, {});
                } catch (const std::runtime_error& e) {
                    std::fprintf(stderr, "caught %d: %s\n", static_cast<int>(zr::get_setup_result()), e.what());
                }
            }
            zr::terminate_process(3);
        },
        testing::ExitedWithCode(3),
        "^An error has been encountered on startup: Unable to find compatible graphics device\\.\\s"
        "Please make sure your GPU drivers and your OS are up to date\\.\\s"
        "caught 4: Failed to initialize the renderer\\s"
        "An error has been encountered on startup: Vulkan is not supported on this platform\\. "
        "Please select a different graphics API\\.\\s"
        "caught 2: Failed to initialize the renderer\\s"
        "caught 7: Failed to initialize the renderer\\s$");
}

TEST(EventThreadsDeathTest, QuitStopsTicksAndScreenUpdates) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            GuestHarness h;
            register_host(run_task_ok);
            zr::set_graphics_shutdown_wait([] {});
            zr::init_events(h.rdram, {});
            wait_for([] { return zr::total_vis.load() >= 5; });
            zr::quit();
            // Let the threads see the flag, then nothing may move any more.
            std::this_thread::sleep_for(100ms);
            std::size_t updates;
            {
                std::lock_guard lock{rec().mutex};
                updates = rec().screen_updates.size();
            }
            uint64_t vis = zr::total_vis.load();
            std::this_thread::sleep_for(200ms);
            std::lock_guard lock{rec().mutex};
            bool ok = rec().screen_updates.size() == updates && zr::total_vis.load() == vis && rec().shutdowns == 1;
            std::fprintf(stderr, ok ? "stopped\n" : "still running\n");
            zr::terminate_process(0);
        },
        testing::ExitedWithCode(0), "^stopped\\s$");
}


std::vector<std::string> startup_order;

TEST(EventThreadsDeathTest, PreinitBringsUpRendererThenAudioOnTheEntryThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::unique_ptr<uint8_t[]> rdram(new uint8_t[zr::rdram_size]());
            zr::renderer::callbacks_t renderer{};
            renderer.create_render_context = [](uint8_t* r, zr::renderer::WindowHandle w, bool dev) {
                {
                    std::lock_guard lock{rec().mutex};
                    startup_order.push_back("context");
                }
                return make_context(r, w, dev);
            };
            zr::renderer::set_callbacks(renderer);
            zr::audio_callbacks_t audio{};
            audio.set_frequency = [](uint32_t hz) {
                std::lock_guard lock{rec().mutex};
                startup_order.push_back("rate " + std::to_string(hz));
            };
            zr::set_audio_callbacks(audio);
            zr::preinit(rdram.get(), {});
            bool ticking = wait_for([] { return zr::total_vis.load() >= 3; });
            std::lock_guard lock{rec().mutex};
            std::string text;
            for (const auto& s : startup_order) {
                text += s + ";";
            }
            std::fprintf(stderr, "%s entry=%d ticking=%d\n", text.c_str(), zr::is_entrypoint_thread() ? 1 : 0,
                         ticking ? 1 : 0);
            zr::terminate_process(0);
        },
        testing::ExitedWithCode(0), "^context;rate 48000; entry=1 ticking=1\\s$");
}

} // namespace
