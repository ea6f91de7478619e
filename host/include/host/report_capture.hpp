#pragma once
// Capturing the live counters into the report's plain values (run_report.hpp):
// one function per source, so that a counter added to a source and its report
// type is copied in one place.

#include <mutex>

#include "graphics/f3dex2.hpp"
#include "host/audio_backend.hpp"
#include "host/run_report.hpp"

namespace krvl {

// The interpreter's counters (read atomically while the Gfx thread counts)
// and its RDP state, which is read under state_mutex: the Gfx thread holds it
// while it interprets a task.
InterpreterReport capture_interpreter_report(const F3DEX2Interpreter& interpreter, std::mutex& state_mutex);

// The audio backend's counters, read atomically.
AudioReport capture_audio_report(const ::Win32AudioBackend& backend);

} // namespace krvl
