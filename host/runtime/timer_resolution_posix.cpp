// The timer resolution elsewhere: sleeps are fine-grained already, nothing
// is asked of the system.

#include "host/console_session.hpp"

namespace krvl {

unsigned request_fine_timer() { return 0; }
void release_fine_timer() {}

} // namespace krvl
