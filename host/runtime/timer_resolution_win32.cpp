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

namespace krvl {
namespace {

std::atomic<unsigned> granted_period{0};

} // namespace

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
    return period;
}

void release_fine_timer() {
    if (const unsigned period = granted_period.exchange(0)) timeEndPeriod(period);
}

} // namespace krvl
