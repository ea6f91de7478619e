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
// The host's process-end hook runs first.
[[noreturn]] void terminate_process(int status);

// Work the host needs done however the process ends, also through
// terminate_process, which runs no exit handlers: giving back what the
// process changed outside itself (the console's settings, the system timer
// resolution). It runs at most once, on the thread that ends the process,
// and must not wait for other threads. Null removes it.
void set_process_end_hook(void (*hook)());
} // namespace zaziridured
