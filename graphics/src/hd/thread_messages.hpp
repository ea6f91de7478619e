// The calling thread's window messages, handled while it waits for the HD
// worker: the worker's swap chain belongs to a window of that thread, and DXGI
// may send it messages that must be answered for the worker to finish.
#pragma once

namespace krvl {

// Dispatches every message waiting for the calling thread; a quit message is
// removed and dropped.
void dispatch_waiting_messages();

} // namespace krvl
