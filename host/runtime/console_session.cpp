// The console session's ways out, the same on every platform.

#include "host/console_session.hpp"

#include <cstdlib>
#include <exception>

#include "zaziridured/error_handling.hpp"

namespace krvl {
namespace {

std::terminate_handler standard_terminate = nullptr;

// Ends the console session first, then passes to the handler that was installed before; abort
// covers a missing handler or one that returns.
[[noreturn]] void end_session_then_terminate() {
    end_console_session();
    if (standard_terminate != nullptr) standard_terminate();
    std::abort();
}

} // namespace

void begin_console_session() {
    prepare_console();
    install_console_stop_handler();
    request_fine_timer();
    zaziridured::set_process_end_hook(&end_console_session);
    const std::terminate_handler previous = std::set_terminate(&end_session_then_terminate);
    // A second call gets this handler back, and storing it would make the chain call itself
    // without end.
    if (previous != &end_session_then_terminate) standard_terminate = previous;
}

} // namespace krvl
