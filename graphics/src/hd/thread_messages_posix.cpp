// No DXGI here: the worker never waits on the window's thread.
#include "thread_messages.hpp"

namespace krvl {

void dispatch_waiting_messages() {}

} // namespace krvl
