#include "zaziridured/error_handling.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace zaziridured {

namespace {
error_handling::callbacks_t error_handling_callbacks{};
std::atomic<void (*)()> process_end_hook{nullptr};
}

void error_handling::set_callbacks(const callbacks_t& callbacks) {
    error_handling_callbacks = callbacks;
}

void error_handling::message_box(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    if (error_handling_callbacks.show_error_message != nullptr) {
        error_handling_callbacks.show_error_message(text);
    }
}

void error_handling::quick_exit(const char* file, int line, const char* function, int status) {
    std::fprintf(stderr, "Exiting with exit status '%i'. Function %s, at file %s:%i\n", status, function, file, line);
    terminate_process(status);
}

void set_process_end_hook(void (*hook)()) { process_end_hook.store(hook); }

void terminate_process(int status) {
    if (void (*hook)() = process_end_hook.exchange(nullptr)) hook();
    // Other threads may still run game code or hold objects that static
    // destructors would tear down under them, so end the process without
    // running exit handlers; only the buffered output is flushed first.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace zaziridured
