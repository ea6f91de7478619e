/*
 * Pumps the calling thread's queue without blocking: PeekMessageW returns false as soon as the
 * queue is empty.
 */
#include "thread_messages.hpp"

#include <windows.h>

namespace krvl {

void dispatch_waiting_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

} // namespace krvl
