// The controls-mapper window's part in the host's Win32 message loop.
#pragma once

struct tagMSG;

namespace krvl::controls {

// Offers one message of the window thread to the mapper before it is
// translated and dispatched: its keys (Escape, F7, F11 and Alt+Enter for the
// game window, every key during a capture) and the dialog keys (Tab, Enter
// for "Guardar y cerrar"). True when the message was consumed.
bool handle_message(tagMSG& msg);

namespace mapper_test {
// Called with every message before the mapper's window procedure handles
// it (null: nothing). Tests make it throw to check that no exception leaves
// the window procedure.
using MessageHook = void (*)(unsigned message);
void set_message_hook(MessageHook hook);
} // namespace mapper_test

} // namespace krvl::controls
