/*
 * Tracks the video interface state the game sets, turns it into register values for the renderer,
 * and forwards hardware completion events to the game's message queues. Game calls edit the
 * pending half of a two-slot ViState. vi::advance converts that slot into pending_regs, makes it
 * current, and seeds the next pending slot with a copy of it. vi::retrace counts retraces against
 * the current slot and posts the VI message. SP, DP, AI and SI completions post to whatever queue
 * osSetEventMesg last registered, and each display-list event fires once when a matching list and
 * kind are reported.
 */
#include <cstring>
#include <mutex>
#include <vector>

#include "events_internal.hpp"
#include "threads_internal.hpp"
#include "zaziridured/callbacks.hpp"

namespace zaziridured {

namespace {

constexpr uint32_t flag_black = 0x20;
constexpr uint32_t flag_repeat_line = 0x40;

struct ViState {
    const uint8_t* mode = nullptr; // host pointer to an OSViMode record
    uint32_t framebuffer = 0;
    PTR mq = 0;
    uint32_t msg = 0;
    uint32_t flags = 0;
    uint32_t control = 0;
    // Starting at 1 means a registered queue gets a message on every retrace until the game asks
    // for another count.
    uint32_t retrace_count = 1;
};

struct Registration {
    PTR mq = 0;
    uint32_t msg = 0;
};

struct EventsState {
    ViState states[2];
    int current = 0;
    renderer::ViRegs pending_regs{};
    // Ticks left before the next VI message; 0 while the game asked for none.
    uint32_t retrace_countdown = 1;
    // Picks which dummy framebuffer the next load_dummy_state uses, and flips on every call.
    bool dummy_odd = false;
    Registration sp, dp, ai, si;
};

std::mutex events_mutex;
EventsState events_state;

std::mutex published_regs_mutex;
renderer::ViRegs published_regs{};

// kind is matched against 0, 1 and 2 by the submitted, parsed and completed hooks, so any other
// kind is stored but never dispatched.
struct DisplayListEvent {
    PTR mq;
    uint32_t msg;
    uint32_t dl;
    uint32_t kind;
};
std::mutex extension_mutex;
std::vector<DisplayListEvent> displaylist_events;

// The built-in mode shown before the game has started, as RDRAM words.
constexpr uint32_t dummy_mode_words[vimode_field::record_size / 4] = {
    0x02000000, 0x0000311E, 0x00000140, 0x03E52239, 0x0000020D, 0x00000C15, 0x0C150C15,
    0x006C02EC, 0x00000200, 0x00000000,
    0x00000280, 0x00000400, 0x002501FF, 0x000E0204, 0x00000002,
    0x00000280, 0x00000400, 0x002501FF, 0x000E0204, 0x00000002,
};
constexpr uint32_t dummy_framebuffers[2] = {0x80700000u, 0x80725800u};

// Field 0 is the only field this layer shows.
constexpr int field_index = 0;

ViState& current_state() { return events_state.states[events_state.current]; }
ViState& pending_state() { return events_state.states[events_state.current ^ 1]; }

// memcpy reads the word without assuming the record is aligned, and keeps the byte order as stored
// in memory.
uint32_t mode_word(const uint8_t* mode, int32_t offset) {
    uint32_t v;
    std::memcpy(&v, mode + offset, sizeof(v));
    return v;
}

uint32_t field_word(const uint8_t* mode, int32_t offset) {
    return mode_word(mode, offset + field_index * vimode_field::field_stride);
}

// A queue of 0 means nothing is registered, so nothing is sent.
void post_registration(const Registration& reg, EventMessageSource src) {
    if (reg.mq != 0) {
        enqueue_external_message_src(reg.mq, reg.msg, false, src);
    }
}

// Every stored event matching both dl and kind is posted and then erased. Each registration
// therefore fires once, and several registrations for the same list and kind all fire in one call.
void dispatch_displaylist_events(uint32_t dl, uint32_t kind) {
    std::lock_guard lock{extension_mutex};
    auto it = displaylist_events.begin();
    while (it != displaylist_events.end()) {
        if (it->dl == dl && it->kind == kind) {
            enqueue_external_message_src(it->mq, it->msg, false, EventMessageSource::Sp);
            it = displaylist_events.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

// Fills only the pending slot, so the dummy mode takes effect at the next advance. Successive
// calls alternate framebuffers: the first returns dummy_framebuffers[0], the next [1], then [0]
// again.
uint32_t vi::load_dummy_state() {
    std::lock_guard lock{events_mutex};
    ViState& p = pending_state();
    p.control = 0x311E;
    p.mode = reinterpret_cast<const uint8_t*>(dummy_mode_words);
    p.framebuffer = dummy_framebuffers[events_state.dummy_odd ? 1 : 0];
    events_state.dummy_odd = !events_state.dummy_odd;
    return p.framebuffer;
}

renderer::ViRegs vi::pending_regs() {
    std::lock_guard lock{events_mutex};
    return events_state.pending_regs;
}

// Returns early until a mode has been set, so neither pending_regs nor the current slot changes
// before osViSetMode or load_dummy_state has run.
void vi::advance() {
    std::lock_guard lock{events_mutex};
    const ViState& s = pending_state();
    const uint8_t* m = s.mode;
    if (m == nullptr) {
        return;
    }
    namespace f = vimode_field;
    renderer::ViRegs r{};
    r.status = s.control;
    r.origin = osVirtualToPhysical(s.framebuffer);
    // With repeat-line set, the origin keeps the bare framebuffer address without the field offset
    // and y_scale is forced to 0 below. With black set, h_start is forced to 0.
    if ((s.flags & flag_repeat_line) == 0) {
        r.origin += field_word(m, f::field_origin);
    }
    r.width = mode_word(m, f::width);
    r.v_intr = field_word(m, f::field_v_intr);
    r.burst = mode_word(m, f::burst);
    r.v_sync = mode_word(m, f::v_sync);
    r.h_sync = mode_word(m, f::h_sync);
    r.leap = mode_word(m, f::leap);
    r.h_start = (s.flags & flag_black) != 0 ? 0 : mode_word(m, f::h_start);
    r.v_start = field_word(m, f::field_v_start);
    r.v_burst = field_word(m, f::field_v_burst);
    r.x_scale = mode_word(m, f::x_scale);
    r.y_scale = (s.flags & flag_repeat_line) != 0 ? 0 : field_word(m, f::field_y_scale);
    events_state.pending_regs = r;

    // The flip makes the converted slot the one read by retrace and osViGetCurrentFramebuffer.
    // Copying it back into pending lets later game calls edit from the shown state rather than
    // from the slot of two advances ago.
    events_state.current ^= 1;
    pending_state() = current_state();
}

// Reads the current slot, so a new count or queue from osViSetEvent applies only after advance.
// With retrace_count 2 and the initial countdown of 1, the first retrace posts, the second counts
// 2 down to 1, and the third posts again.
void vi::retrace() {
    std::lock_guard lock{events_mutex};
    const ViState& cur = current_state();
    uint32_t& countdown = events_state.retrace_countdown;
    if (countdown == 0) {
        // A retrace count of 0 stops the messages only while it stays 0.
        if (cur.retrace_count == 0) {
            return;
        }
        countdown = cur.retrace_count;
    }
    countdown--;
    if (countdown == 0) {
        if (cur.mq != 0) {
            enqueue_external_message_src(cur.mq, cur.msg, false, EventMessageSource::Vi);
        }
        countdown = cur.retrace_count;
    }
}

// Each mutex is taken in its own scope, so no two are held at once.
void vi::reset_state() {
    {
        std::lock_guard lock{events_mutex};
        events_state = EventsState{};
    }
    {
        std::lock_guard lock{published_regs_mutex};
        published_regs = renderer::ViRegs{};
    }
    std::lock_guard lock{extension_mutex};
    displaylist_events.clear();
}

void vi::sp_complete() {
    std::lock_guard lock{events_mutex};
    post_registration(events_state.sp, EventMessageSource::Sp);
}

void vi::dp_complete() {
    std::lock_guard lock{events_mutex};
    post_registration(events_state.dp, EventMessageSource::Dp);
}

void vi::publish_regs(const renderer::ViRegs& regs) {
    std::lock_guard lock{published_regs_mutex};
    published_regs = regs;
}

renderer::ViRegs renderer::get_vi_regs() {
    std::lock_guard lock{published_regs_mutex};
    return published_regs;
}

void send_si_message() {
    std::lock_guard lock{events_mutex};
    post_registration(events_state.si, EventMessageSource::Si);
}

void send_ai_message() {
    std::lock_guard lock{events_mutex};
    post_registration(events_state.ai, EventMessageSource::Ai);
}

void extensions::on_displaylist_submitted(uint32_t dl) { dispatch_displaylist_events(dl, 0); }
void extensions::on_displaylist_parsed(uint32_t dl) { dispatch_displaylist_events(dl, 1); }
void extensions::on_displaylist_completed(uint32_t dl) { dispatch_displaylist_events(dl, 2); }

} // namespace zaziridured

using namespace zaziridured;

// A new registration replaces the old one for that event, and unknown event numbers are ignored.
extern "C" void osSetEventMesg(uint8_t* /*rdram*/, uint32_t event, PTR mq, uint32_t msg) {
    std::lock_guard lock{events_mutex};
    Registration reg{mq, msg};
    switch (event) {
    case OS_EVENT_SP:
        events_state.sp = reg;
        break;
    case OS_EVENT_SI:
        events_state.si = reg;
        break;
    case OS_EVENT_AI:
        events_state.ai = reg;
        break;
    case OS_EVENT_DP:
        events_state.dp = reg;
        break;
    default:
        break;
    }
}

extern "C" void osViSetEvent(uint8_t* /*rdram*/, PTR mq, uint32_t msg, uint32_t retrace_count) {
    std::lock_guard lock{events_mutex};
    ViState& p = pending_state();
    p.mq = mq;
    p.msg = msg;
    p.retrace_count = retrace_count;
}

extern "C" void osViSwapBuffer(uint8_t* /*rdram*/, PTR framebuffer) {
    std::lock_guard lock{events_mutex};
    pending_state().framebuffer = static_cast<uint32_t>(framebuffer);
}

// The mode is kept by pointer into RDRAM, so later writes to that record show up at the next
// advance. Control is reloaded from the mode, which drops any special features applied earlier to
// the pending slot.
extern "C" void osViSetMode(uint8_t* rdram, PTR mode) {
    check_record_address(mode, vimode_field::record_size, "video mode", "osViSetMode");
    const uint8_t* m = host_ptr(rdram, mode);
    std::lock_guard lock{events_mutex};
    ViState& p = pending_state();
    p.mode = m;
    p.control = mode_word(m, vimode_field::control);
}

// Each pair of feature bits sets and then clears one control bit. Because the clear runs after the
// set, passing both 0x01 and 0x02 leaves 0x08 clear. In the same way 0x80 is handled after 0x40
// and wins when both are given.
extern "C" void osViSetSpecialFeatures(uint32_t features) {
    std::lock_guard lock{events_mutex};
    ViState& p = pending_state();
    uint32_t& c = p.control;
    if (features & 0x01) c |= 0x08;
    if (features & 0x02) c &= ~0x08u;
    if (features & 0x04) c |= 0x04;
    if (features & 0x08) c &= ~0x04u;
    if (features & 0x10) c |= 0x10;
    if (features & 0x20) c &= ~0x10u;
    if (features & 0x40) {
        c &= ~0x300u;
        c |= 0x10000;
    }
    if (features & 0x80) {
        c &= ~0x10000u;
        // Restore the anti-alias bits of the mode; without a mode they stay clear.
        c &= ~0x300u;
        if (p.mode != nullptr) {
            c |= mode_word(p.mode, vimode_field::control) & 0x300u;
        }
    }
}

extern "C" void osViBlack(uint8_t active) {
    std::lock_guard lock{events_mutex};
    uint32_t& flags = pending_state().flags;
    flags = active ? (flags | flag_black) : (flags & ~flag_black);
}

extern "C" void osViRepeatLine(uint8_t active) {
    std::lock_guard lock{events_mutex};
    uint32_t& flags = pending_state().flags;
    flags = active ? (flags | flag_repeat_line) : (flags & ~flag_repeat_line);
}

extern "C" void osViSetXScale(float) {}
extern "C" void osViSetYScale(float) {}

// The pending framebuffer is whatever osViSwapBuffer or load_dummy_state last set.
extern "C" uint32_t osViGetNextFramebuffer() {
    std::lock_guard lock{events_mutex};
    return pending_state().framebuffer;
}

extern "C" uint32_t osViGetCurrentFramebuffer() {
    std::lock_guard lock{events_mutex};
    return current_state().framebuffer;
}

extern "C" void osExQueueDisplaylistEvent(PTR mq, uint32_t msg, uint32_t dl, uint32_t kind) {
    std::lock_guard lock{extension_mutex};
    displaylist_events.push_back({mq, msg, dl, kind});
}
