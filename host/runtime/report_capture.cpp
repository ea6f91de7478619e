// Copies of the live counters for the end-of-run report.
#include "host/report_capture.hpp"

namespace krvl {

// Each counter is read as its own atomic load while the game keeps running, so one report can mix
// values taken a moment apart. The totals are not a single snapshot. The caller passes the mutex
// that guards the interpreter's plain state; gather_report_values passes the context's task_mutex.
InterpreterReport capture_interpreter_report(const F3DEX2Interpreter& in, std::mutex& state_mutex) {
    InterpreterReport r;
    r.rect_count = in.rect_count.load();
    r.triangle_count = in.triangle_count.load();
    r.untextured_triangles = in.untextured_triangles.load();
    r.lit_vertices = in.lit_vertices.load();
    r.light_loads = in.light_loads.load();
    r.texgen_vertices = in.texgen_vertices.load();
    r.two_texture_triangles = in.two_texture_triangles.load();
    r.line_count = in.line_count.load();
    r.line_pixel_count = in.line_pixel_count.load();
    r.ucode_load_count = in.ucode_load_count.load();
    r.ucode_unsupported_count = in.ucode_unsupported_count.load();
    r.culled_triangles = in.culled_triangles.load();
    r.depth_rejected_pixels = in.depth_rejected_pixels.load();
    r.invalid_texel_pixels = in.invalid_texel_pixels.load();
    r.written_pixels = in.written_pixels.load();
    for (int i = 0; i < 4; ++i) r.triangles_by_cycle[i] = in.triangles_by_cycle[i].load();
    for (int i = 0; i < 256; ++i) r.op_counts[i] = in.op_counts[i].load();
    for (int f = 0; f < 8; ++f)
        for (int z = 0; z < 4; ++z) r.texture_format_counts[f][z] = in.texture_format_counts[f][z].load();
    // The RDP state: plain fields of the Gfx thread, read between two tasks.
    std::lock_guard lock{state_mutex};
    // The lock is taken only after the atomics are copied, so the Gfx thread waits just for these
    // six plain fields. The lock is released when the function returns.
    r.color_image_address = in.color_image.address;
    r.color_image_width = in.color_image.width;
    r.othermode_h = in.othermode_h;
    r.othermode_l = in.othermode_l;
    r.combine_w0 = in.combine_w0;
    r.combine_w1 = in.combine_w1;
    return r;
}

// These are the same one-by-one atomic loads as above, taken while the audio worker still runs, so
// in_flight, blocks_submitted and blocks_completed need not agree exactly with each other.
AudioReport capture_audio_report(const ::Win32AudioBackend& backend) {
    AudioReport a;
    a.buffers_queued = backend.buffers_queued.load();
    a.samples_queued = backend.samples_queued.load();
    a.overruns = backend.overruns.load();
    a.silent_discarded = backend.silent_discarded.load();
    a.frames_replaced = backend.frames_replaced.load();
    a.blocks_submitted = backend.blocks_submitted.load();
    a.blocks_completed = backend.blocks_completed.load();
    a.in_flight = backend.in_flight.load();
    a.non_silent_accepts = backend.non_silent_accepts.load();
    a.non_silent_submissions = backend.non_silent_submissions.load();
    a.rate = backend.rate.load();
    a.empty_transitions = backend.empty_transitions.load();
    return a;
}

} // namespace krvl
