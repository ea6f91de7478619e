/*
 * Runs the three host threads behind the display: the Gfx thread owns the renderer context and
 * drains GfxWork, the SP-task thread runs non-graphics RSP tasks from a blocking queue, and the VI
 * thread ticks at 60 Hz times the speed multiplier. init_events starts the Gfx and SP-task threads
 * and waits for both to be ready; the VI thread starts only after the renderer is set up, and a
 * setup failure stops both and throws. A null pointer on the task queue ends the SP-task thread.
 */
#include "zaziridured/events.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <optional>
#include <thread>
#include <variant>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "callbacks_internal.hpp"
#include "events_internal.hpp"
#include "gfx_work.hpp"
#include "recomp/game.hpp"
#include "threads_internal.hpp"
#include "zaziridured/controller_audio.hpp"
#include "zaziridured/timers.hpp"

namespace zaziridured {

// Count of VI ticks; the VI thread sets it to one past the tick that elapsed time has reached.
std::atomic<uint64_t> total_vis{0};

namespace {

struct EventsThreads {
    std::thread vi_thread;
    std::thread gfx_thread;
    std::thread task_thread;
    uint8_t* rdram = nullptr;
    GfxWork gfx_work;
    moodycamel::BlockingConcurrentQueue<const renderer::OSTask*> sp_task_queue;
};

EventsThreads& events_threads() {
    // Never destroyed: the Gfx and SP-task threads outlive static destruction.
    static auto* context = new EventsThreads;
    return *context;
}

// Written by the Gfx thread before it signals ready and read by init_events after the wait; a
// setup result of 0 means the renderer started.
std::atomic<int32_t> renderer_chosen_api{0};
std::atomic<int32_t> renderer_setup_result{0};
std::atomic<uint32_t> display_refresh_rate{60};
std::atomic<float> resolution_scale{1.0f};

void gfx_thread_func(uint8_t* rdram, moodycamel::LightweightSemaphore* ready, renderer::WindowHandle window_handle) {
    set_native_thread_name("Gfx Thread");
    set_native_thread_priority(ThreadPriority::Normal);

    renderer::GraphicsConfig applied = renderer::get_graphics_config();
    std::unique_ptr<renderer::RendererContext> context =
        renderer::create_render_context(rdram, window_handle, applied.developer_mode);
    // Every path before the loop signals `ready` exactly once, since init_events waits on it; a
    // null context is reported as -1.
    if (context == nullptr) {
        renderer_setup_result.exchange(-1);
        ready->signal();
        return;
    }
    renderer_chosen_api.exchange(static_cast<int32_t>(context->get_chosen_api()));

    if (!context->valid()) {
        auto result = static_cast<int32_t>(context->get_setup_result());
        // An invalid context always counts as a failure.
        renderer_setup_result.exchange(result != 0 ? result : -1);
        ready->signal();
        context.reset();
        return;
    }

    if (events_callbacks.gfx_init_callback != nullptr) {
        events_callbacks.gfx_init_callback();
    }
    rsp::init();
    ready->signal();

    auto& work = events_threads().gfx_work;
    while (!is_exited()) {
        // The 1 ms wait bounds how long an exit request goes unnoticed when no work arrives.
        std::optional<GfxAction> next = work.next(std::chrono::milliseconds(1));
        if (!next) {
            continue;
        }
        GfxAction& action = *next;
        if (auto* task = std::get_if<SpTaskAction>(&action)) {
            uint32_t dl = task->task.data_ptr();
            measure_input_latency();
            extensions::on_displaylist_submitted(dl);
            // SP and then DP completion are raised only after the display list has been sent; the
            // extension hooks bracket those steps.
            context->send_dl(&task->task);
            vi::sp_complete();
            vi::dp_complete();
            extensions::on_displaylist_parsed(dl);
            extensions::on_displaylist_completed(dl);
        } else if (auto* update = std::get_if<ScreenUpdateAction>(&action)) {
            vi::publish_regs(update->regs);
            context->update_screen();
            display_refresh_rate.exchange(context->get_display_framerate());
            resolution_scale.exchange(context->get_resolution_scale());
        } else if (std::holds_alternative<UpdateConfigAction>(action)) {
            renderer::GraphicsConfig next = renderer::get_graphics_config();
            // `applied` advances only when the renderer accepts the change, so a refused change is
            // compared against the old settings next time.
            if (context->update_config(applied, next)) {
                applied = next;
            }
        } else {
            context->send_dummy_workload(std::get<DummyWorkloadAction>(action).framebuffer);
        }
    }

    // After exit the shutdown hook, or an endless wait without one, runs before the context shuts
    // down.
    wait_graphics_shutdown();
    context->shutdown();
    context.reset();
}

void task_thread_func(uint8_t* rdram, moodycamel::LightweightSemaphore* ready) {
    set_native_thread_name("SP Task Thread");
    set_native_thread_priority(ThreadPriority::Normal);
    ready->signal();

    auto& queue = events_threads().sp_task_queue;
    for (;;) {
        const renderer::OSTask* task = nullptr;
        // Blocks until a task arrives; the task is read in place in RDRAM, and a null pointer ends
        // the thread.
        queue.wait_dequeue(task);
        if (task == nullptr) {
            return;
        }
        // A failed task ends the whole process with status 1.
        if (!rsp::run_task(rdram, task)) {
            std::fprintf(stderr, "Failed to execute task type: %u\n", task->type());
            error_handling::quick_exit("tools/D64AdodevUduvade/zaziridured/src/events", 289, "task_thread_func", 1);
        }
        vi::sp_complete();
    }
}

void vi_thread_func() {
    set_native_thread_name("VI Thread");
    set_native_thread_priority(ThreadPriority::Critical);

    auto& work = events_threads().gfx_work;
    const uint64_t speed = get_speed_multiplier();
    while (!is_exited()) {
        // Tick number total_vis on a 60 Hz grid anchored at program start;
        // missed ticks are skipped rather than caught up.
        const uint64_t count = total_vis.load();
        // With speed 1, count 120 gives a target 2,000,000 µs after start. The sleep is skipped
        // when the target is already past or two or more seconds ahead.
        const auto target = get_start() + std::chrono::microseconds(count * 1000000 / (60 * speed));
        const auto now = clock_type::now();
        if (target > now && target - now < std::chrono::seconds(2)) {
            sleep_until(target);
        }
        const int64_t elapsed_ns = time_since_start().count();
        // Elapsed 2.01 s at speed 1 gives 120 + 1 = 121, so after a stall the count jumps ahead
        // instead of firing the missed ticks.
        total_vis.exchange(static_cast<uint64_t>(elapsed_ns) * 60 * speed / 1000000000 + 1);

        // Until the game starts, each tick queues a placeholder workload ahead of the screen
        // update and skips retrace, so no VI event is counted.
        if (!is_game_started()) {
            uint32_t fb = vi::load_dummy_state();
            work.post(DummyWorkloadAction{fb});
        }
        work.post_screen_update(vi::pending_regs());
        vi::advance();
        if (is_game_started()) {
            vi::retrace();
        }
        if (events_callbacks.vi_callback != nullptr) {
            events_callbacks.vi_callback();
        }
    }
}

std::string setup_error_text(int32_t result) {
    const std::string api = renderer::get_graphics_api_name(static_cast<renderer::GraphicsApi>(renderer_chosen_api.load()));
    switch (result) {
    case 1:
        return "Failed to load dynamic libraries. Make sure the DLLs are next to the recomp executable.";
    case 2:
        return api + " is not supported on this platform. Please select a different graphics API.";
    case 3:
        return "Unable to initialize " + api + "." + "\nPlease make sure your GPU drivers and your OS are up to date.";
    case 4:
        return std::string("Unable to find compatible graphics device.") +
               "\nPlease make sure your GPU drivers and your OS are up to date.";
    // Other results give empty text: no message box is shown, though init_events still throws.
    default:
        return {};
    }
}

} // namespace

void init_events(uint8_t* rdram, renderer::WindowHandle window_handle) {
    EventsThreads& ctx = events_threads();
    // Each thread signals its own semaphore once and then stops touching it, and both waits finish
    // before these locals go away.
    moodycamel::LightweightSemaphore gfx_ready(0);
    moodycamel::LightweightSemaphore task_ready(0);
    ctx.rdram = rdram;
    renderer_setup_result.exchange(0);

    ctx.gfx_thread = std::thread(gfx_thread_func, rdram, &gfx_ready, window_handle);
    ctx.task_thread = std::thread(task_thread_func, rdram, &task_ready);
    gfx_ready.wait();
    task_ready.wait();

    int32_t result = renderer_setup_result.load();
    if (result != 0) {
        // The Gfx thread has ended; stop the SP-task thread too so that a
        // later start-up begins from scratch.
        ctx.gfx_thread.join();
        ctx.sp_task_queue.enqueue(nullptr);
        ctx.task_thread.join();
        std::string text = setup_error_text(result);
        if (!text.empty()) {
            error_handling::message_box(("An error has been encountered on startup: " + text).c_str());
        }
        throw std::runtime_error("Failed to initialize the renderer");
    }

    ctx.vi_thread = std::thread(vi_thread_func);
}

void submit_rsp_task(uint8_t* rdram, PTR task) {
    check_record_address(task, sizeof(renderer::OSTask), "task", "submit_rsp_task");
    const auto* record = reinterpret_cast<const renderer::OSTask*>(host_ptr(rdram, task));
    // Graphics tasks are copied into the action, so their RDRAM record may change once this
    // returns; other tasks pass the RDRAM pointer itself and are read when the SP-task thread runs
    // them.
    if (record->type() == renderer::task_type_graphics) {
        SpTaskAction action;
        std::memcpy(&action.task, record, sizeof(renderer::OSTask));
        events_threads().gfx_work.post(action);
    } else {
        events_threads().sp_task_queue.enqueue(record);
    }
}

void trigger_config_action() { events_threads().gfx_work.post(UpdateConfigAction{}); }

void join_event_threads() {
    EventsThreads& ctx = events_threads();
    if (ctx.gfx_thread.joinable()) {
        ctx.gfx_thread.join();
    }
    if (ctx.vi_thread.joinable()) {
        ctx.vi_thread.join();
    }
    // Queued after the Gfx and VI joins; the SP-task thread ends when it dequeues this null
    // pointer.
    ctx.sp_task_queue.enqueue(nullptr);
    if (ctx.task_thread.joinable()) {
        ctx.task_thread.join();
    }
}

uint32_t get_display_refresh_rate() { return display_refresh_rate.load(); }
float get_resolution_scale() { return resolution_scale.load(); }
renderer::GraphicsApi get_chosen_api() { return static_cast<renderer::GraphicsApi>(renderer_chosen_api.load()); }
renderer::SetupResult get_setup_result() { return static_cast<renderer::SetupResult>(renderer_setup_result.load()); }

uint32_t get_target_framerate(uint32_t original) {
    renderer::GraphicsConfig config = renderer::get_graphics_config();
    // Mode 1 follows the display's reported rate, mode 2 the configured manual rate, and any other
    // mode returns `original`.
    switch (config.refresh_rate_mode) {
    case 1:
        return get_display_refresh_rate();
    case 2:
        return static_cast<uint32_t>(config.manual_refresh_rate);
    default:
        return original;
    }
}

} // namespace zaziridured
