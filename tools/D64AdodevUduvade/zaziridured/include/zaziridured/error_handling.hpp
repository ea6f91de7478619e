#pragma once

namespace zaziridured::error_handling {

struct callbacks_t {
    void (*show_error_message)(const char* text) = nullptr;
};

void set_callbacks(const callbacks_t& callbacks);

// Writes the text and a newline to standard error, then shows it through the
// host's callback when one is registered.
void message_box(const char* text);

// Reports where the process ends and ends it at once; no static destructors
// run.
[[noreturn]] void quick_exit(const char* file, int line, const char* function, int status = 1);

} // namespace zaziridured::error_handling

namespace zaziridured {
// Flushes the standard streams and ends the process with the status without
// running exit handlers or static destructors, whatever other threads do.
[[noreturn]] void terminate_process(int status);
} // namespace zaziridured
