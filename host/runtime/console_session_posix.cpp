// The console steps of a run elsewhere: a terminal neither blocks writes
// during a selection nor needs its code page set. Ctrl+C (SIGINT) and a
// request to stop (SIGTERM: kill, timeout, a service manager) end the run the
// way the Windows console's stop events do: through the run's own shutdown.

#include "host/console_session.hpp"

#include <SDL.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "host/host_globals.hpp"

namespace krvl {
namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM};

// How long a stop waits for the shutdown to end the process before the
// signal's own default action ends it, running no exit handlers: as long as
// Ctrl+C waits on a Windows console. The sender of SIGTERM sets its own
// limit (a service manager's stop time-out), so it waits as long.
constexpr std::chrono::milliseconds stop_wait{10000};

// The signal handler's one piece of work: the signal's number written into
// this pipe, which the stop thread reads. Nothing else in a handler is safe.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int signal_number) {
    const int saved_errno = errno;
    const unsigned char number = static_cast<unsigned char>(signal_number);
    // A full pipe already holds a stop: this one changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &number, 1);
    errno = saved_errno;
}

// Ends the process by the signal's default action, as if it had never been
// handled.
[[noreturn]] void end_by_default_action(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number); // a signal whose default action is not to end
}

sigset_t stop_signal_set() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : stop_signals) sigaddset(&signals, signal_number);
    return signals;
}

// The console handler's part, on a thread of its own: the first stop asks
// the run to end as Esc does (g_running cleared); the main thread's shutdown
// (report, audio, final save write) then ends the process, this thread with
// it. Later stops change nothing: they neither cut that shutdown short nor
// extend its time. The stop signals reach the process through this thread
// (every thread the run starts blocks them), so they never interrupt the
// game's or the runtime's waits.
void watch_for_stops() {
    const sigset_t signals = stop_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    unsigned char number = 0;
    ssize_t got = 0;
    do {
        got = ::read(stop_pipe[0], &number, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) return;
    g_running.store(false);
    std::this_thread::sleep_for(stop_wait);
    restore_console();
    end_by_default_action(number);
}

} // namespace

void prepare_console() {}
void restore_console() {}

void install_console_stop_handler() {
    if (stop_pipe[0] >= 0) return; // installed already
    // SDL would otherwise catch these signals itself and turn them into a
    // quit event, which only the window's loop reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
    try {
        std::thread(watch_for_stops).detach();
    } catch (const std::system_error&) {
        // No thread to act on a stop: the signals keep their default action.
        ::close(stop_pipe[0]);
        ::close(stop_pipe[1]);
        stop_pipe[0] = stop_pipe[1] = -1;
        return;
    }
    // Installed over whatever the process was started with: a process that
    // began with them ignored (a shell's background job) would never see
    // them otherwise.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : stop_signals) ::sigaction(signal_number, &action, nullptr);
    // This thread, and every thread started from it from here on, leaves
    // them to the stop thread.
    const sigset_t signals = stop_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

} // namespace krvl
