#pragma once
// The Gfx thread's work: the actions queued for it (graphics tasks, settings
// changes, placeholder workloads) and the screen update asked for by the VI
// thread.
//
// Only the latest screen update is kept: a newer one replaces one that has not
// run yet. Queued actions and the screen update take turns, so a renderer
// whose screen updates are slower than the VI rate shows the newest frame and
// never holds up a graphics task.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <variant>

#include <concurrentqueue/concurrentqueue.h>
#include <concurrentqueue/lightweightsemaphore.h>

#include "zaziridured/renderer.hpp"

namespace zaziridured {

struct SpTaskAction {
    renderer::OSTask task;
};
struct ScreenUpdateAction {
    renderer::ViRegs regs;
};
struct UpdateConfigAction {};
struct DummyWorkloadAction {
    uint32_t framebuffer;
};
using GfxAction = std::variant<SpTaskAction, ScreenUpdateAction, UpdateConfigAction, DummyWorkloadAction>;

class GfxWork {
public:
    // Any thread; never blocks.
    void post(const GfxAction& action) {
        actions_.enqueue(action);
        wake_.signal();
    }

    // The VI thread; replaces a screen update that has not run yet.
    void post_screen_update(const renderer::ViRegs& regs) {
        bool was_empty;
        {
            std::lock_guard lock{screen_mutex_};
            was_empty = !screen_update_.has_value();
            screen_update_ = regs;
        }
        if (was_empty) {
            wake_.signal();
        }
    }

    // The Gfx thread: the next piece of work, waiting at most `timeout` when
    // there is none.
    std::optional<GfxAction> next(std::chrono::microseconds timeout) {
        if (auto work = take_turn()) {
            return work;
        }
        if (!wake_.wait(timeout.count())) {
            return std::nullopt;
        }
        return take_turn();
    }

private:
    std::optional<GfxAction> take_turn() {
        GfxAction action;
        if (!screen_turn_ && actions_.try_dequeue(action)) {
            screen_turn_ = true;
            return action;
        }
        if (auto regs = take_screen_update()) {
            screen_turn_ = false;
            return ScreenUpdateAction{*regs};
        }
        if (actions_.try_dequeue(action)) {
            screen_turn_ = true;
            return action;
        }
        return std::nullopt;
    }

    std::optional<renderer::ViRegs> take_screen_update() {
        std::lock_guard lock{screen_mutex_};
        std::optional<renderer::ViRegs> regs = screen_update_;
        screen_update_.reset();
        return regs;
    }

    moodycamel::ConcurrentQueue<GfxAction> actions_;
    std::mutex screen_mutex_;
    std::optional<renderer::ViRegs> screen_update_;
    // Signalled once per queued action and once per screen update that found
    // none waiting; a spare signal only costs the Gfx thread an empty turn.
    moodycamel::LightweightSemaphore wake_{0};
    bool screen_turn_ = false; // Gfx thread only
};

} // namespace zaziridured
