// The console steps of a run elsewhere: a terminal neither blocks writes
// during a selection nor needs its code page set, and a terminal's Ctrl+C
// keeps its usual meaning.

#include "host/console_session.hpp"

namespace krvl {

void prepare_console() {}
void restore_console() {}
void install_console_stop_handler() {}

} // namespace krvl
