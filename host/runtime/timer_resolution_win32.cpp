// The 1 ms timer resolution of a run. Since Windows 10 2004 the resolution
// is per process: without asking, every Sleep and timed wait of the program
// lasts a whole 15.6 ms scheduler step, and the VI thread's whole-millisecond
// sleeps skip ticks.

#include "host/console_session.hpp"

#include <windows.h>
#include <timeapi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "power_throttling_win32.hpp"

namespace krvl {
namespace {

std::atomic<unsigned> granted_period{0};

SetProcessInformationCall system_set_process_information() {
    static const auto call = reinterpret_cast<SetProcessInformationCall>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation")));
    return call;
}

std::atomic<SetProcessInformationCall> replaced_call{nullptr};

} // namespace

bool keep_timer_resolution_when_hidden(SetProcessInformationCall set_information) {
    if (set_information == nullptr) return false;
    PROCESS_POWER_THROTTLING_STATE state{};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    // Controlled and not set: the timer resolution is never ignored.
    state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
    state.StateMask = 0;
    return set_information(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state) != FALSE;
}

SetProcessInformationCall set_process_information_call() {
    const SetProcessInformationCall replaced = replaced_call.load();
    return replaced != nullptr ? replaced : system_set_process_information();
}

void use_set_process_information_call(SetProcessInformationCall call) { replaced_call.store(call); }

unsigned request_fine_timer() {
    if (const unsigned period = granted_period.load()) return period;
    TIMECAPS caps{};
    unsigned period = 1;
    if (timeGetDevCaps(&caps, sizeof caps) == MMSYSERR_NOERROR) period = std::max(1u, static_cast<unsigned>(caps.wPeriodMin));
    if (timeBeginPeriod(period) != TIMERR_NOERROR) return 0;
    unsigned none = 0;
    if (!granted_period.compare_exchange_strong(none, period)) {
        timeEndPeriod(period); // another caller was first
        return none;
    }
    static const bool registered = std::atexit(release_fine_timer) == 0;
    (void)registered;
    keep_timer_resolution_when_hidden(set_process_information_call());
    return period;
}

void release_fine_timer() {
    if (const unsigned period = granted_period.exchange(0)) timeEndPeriod(period);
}

} // namespace krvl
