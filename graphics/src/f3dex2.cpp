// Display-list interpreter: state, command loop and the state commands.
#include "graphics/f3dex2.hpp"
#include "graphics/gbi.hpp"

#include <zaziridured/rdram.hpp>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Game address of a physical RDRAM offset.
inline std::int32_t game_address(u32 p) { return static_cast<std::int32_t>(p | 0x80000000u); }

// Reverses the byte order of a 32-bit word, e.g. 0x11223344 becomes 0x44332211; on a little-endian
// host this turns a host word into the game's byte order in memory.
constexpr std::uint32_t byte_swap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
// Reverses all eight bytes: each half is swapped and the halves trade places, so
// 0x0102030405060708 becomes 0x0807060504030201.
constexpr std::uint64_t byte_swap64(std::uint64_t v) {
    return (std::uint64_t(byte_swap32(static_cast<std::uint32_t>(v))) << 32) | byte_swap32(static_cast<std::uint32_t>(v >> 32));
}

} // namespace

RasterBackend::~RasterBackend() = default;

// The base finish asks the backend to read back the whole of RDRAM, offset 0 through rdram_size.
void RasterBackend::finish(F3DEX2Interpreter& interpreter) { readback(interpreter, 0, zaziridured::rdram_size); }

// Runs reset, so a new interpreter starts in exactly the state a reset leaves.
F3DEX2Interpreter::F3DEX2Interpreter(u8* block) : rdram(block) { reset(); }

// These readers take a physical RDRAM offset; game_address sets the top bit so the zaziridured
// readers see the game address of that offset.
u32 F3DEX2Interpreter::word_at(u32 p) const { return zaziridured::read_u32(rdram, game_address(p)); }
u8 F3DEX2Interpreter::byte_at(u32 p) const { return zaziridured::read_u8(rdram, game_address(p)); }
u16 F3DEX2Interpreter::half_at(u32 p) const { return zaziridured::read_u16(rdram, game_address(p)); }

// Returns every piece of interpreter state and every counter to its starting value. TMEM is zeroed
// and the texel cache generation is bumped rather than the cache being emptied, as at every TMEM
// change in this file.
void F3DEX2Interpreter::reset() {
    surfaces.clear();
    std::memset(segments, 0, sizeof(segments));
    std::memset(tmem, 0, sizeof(tmem));
    ++texel_cache.generation;
    for (auto& t : tiles) t = Tile{};
    frame_width = frame_height = 0;
    color_image = ColorImage{};
    depth_image = 0;
    geometry_mode = 0;
    fill_color = 0;
    // Environment and primitive colours start with every bit set; the other colours start at zero.
    env_color = prim_color = 0xFFFFFFFF;
    prim_lod_frac = prim_min_level = 0;
    blend_color = fog_color = 0;
    combine_w0 = combine_w1 = 0;
    combine_set = false;
    combine_count = 0;
    prim_depth = prim_depth_delta = 0;
    texture_image = TextureImage{};
    texture_tile = texture_max_level = 0;
    texture_on = true;
    // 0x10000 is a scale of 1.0 in the form load_vertices divides by 65536.
    texture_scale_s = texture_scale_t = 0x10000;
    // load_tlut overwrites this with the TMEM address of the tile it loads.
    tlut_base = 2048;
    scissor = Scissor{};
    othermode_h = othermode_l = 0;
    std::memset(dl_stack, 0, sizeof(dl_stack));
    dl_depth = 0;

    rect_count = 0;
    triangle_count = 0;
    line_count = 0;
    line_pixel_count = 0;
    ucode_load_count = 0;
    ucode_unsupported_count = 0;
    microcode = MicrocodeKind::F3DEX2;
    culled_triangles = 0;
    depth_rejected_pixels = 0;
    invalid_texel_pixels = 0;
    written_pixels = 0;
    for (auto& c : triangles_by_cycle) c = 0;
    untextured_triangles = 0;
    lit_vertices = 0;
    light_loads = 0;
    texgen_vertices = 0;
    two_texture_triangles = 0;
    for (auto& c : op_counts) c = 0;
    for (auto& row : texture_format_counts)
        for (auto& c : row) c = 0;

    for (auto& l : lights) l = Light{};
    num_lights = 0;
    // The look-at directions start as the unit x and y axes.
    lookat_x[0] = 1, lookat_x[1] = 0, lookat_x[2] = 0;
    lookat_y[0] = 0, lookat_y[1] = 1, lookat_y[2] = 0;
    rdp_half_1 = rdp_half_2 = 0;
    modelview.identity();
    projection.identity();
    mvp.identity();
    for (auto& m : modelview_stack) m.identity();
    for (auto& m : projection_stack) m.identity();
    modelview_depth = projection_depth = 0;
    viewport = Viewport{};
    for (auto& v : vertices) v = Vertex3D{};
    // Lets the next unsupported microcode be reported once more.
    ucode_failure_logged_ = false;
}

// These five wrappers pass the interpreter's current rasteriser state, from rdp_state(), to the
// matching krvl::rdp function and return its result unchanged.
bool F3DEX2Interpreter::fetch_tile_texel(const Tile& tile, int s, int t, u8& r, u8& g, u8& b, u8& a) const {
    return krvl::rdp::fetch_tile_texel(rdp_state(), tile, s, t, r, g, b, a);
}
krvl::rdp::LodSelection F3DEX2Interpreter::select_texture_lod(float x) const {
    return krvl::rdp::select_texture_lod(rdp_state(), x);
}
bool F3DEX2Interpreter::sample_tile(const Tile& tile, float s, float t, bool bilinear, u8 (&out)[4]) const {
    return krvl::rdp::sample_tile(rdp_state(), tile, s, t, bilinear, out);
}
u8 F3DEX2Interpreter::combine_colors(const u8 (&texel0)[4], const u8 (&texel1)[4], const u8 (&shade)[4],
                                     int lod_fraction, u8 (&out)[4]) const {
    return krvl::rdp::combine_colors(rdp_state(), texel0, texel1, shade, lod_fraction, out);
}
bool F3DEX2Interpreter::blend_colors(const u8 (&color)[4], u8 shade_alpha, u8 compare_alpha, u16 dst, int x, int y,
                                     u16& out) const {
    return krvl::rdp::blend_colors(rdp_state(), color, shade_alpha, compare_alpha, dst, x, y, out);
}

// ---------------------------------------------------------------------------
// Microcode identification

bool F3DEX2Interpreter::load_microcode(u32 data_address, u32 size) {
    // Set first, so every path that does not recognise the data leaves the kind Unsupported, and
    // commands for the other kinds are then dropped.
    microcode = MicrocodeKind::Unsupported;
    // Keeps the low 29 bits, turning a game address such as 0x80123456 into the physical offset
    // 0x00123456.
    const u32 address = data_address & 0x1FFFFFFF;
    bool ok = false;
    // The 4096-byte cap keeps the copy inside text; an empty, oversized or out-of-RDRAM span is a
    // failure.
    if (rdram && size != 0 && size <= 4096 && zaziridured::rdram_span_fits(address, size)) {
        static constexpr char key[] = "RSP Gfx ucode ";
        // The key's length without its terminator: 14 characters.
        constexpr u32 key_len = sizeof(key) - 1;
        char text[4097];
        for (u32 i = 0; i < size; ++i) text[i] = static_cast<char>(byte_at(address + i));
        // Scans for the first place the key occurs; a window too short for the key is never
        // compared.
        for (u32 i = 0; i + key_len <= size; ++i) {
            if (std::memcmp(text + i, key, key_len) != 0) continue;
            // The id runs from the key to the first zero byte, or to the end of the copied data
            // when none follows.
            u32 end = i;
            while (end < size && text[end] != 0) ++end;
            const char* id = text + i;
            const u32 len = end - i;
            // Both helpers look only inside the id's len bytes, never past its terminator.
            auto contains = [&](const char* needle) {
                const u32 n = static_cast<u32>(std::strlen(needle));
                for (u32 k = 0; k + n <= len; ++k)
                    if (std::memcmp(id + k, needle, n) == 0) return true;
                return false;
            };
            auto begins = [&](const char* prefix) {
                const u32 n = static_cast<u32>(std::strlen(prefix));
                return len >= n && std::memcmp(id, prefix, n) == 0;
            };
            // Both tests must pass: an id that begins "RSP Gfx ucode L3DEX" and contains "fifo 2."
            // selects L3DEX2, while an id holding the key but neither prefix stays Unsupported.
            if (contains("fifo 2.")) {
                if (begins("RSP Gfx ucode F3DEX")) {
                    microcode = MicrocodeKind::F3DEX2;
                    ok = true;
                } else if (begins("RSP Gfx ucode L3DEX")) {
                    microcode = MicrocodeKind::L3DEX2;
                    ok = true;
                }
            }
            break;  // only the first occurrence counts
        }
    }
    // Every failure is counted; the message is printed only for the first failure since the last
    // reset.
    if (!ok) {
        ++ucode_unsupported_count;
        if (!ucode_failure_logged_ && log_enabled) {
            std::printf("[RSP] Unsupported microcode data at 0x%x (size 0x%x)\n", address, size);
            std::fflush(stdout);
        }
        ucode_failure_logged_ = true;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// The command loop

namespace {
// Per-thread records of what has been logged. reset does not clear them, so each thread reports an
// unknown opcode, or a combiner pair, only once for its whole life.
thread_local bool logged_unknown[256];
thread_local u32 logged_combine_count;
thread_local u32 logged_combine_w0[8];
thread_local u32 logged_combine_w1[8];
} // namespace

void F3DEX2Interpreter::log_unknown(u32 opcode, u32 pc, u32 w0, u32 w1) {
    // opcode is a command's top byte, so it always indexes within the 256 entries.
    if (!log_enabled || logged_unknown[opcode]) return;
    logged_unknown[opcode] = true;
    std::printf("[F3DEX2 Unknown Op] 0x%x at PC=0x%x (w0=0x%x w1=0x%x)\n", opcode, pc, w0, w1);
    std::fflush(stdout);
}

void F3DEX2Interpreter::log_combine() {
    if (!log_enabled) return;
    // A pair already logged returns before the cap is checked; once eight distinct pairs are
    // logged, new ones are dropped silently.
    for (u32 i = 0; i < logged_combine_count; ++i)
        if (logged_combine_w0[i] == combine_w0 && logged_combine_w1[i] == combine_w1) return;
    if (logged_combine_count >= 8) return;
    logged_combine_w0[logged_combine_count] = combine_w0;
    logged_combine_w1[logged_combine_count] = combine_w1;
    ++logged_combine_count;
    // combine_count is printed before G_SETCOMBINE increments it, so the first combiner is
    // reported as #0.
    std::printf("[RDP Combine #%u] W0=0x%x W1=0x%x modeH=0x%x\n", combine_count, combine_w0, combine_w1,
                othermode_h);
    std::fflush(stdout);
}

// Called before a texture or TLUT load reads RDRAM: the raster backend reads back its data for the
// range, then the surfaces write back overlapping data when they belong to this RDRAM, so the load
// reads bytes already drawn.
void F3DEX2Interpreter::write_back_range(u64 address, u64 length) {
    if (raster) raster->readback(*this, address, length);
    if (surfaces.rdram == rdram) surfaces.write_back_overlapping(address, length);
}

// The vertex index bytes of a triangle (three) or line (two) command hold
// index x 2: a byte with its top bit set lies beyond the 64-entry buffer and
// drops the primitive.
constexpr std::uint32_t triangle_index_overflow = 0x808080;
// Only bits 23 and 15 are tested, since a line command keeps its signed width in the low byte.
constexpr std::uint32_t line_index_overflow = 0x808000;

// One command of the geometry processor (vertices, triangles, matrices,
// moves, control flow); the rest go to execute_rdp_command. False ends the
// list.
bool F3DEX2Interpreter::execute_command(u32 pc, u32 w0, u32 w1, u32& next) {
    // The opcode is the top byte of the first word.
    switch (w0 >> 24) {
    case gbi::G_VTX: load_vertices(w0, w1); break;
    case gbi::G_MODIFYVTX: modify_vertex(w0, w1); break;
    case gbi::G_TRI1:
        // A vertex byte with bit 7 set, e.g. 0x82 (index 65), drops the triangle without drawing
        // it.
        if (!(w0 & triangle_index_overflow)) triangle_command(w0, w1);
        break;
    case gbi::G_TRI2:
        if (!(w0 & triangle_index_overflow)) triangle_command(w0, w1);
        // The second triangle's indices sit in w1. Both triangles of the pair take their outline
        // width from w1's top byte.
        if (!(w1 & triangle_index_overflow)) triangle_command(w1, w1);
        break;
    case gbi::G_LINE3D:
        // Lines are drawn only under L3DEX2. Shifting the index bytes right by one more bit halves
        // them, e.g. a byte 0x0A reaches vertex 5; the first vertex is passed again as the fourth
        // argument, as triangle_outline does.
        if (microcode == MicrocodeKind::L3DEX2 && !(w0 & line_index_overflow)) {
            const Vertex3D& a = vertices[(w0 >> 17) & 0x7F];
            rasterize_line(a, vertices[(w0 >> 9) & 0x7F], static_cast<i8>(w0 & 0xFF), a);
        }
        break;
    case gbi::G_TEXTURE:
        texture_tile = (w0 >> 8) & 7;
        texture_max_level = (w0 >> 11) & 7;
        // Bit 0 of the low byte is ignored; any of bits 1 to 7 set turns texturing on.
        texture_on = (w0 & 0xFE) != 0;
        texture_scale_s = w1 >> 16;
        texture_scale_t = w1 & 0xFFFF;
        break;
    case gbi::G_POPMTX: pop_matrix(w1); break;
    // w0 keeps bits and w1 sets them, and the mask drops the opcode byte. With mode 0x5, low w0
    // bits 0xFFFFFE and w1 0x20: 0x5 & ...FFFE gives 0x4, and OR 0x20 gives 0x24.
    case gbi::G_GEOMETRYMODE: geometry_mode = ((geometry_mode & w0) | w1) & 0xFFFFFF; break;
    case gbi::G_MTX: load_matrix(w0, w1); break;
    case gbi::G_MOVEWORD: move_word(w0, w1); break;
    case gbi::G_MOVEMEM: move_mem(w0, w1); break;
    case gbi::G_LOAD_UCODE:
        ++ucode_load_count;
        // The data address comes from the last G_RDPHALF_1, and the size field is one less than
        // the byte count.
        load_microcode(rdp_half_1, (w0 & 0xFFFF) + 1);
        modelview_depth = 0;
        // With no return addresses left, the next G_ENDDL ends the whole list.
        dl_depth = 0;
        geometry_mode = 0;
        break;
    case gbi::G_DL: {
        const u32 target = resolve_segmented_address(w1);
        // A nonzero byte at bits 16 to 23 makes this a branch with no return. Otherwise the
        // address after this command is pushed; at max_dl_depth the call is skipped and the list
        // goes on past it.
        if (w0 & 0xFF0000) {
            next = target;
        } else if (dl_depth < max_dl_depth) {
            dl_stack[dl_depth++] = pc + 8;
            next = target;
        }
        break;
    }
    case gbi::G_ENDDL:
        // A G_ENDDL at depth zero is the only way this switch ends the list.
        if (dl_depth > 0) next = dl_stack[--dl_depth];
        else return false;
        break;
    // Kept for G_LOAD_UCODE and the texture rectangle commands.
    case gbi::G_RDPHALF_1: rdp_half_1 = w1; break;
    default: execute_rdp_command(pc, w0, w1, next); break;
    }
    return true;
}

// One command for the rasteriser: other modes, rectangles, syncs, tiles and
// loads, colours, combiner and images.
void F3DEX2Interpreter::execute_rdp_command(u32 pc, u32 w0, u32 w1, u32& next) {
    const u32 op = w0 >> 24;
    switch (op) {
    case gbi::G_SETOTHERMODE_L: set_other_mode(othermode_l, w0, w1); break;
    case gbi::G_SETOTHERMODE_H: set_other_mode(othermode_h, w0, w1); break;
    case gbi::G_TEXRECT:
    // The rectangle may advance next past the half commands that follow it.
    case gbi::G_TEXRECTFLIP: texture_rectangle(w0, w1, next, op == gbi::G_TEXRECTFLIP); break;
    case gbi::G_RDPLOADSYNC:
    case gbi::G_RDPPIPESYNC:
    case gbi::G_RDPTILESYNC:
    // Syncs change no state here.
    case gbi::G_RDPFULLSYNC: break;
    case gbi::G_SETSCISSOR:
        // Each field is 12 bits with two fraction bits, which the shift drops: a field of 0x500
        // gives pixel 320.
        scissor.ulx = (w0 >> 14) & 0x3FF;
        scissor.uly = (w0 >> 2) & 0x3FF;
        scissor.lrx = (w1 >> 14) & 0x3FF;
        scissor.lry = (w1 >> 2) & 0x3FF;
        break;
    case gbi::G_SETPRIMDEPTH:
        prim_depth = static_cast<u16>(w1 >> 16);
        prim_depth_delta = static_cast<u16>(w1);
        break;
    case gbi::G_LOADTLUT: load_tlut(w0, w1); break;
    case gbi::G_RDPHALF_2: rdp_half_2 = w1; break;
    case gbi::G_SETTILESIZE: set_tile_size(w0, w1); break;
    case gbi::G_LOADBLOCK: load_block(w0, w1); break;
    case gbi::G_SETTILE: set_tile(w0, w1); break;
    case gbi::G_FILLRECT: fill_rectangle(w0, w1); break;
    case gbi::G_SETFILLCOLOR: fill_color = w1; break;
    case gbi::G_SETFOGCOLOR: fog_color = w1; break;
    case gbi::G_SETBLENDCOLOR: blend_color = w1; break;
    case gbi::G_SETPRIMCOLOR:
        // Besides the colour, w0 carries a 5-bit minimum level and an 8-bit level-of-detail
        // fraction.
        prim_color = w1;
        prim_min_level = (w0 >> 8) & 0x1F;
        prim_lod_frac = w0 & 0xFF;
        break;
    case gbi::G_SETENVCOLOR: env_color = w1; break;
    case gbi::G_SETCOMBINE:
        // The opcode byte is dropped from the first word.
        combine_w0 = w0 & 0xFFFFFF;
        combine_w1 = w1;
        combine_set = true;
        log_combine();
        ++combine_count;
        break;
    case gbi::G_SETTIMG:
        // The width field is one less than the width, so a field of 0 means 1.
        texture_image.address = resolve_segmented_address(w1);
        texture_image.format = (w0 >> 21) & 7;
        texture_image.size = (w0 >> 19) & 3;
        texture_image.width = (w0 & 0xFFF) + 1;
        break;
    case gbi::G_SETZIMG:
        // The backend is told while the old image is still current, before its address changes.
        if (raster) raster->images_changing(*this);
        depth_image = resolve_segmented_address(w1);
        break;
    case gbi::G_SETCIMG:
        if (raster) raster->images_changing(*this);
        color_image.address = resolve_segmented_address(w1);
        color_image.format = (w0 >> 21) & 7;
        color_image.size = (w0 >> 19) & 3;
        color_image.width = (w0 & 0xFFF) + 1;
        break;
    // Each unknown opcode is reported at most once per thread.
    default: log_unknown(op, pc, w0, w1); break;
    }
}

// Runs one display list from dl to its final G_ENDDL, an out-of-RDRAM address or the instruction
// cap, then flushes the backend and the surfaces.
void F3DEX2Interpreter::process_display_list(u32 dl, u32 ucode_data, u32 ucode_data_size) {
    if (!rdram) return;
    // Surfaces bound to this RDRAM are refreshed and reused; any others are dropped and rebound.
    if (surfaces.rdram == rdram) {
        surfaces.refresh_from_rdram();
    } else {
        surfaces.clear();
        surfaces.rdram = rdram;
    }
    dl_depth = 0;
    // Texels cached by earlier calls are not reused, since RDRAM may have changed between lists.
    ++texel_cache.generation;
    // With no microcode data the kind found by the last load stays in force.
    if (ucode_data_size != 0) load_microcode(ucode_data, ucode_data_size);

    u32 pc = resolve_segmented_address(dl);
    u32 count = 0;
    bool hit_limit = false;
    for (;;) {
        // Ends the list when a whole 8-byte command no longer fits in RDRAM.
        if (!zaziridured::rdram_span_fits(pc, 8)) break;
        // The command's two words, host words at its RDRAM offset.
        u32 w0, w1;
        std::memcpy(&w0, rdram + pc, 4);
        std::memcpy(&w1, rdram + pc + 4, 4);
        // Every fetched command is counted by opcode, including the one that ends the list.
        ++op_counts[w0 >> 24];
        // Sequential by default; calls, branches, returns and texture rectangles may change it.
        u32 next = pc + 8;
        if (!execute_command(pc, w0, w1, next)) break;
        pc = next;
        // The cap makes a list that loops forever still end.
        if (++count >= max_instructions) {
            hit_limit = true;
            break;
        }
    }

    // The backend finishes before the dirty surfaces are written back, and both run even when the
    // cap was hit.
    if (raster) raster->finish(*this);
    if (surfaces.rdram == rdram) surfaces.write_back_dirty();
    if (hit_limit && log_enabled) {
        std::printf("[F3DEX2 WARNING] Hit MAX_INSTRUCTIONS (%u) on DL 0x%x!\n", max_instructions, dl);
        std::fflush(stdout);
    }
}

// Replaces a field of an other-mode word. The shift and length count from the top bit, e.g. shift
// 8 and length 2 give a mask 0x3 << 22 = 0x00C00000. A field reaching past bit 0 is ignored, and a
// 32-bit field takes the full mask because 1u << 32 is not allowed.
void F3DEX2Interpreter::set_other_mode(u32& mode, u32 w0, u32 w1) {
    const u32 len = (w0 & 0xFF) + 1;
    const u32 sft = (w0 >> 8) & 0xFF;
    if (sft + len > 32) return;
    const u32 shift = 32 - (sft + len);
    const u32 mask = len >= 32 ? 0xFFFFFFFFu : (((1u << len) - 1) << shift);
    mode = (mode & ~mask) | (w1 & mask);
}

void F3DEX2Interpreter::triangle_command(u32 w, u32 width_word) {
    // The index bytes hold index times two, so shifting one extra bit gives the index.
    const u32 a = (w >> 17) & 0x7F, b = (w >> 9) & 0x7F, c = (w >> 1) & 0x7F;
    const MicrocodeKind kind = microcode;
    // Under Unsupported microcode no triangle is drawn.
    if (kind == MicrocodeKind::F3DEX2) rasterize_triangle(vertices[a], vertices[b], vertices[c]);
    else if (kind == MicrocodeKind::L3DEX2) triangle_outline(a, b, c, static_cast<i8>(width_word >> 24));
}

// The line microcode draws a triangle as its edges, each once.
void F3DEX2Interpreter::triangle_outline(u32 a, u32 b, u32 c, i8 width) {
    // An edge between two equal indices is skipped, and every edge passes vertex a as its fourth
    // argument.
    if (a != b) rasterize_line(vertices[a], vertices[b], width, vertices[a]);
    if (b != c) rasterize_line(vertices[b], vertices[c], width, vertices[a]);
    if (c != a) rasterize_line(vertices[c], vertices[a], width, vertices[a]);
}

// ---------------------------------------------------------------------------
// Vertex, matrix and light commands

namespace {
#if defined(__SSE2__)
// The fields of a 16-byte vertex record held as four host words (x y | z
// flag | s t | r g b a), each word's first field in its upper half; s and t
// are 10.5 fixed point times the texture scale.
inline void unpack_vertex_record(const u8* record, __m128 texture_scale, Vertex3D& v) {
    // Sixteen unaligned bytes: four host words, each already holding its game value.
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(record));
    // The arithmetic shift sign-extends each upper half, as the 16-bit fields are signed.
    const __m128i upper = _mm_srai_epi32(words, 16);                     // x z s
    const __m128i lower = _mm_srai_epi32(_mm_slli_epi32(words, 16), 16); // y flag t
    // Interleaving gives x, y, z and the flag, of which only the first three are stored.
    const __m128 position = _mm_cvtepi32_ps(_mm_unpacklo_epi32(upper, lower));
    const __m128 texture = _mm_mul_ps(
        _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi32(upper, lower)), _mm_set1_ps(1.0f / 32.0f)), texture_scale);
    _mm_storel_pi(reinterpret_cast<__m64*>(&v.x), position);
    _mm_store_ss(&v.z, _mm_movehl_ps(position, position));
    _mm_storel_pi(reinterpret_cast<__m64*>(&v.s), texture);
    u32 colour;
    std::memcpy(&colour, record + 12, 4);
    // The word's top byte is r; swapping puts r first in memory, so the copy fills r, g, b and a,
    // which sit next to each other in Vertex3D.
    colour = byte_swap32(colour);
    std::memcpy(&v.r, &colour, 4);
}
#endif
} // namespace

// A vertex just read from its record: its normal (the colour bytes) lit and
// texture coordinates generated when the geometry mode asks, then projected.
inline void F3DEX2Interpreter::finish_loaded_vertex(Vertex3D& v, const ScreenMapping& mapping,
                                                    const TurnedDirections& turned) {
    // A freshly loaded vertex is projected again, so a screen position set earlier by G_MODIFYVTX
    // no longer holds.
    v.screen_fixed = 0;
    if (geometry_mode & gbi::G_LIGHTING) ++lit_vertices;
    // With lighting or texture generation the colour bytes are a signed normal, so a byte 0x81
    // reads as -127.
    if (geometry_mode & (gbi::G_LIGHTING | gbi::G_TEXTURE_GEN))
        light_and_texgen_vertex(v, static_cast<i8>(v.r), static_cast<i8>(v.g), static_cast<i8>(v.b), turned);
    transform_vertex(v, mapping);
}

// The count sits in bits 12 to 19 and the end index, times two, in the low byte; the vertices run
// up to end. With n 4 and a low byte 0x10, end is 8 and vertices 4 to 7 load. A count larger than
// end starts at 0.
void F3DEX2Interpreter::load_vertices(u32 w0, u32 w1) {
    u32 n = (w0 >> 12) & 0xFF;
    const u32 end = (w0 >> 1) & 0x7F;
    u32 first = end >= n ? end - n : 0;
    // A count byte of zero falls back to the 12-bit field starting at vertex 0, and loads nothing
    // unless end is below that count.
    if (n == 0) {
        n = (w0 >> 12) & 0xFFF;
        first = 0;
        if (!(end < n)) return;
    }
    const u32 src = resolve_segmented_address(w1);
    // A scale of zero counts as 1.0; 0x8000 gives 0.5.
    const float ss = (texture_scale_s ? texture_scale_s : 0x10000) / 65536.0f;
    const float ts = (texture_scale_t ? texture_scale_t : 0x10000) / 65536.0f;
    const ScreenMapping mapping = screen_mapping();
    // The turned light directions are worked out once per command, and only when lighting or
    // texture generation will use them.
    const TurnedDirections turned =
        geometry_mode & (gbi::G_LIGHTING | gbi::G_TEXTURE_GEN) ? turned_directions() : TurnedDirections{};
    u32 i = 0;
#if defined(__SSE2__)
    if constexpr (std::endian::native == std::endian::little) {
        // This path needs a little-endian host, a word-aligned source and a first vertex inside
        // the buffer.
        if ((src & 3) == 0 && first < max_vertices && src < zaziridured::rdram_size) {
            // Whole records inside RDRAM and the vertex buffer, read straight
            // from their host words.
            const u32 count = std::min({n, max_vertices - first, u32((zaziridured::rdram_size - src) / 16)});
            const __m128 texture_scale = _mm_setr_ps(ss, ts, 0.0f, 0.0f);
            const u8* record = rdram + src;
            for (; i < count; ++i, record += 16) {
                Vertex3D& v = vertices[first + i];
                unpack_vertex_record(record, texture_scale, v);
                finish_loaded_vertex(v, mapping, turned);
            }
        }
    }
#endif
    // Handles whatever the fast path left, stopping at the end of the buffer or at the first
    // record not wholly in RDRAM.
    for (; i < n; ++i) {
        const u32 idx = first + i;
        if (idx >= max_vertices) break;
        const u32 p = src + 16 * i;
        if (!zaziridured::rdram_span_fits(p, 16)) break;
        Vertex3D& v = vertices[idx];
        // word_at yields game values, so each field is one half or byte of a word; unaligned
        // records are read a half and a byte at a time.
        if ((p & 3) == 0) {
            // x y | z flag | s t | r g b a: four whole words.
            u32 word[4];
            for (u32 k = 0; k < 4; ++k) word[k] = word_at(p + 4 * k);
            v.x = static_cast<i16>(word[0] >> 16);
            v.y = static_cast<i16>(word[0]);
            v.z = static_cast<i16>(word[1] >> 16);
            v.s = static_cast<i16>(word[2] >> 16) / 32.0f * ss;
            v.t = static_cast<i16>(word[2]) / 32.0f * ts;
            v.r = static_cast<u8>(word[3] >> 24);
            v.g = static_cast<u8>(word[3] >> 16);
            v.b = static_cast<u8>(word[3] >> 8);
            v.a = static_cast<u8>(word[3]);
        } else {
            v.x = static_cast<i16>(half_at(p));
            v.y = static_cast<i16>(half_at(p + 2));
            v.z = static_cast<i16>(half_at(p + 4));
            v.s = static_cast<i16>(half_at(p + 8)) / 32.0f * ss;
            v.t = static_cast<i16>(half_at(p + 10)) / 32.0f * ts;
            v.r = byte_at(p + 12);
            v.g = byte_at(p + 13);
            v.b = byte_at(p + 14);
            v.a = byte_at(p + 15);
        }
        finish_loaded_vertex(v, mapping, turned);
    }
}

void F3DEX2Interpreter::modify_vertex(u32 w0, u32 w1) {
    // The low 16 bits hold the index times two; any of bits 7 to 15 set means index 64 or more,
    // and the command is ignored. 0x0012 reaches vertex 9.
    if (w0 & 0xFF80) return;
    Vertex3D& v = vertices[(w0 & 0xFFFF) / 2];
    switch ((w0 >> 16) & 0xFF) {
    case gbi::G_MWO_POINT_RGBA:
        v.r = static_cast<u8>(w1 >> 24);
        v.g = static_cast<u8>(w1 >> 16);
        v.b = static_cast<u8>(w1 >> 8);
        v.a = static_cast<u8>(w1);
        break;
    case gbi::G_MWO_POINT_ST:
        // Unlike load_vertices, these coordinates are not multiplied by the texture scale.
        v.s = static_cast<i16>(w1 >> 16) / 32.0f;
        v.t = static_cast<i16>(w1) / 32.0f;
        break;
    case gbi::G_MWO_POINT_XYSCREEN:
        // Quarter pixels: 0x0140 gives 80.0. The fixed flag keeps this position and the vertex
        // counts as unclipped.
        v.screen_x = static_cast<i16>(w1 >> 16) / 4.0f;
        v.screen_y = static_cast<i16>(w1) / 4.0f;
        v.clipped = 0;
        v.screen_fixed = 1;
        break;
    case gbi::G_MWO_POINT_ZSCREEN: v.screen_z = static_cast<float>(w1) / 65536.0f; break;
    default: break;
    }
}

void F3DEX2Interpreter::load_matrix(u32 w0, u32 w1) {
    // Sixteen integer halves followed by sixteen fraction halves, 64 bytes in all; a matrix not
    // wholly in RDRAM is ignored.
    const u32 addr = resolve_segmented_address(w1);
    if (!zaziridured::rdram_span_fits(addr, 64)) return;
    i16 ip[16];
    u16 fp[16];
    for (u32 k = 0; k < 16; ++k) {
        ip[k] = static_cast<i16>(half_at(addr + 2 * k));
        fp[k] = half_at(addr + 32 + 2 * k);
    }
    Matrix4x4 m;
    m.from_n64_fixed(ip, fp);
    const u32 p = w0 & 0xFF;
    // Bit 2 picks projection, bit 1 loads instead of multiplying, and a clear bit 0 pushes the old
    // matrix first. A push beyond depth 3 for projection or 31 for modelview is skipped, while the
    // matrix still changes.
    if (p & 4) {
        if (!(p & 1) && projection_depth <= 3) projection_stack[projection_depth++] = projection;
        projection = (p & 2) ? m : m * projection;
    } else {
        if (!(p & 1) && modelview_depth <= 31) modelview_stack[modelview_depth++] = modelview;
        modelview = (p & 2) ? m : m * modelview;
    }
    // Every change rebuilds the combined matrix.
    update_mvp();
}

void F3DEX2Interpreter::set_tile(u32 w0, u32 w1) {
    // The tile index is w1 bits 24 to 26. The line and TMEM fields count 8-byte words, and the
    // TMEM field becomes bytes: 0x100 gives 2048.
    Tile& t = tiles[(w1 >> 24) & 7];
    t.format = (w0 >> 21) & 7;
    t.size = (w0 >> 19) & 3;
    t.line = (w0 >> 9) & 0x1FF;
    t.tmem = (w0 & 0x1FF) * 8;
    t.palette = (w1 >> 20) & 15;
    t.clamp_t = (w1 >> 19) & 1;
    t.mirror_t = (w1 >> 18) & 1;
    t.mask_t = (w1 >> 14) & 15;
    t.shift_t = (w1 >> 10) & 15;
    t.clamp_s = (w1 >> 9) & 1;
    t.mirror_s = (w1 >> 8) & 1;
    t.mask_s = (w1 >> 4) & 15;
    t.shift_s = w1 & 15;
}

void F3DEX2Interpreter::set_tile_size(u32 w0, u32 w1) {
    Tile& t = tiles[(w1 >> 24) & 7];
    // The upper-left corner keeps its two fraction bits apart from its integer part; the
    // lower-right keeps only the integer part.
    t.uls = (w0 >> 14) & 0x3FF;
    t.uls_frac = (w0 >> 12) & 3;
    t.ult = (w0 >> 2) & 0x3FF;
    t.ult_frac = w0 & 3;
    t.lrs = (w1 >> 14) & 0x3FF;
    t.lrt = (w1 >> 2) & 0x3FF;
}

void F3DEX2Interpreter::pop_matrix(u32 w1) {
    // One matrix per 64 bytes and at least one, so w1 128 pops two. The pops stop at an empty
    // stack, and only the modelview stack is popped.
    u32 n = w1 / 64;
    if (n < 1) n = 1;
    for (u32 i = 0; i < n && modelview_depth > 0; ++i) modelview = modelview_stack[--modelview_depth];
    update_mvp();
}

void F3DEX2Interpreter::move_word(u32 w0, u32 w1) {
    switch ((w0 >> 16) & 0xFF) {
    // The offset divided by four picks the segment: offset 0x18 sets segment 6.
    case gbi::G_MW_SEGMENT: segments[((w0 & 0xFFFF) >> 2) & 15] = w1; break;
    // Lights take 24 bytes each: 48 gives 2 lights, and anything over 191 gives 7.
    case gbi::G_MW_NUMLIGHT: num_lights = w1 <= 191 ? w1 / 24 : 7; break;
    case gbi::G_MW_LIGHTCOL: {
        const u32 offset = w0 & 0xFFFF;
        if (offset <= 191) {
            // Offsets up to 191 reach slots 0 to 7; only the colour changes.
            Light& l = lights[offset / 24];
            l.r = static_cast<u8>(w1 >> 24);
            l.g = static_cast<u8>(w1 >> 16);
            l.b = static_cast<u8>(w1 >> 8);
        }
        break;
    }
    default: break;
    }
}

void F3DEX2Interpreter::move_mem(u32 w0, u32 w1) {
    const u32 addr = resolve_segmented_address(w1);
    switch (w0 & 0xFF) {
    case gbi::G_MV_VIEWPORT:
        // Three scale halves at bytes 0 to 5 and three translation halves at bytes 8 to 13.
        if (!zaziridured::rdram_span_fits(addr, 16)) return;
        for (u32 k = 0; k < 3; ++k) {
            viewport.scale[k] = static_cast<i16>(half_at(addr + 2 * k));
            viewport.translate[k] = static_cast<i16>(half_at(addr + 8 + 2 * k));
        }
        break;
    case gbi::G_MV_LIGHT: {
        // Counted even when the address does not fit.
        ++light_loads;
        if (!zaziridured::rdram_span_fits(addr, 12)) return;
        // The offset field counts 8-byte units and each slot is 24 bytes: a field of 6 is 48
        // bytes, slot 2, which is lights[0]. Slots 0 and 1 hold the look-at directions.
        const u32 offset = ((w0 >> 8) & 0xFF) * 8;
        const float dx = static_cast<i8>(byte_at(addr + 8));
        const float dy = static_cast<i8>(byte_at(addr + 9));
        const float dz = static_cast<i8>(byte_at(addr + 10));
        const u32 slot = offset / 24;
        if (slot == 0) {
            lookat_x[0] = dx, lookat_x[1] = dy, lookat_x[2] = dz;
        } else if (slot == 1) {
            lookat_y[0] = dx, lookat_y[1] = dy, lookat_y[2] = dz;
        } else if (slot - 2 <= 7) {
            Light& l = lights[slot - 2];
            l.r = byte_at(addr);
            l.g = byte_at(addr + 1);
            l.b = byte_at(addr + 2);
            l.dir_x = dx, l.dir_y = dy, l.dir_z = dz;
        }
        break;
    }
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Rectangles and texture loads

void F3DEX2Interpreter::texture_rectangle(u32 w0, u32 w1, u32& pc, bool flip) {
    // Integer parts of 12-bit fields with two fraction bits, as for the scissor.
    const int lrx = (w0 >> 14) & 0x3FF, lry = (w0 >> 2) & 0x3FF;
    const int ulx = (w1 >> 14) & 0x3FF, uly = (w1 >> 2) & 0x3FF;
    const u32 tile = (w1 >> 24) & 7;
    // The texture coordinates follow as RDPHALF commands, consumed here.
    if (zaziridured::rdram_span_fits(pc, 8)) {
        const u32 op1 = word_at(pc) >> 24;
        if (op1 == gbi::G_RDPHALF_1) {
            rdp_half_1 = word_at(pc + 4);
            pc += 8;
            if (zaziridured::rdram_span_fits(pc, 8)) {
                const u32 op2 = word_at(pc) >> 24;
                if (op2 == gbi::G_RDPHALF_2 || op2 == gbi::G_RDPHALF_2_OLD) {
                    rdp_half_2 = word_at(pc + 4);
                    pc += 8;
                }
            }
        } else if (op1 == gbi::G_RDPHALF_2 || op1 == gbi::G_RDPHALF_2_OLD) {
            rdp_half_2 = word_at(pc + 4);
            pc += 8;
        }
    }
    // The cycle type sits in bits 20 and 21 of the high other-mode word.
    const bool copy = ((othermode_h >> 20) & 3) == krvl::rdp::cycle_copy;
    const float s = static_cast<i16>(rdp_half_1 >> 16) / 32.0f;
    const float t = static_cast<i16>(rdp_half_1) / 32.0f;
    // s and t are 10.5 fixed point. The step 0x1000 gives 1.0 in copy mode and 4.0 otherwise.
    const float dsdx = static_cast<i16>(rdp_half_2 >> 16) / (copy ? 4096.0f : 1024.0f);
    const float dtdy = static_cast<i16>(rdp_half_2) / 1024.0f;
    // Corners are ordered so either corner order gives the same rectangle.
    draw_texture_rectangle(ulx < lrx ? ulx : lrx, uly < lry ? uly : lry, ulx < lrx ? lrx : ulx,
                           uly < lry ? lry : uly, tile, s, t, dsdx, dtdy, flip);
    ++rect_count;
}

void F3DEX2Interpreter::fill_rectangle(u32 w0, u32 w1) {
    const i32 lrx = (w0 >> 14) & 0x3FF, lry = (w0 >> 2) & 0x3FF;
    const i32 ulx = (w1 >> 14) & 0x3FF, uly = (w1 >> 2) & 0x3FF;
    const i32 width = static_cast<i32>(color_image.width);
    const i32 height = static_cast<i32>(image_height(color_image.width));
    // The start is raised to the scissor; each end is lowered to the scissor and to the colour
    // image's width and height.
    i32 x0 = ulx > scissor.ulx ? ulx : scissor.ulx;
    i32 y0 = uly > scissor.uly ? uly : scissor.uly;
    i32 x1 = lrx;
    if (width < x1) x1 = width;
    if (scissor.lrx < x1) x1 = scissor.lrx;
    i32 y1 = lry;
    if (scissor.lry < y1) y1 = scissor.lry;
    if (height < y1) y1 = height;
    draw_fill_rectangle(x0, y0, x1, y1);
}

namespace {
// Whole load words from host words into TMEM. The game bytes of a pair of
// host words are the pair byte-swapped with its halves exchanged; a swapped
// (odd) line exchanges them back.
inline void copy_load_words(const u8* from, u8* to, u32 count, u32 swap) {
    // Copies count 8-byte words; swap is 0, giving the game's byte order, or 4, giving the two
    // 4-byte halves exchanged. Callers use it only on little-endian hosts.
    u32 k = 0;
#if defined(__SSE2__)
    // Swaps the two bytes in each 16-bit lane of two words.
    auto swapped_bytes = [&](u32 at) {
        const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 8 * at));
        return _mm_or_si128(_mm_slli_epi16(pairs, 8), _mm_srli_epi16(pairs, 8));
    };
    if (swap == 0) {
        // Reordering the lanes of each half as 1, 0, 3, 2 completes a whole reversal of each host
        // word, which is the game byte order.
        for (; k + 2 <= count; k += 2)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8 * k),
                             _mm_shufflehi_epi16(_mm_shufflelo_epi16(swapped_bytes(k), _MM_SHUFFLE(2, 3, 0, 1)),
                                                 _MM_SHUFFLE(2, 3, 0, 1)));
    } else {
        // Reversing all four lanes of each half also exchanges the halves, as odd lines need.
        for (; k + 2 <= count; k += 2)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8 * k),
                             _mm_shufflehi_epi16(_mm_shufflelo_epi16(swapped_bytes(k), _MM_SHUFFLE(0, 1, 2, 3)),
                                                 _MM_SHUFFLE(0, 1, 2, 3)));
    }
#endif
    // Whatever SSE2 left, at most one word, or every word on other hosts. Reversing all eight
    // bytes gives the second game word first, and the rotate restores the order unless the line is
    // swapped.
    for (; k < count; ++k) {
        u64 pair;
        std::memcpy(&pair, from + 8 * k, 8);
        pair = byte_swap64(pair);
        if (swap == 0) pair = std::rotl(pair, 32);
        std::memcpy(to + 8 * k, &pair, 8);
    }
}
} // namespace

void F3DEX2Interpreter::load_block(u32 w0, u32 w1) {
    // The tile size sets how many texels fill an 8-byte word. For 16-bit texels with uls 0 and lrs
    // 1023, 1023 >> 2 plus one gives 256 words.
    const u32 uls = (w0 >> 12) & 0xFFF, ult = w0 & 0xFFF;
    Tile& tile = tiles[(w1 >> 24) & 7];
    const u32 lrs = (w1 >> 12) & 0xFFF, dxt = w1 & 0xFFF;
    if (lrs < uls || texture_image.size > 3 || tile.size > 3) return;
    const u32 words = ((lrs - uls) >> (4 - tile.size)) + 1;
    // A row holds width << size >> 1 bytes, so a 32-wide image of 16-bit texels puts row 1 at byte
    // 64.
    const u64 source = u64(texture_image.address) +
                       u64(ult) * ((u64(texture_image.width) << texture_image.size) >> 1) +
                       ((u64(uls) << texture_image.size) >> 1);
    // Data drawn into the source is written back to RDRAM before it is read, and cached texels are
    // invalidated.
    write_back_range(source, u64(words) * 8);
    ++texel_cache.generation;

    // Tiles of format 0 with 32-bit texels are split between the two 2048-byte halves of TMEM, so
    // destinations wrap within the lower half.
    const bool split = tile.format == 0 && tile.size == 3;
    const u32 mask = split ? 0x7FF : 0xFFF;
    u32 dest = tile.tmem & mask, swap = 0, acc = 0;
    // After each word: dxt steps a fraction of a line; a whole line moves the
    // destination on a line and swaps the halves of the words of odd lines.
    auto next_word = [&] {
        // With dxt 0x200 the fourth word takes acc from 0x600 to 0x800 and ends a line. The
        // destination skips a further line of words, and when acc passes two lines it skips two
        // and leaves swap unchanged.
        acc += dxt;
        if (acc > 0x7FF) {
            dest = (dest + tile.line * 8) & mask;
            if (acc - 0x800 > 0x7FF) dest = (dest + tile.line * 8) & mask;
            else swap ^= 4;
            acc &= 0x7FF;
        }
    };
    // The word-at-a-time path for unsplit loads on little-endian hosts, with an aligned source and
    // destination and the whole span in RDRAM.
    if (std::endian::native == std::endian::little && !split && (source & 3) == 0 && (dest & 7) == 0 &&
        zaziridured::rdram_span_fits(source, u64(words) * 8)) {
        // The common load: whole host words into whole TMEM words.
        const u8* from = rdram + source;
        u32 w = 0;
        if (dxt != 0 && 0x800 % dxt == 0) {
            // A step that divides a line: every line starts at acc 0 and its
            // last word takes acc exactly to a line, so whole lines that fit
            // before the end of TMEM go without the run search.
            const u32 line_words = 0x800 / dxt;
            const u32 line_gap = tile.line * 8;
            while (words - w >= line_words && dest + 8 * line_words <= mask + 1) {
                copy_load_words(from, tmem + dest, line_words, swap);
                w += line_words;
                from += 8 * line_words;
                // acc is left at 0, since each whole line ends exactly at a step.
                dest = (dest + 8 * line_words + line_gap) & mask;
                swap ^= 4;
            }
        }
        // Words from a line start (acc 0, as every line of a dxt that
        // divides 0x800 begins) to its step: one division per load.
        const u32 line_start_to_step = dxt == 0 ? 0 : 0x7FF / dxt + 1;
        while (w < words) {
            // A run of words up to the next line step (the word that takes
            // acc past 0x7FF ends it), the end of the load or the end of
            // TMEM: one swap, consecutive destinations.
            const u32 to_step = dxt == 0 ? words - w : acc == 0 ? line_start_to_step : (0x7FF - acc) / dxt + 1;
            // Stopping at the end of TMEM lets the mask wrap the destination between runs.
            const u32 run = std::min({words - w, to_step, (mask + 1 - dest) / 8});
            copy_load_words(from, tmem + dest, run, swap);
            w += run;
            from += 8 * run;
            dest = (dest + 8 * run) & mask;
            // A run ending at a step has its words before the last added to acc; next_word then
            // adds the last word's share and applies the gap, swap and wrap.
            if (run == to_step) {
                acc += dxt * (run - 1);
                next_word();
            } else {
                acc += dxt * run;
            }
        }
        return;
    }
    // One word at a time, for split tiles, big-endian hosts, unaligned addresses or spans that
    // leave RDRAM; it stops at the first word outside RDRAM.
    for (u32 w = 0; w < words; ++w) {
        const u64 p = source + u64(w) * 8;
        if (!zaziridured::rdram_span_fits(p, 8)) break;
        u8 b[8];
        if ((p & 3) == 0) {
            // Two whole words: game byte k of a word is its bits 31-8k..24-8k.
            const u32 hi = word_at(static_cast<u32>(p)), lo = word_at(static_cast<u32>(p + 4));
            if constexpr (std::endian::native == std::endian::little) {
                const u32 hb = byte_swap32(hi), lb = byte_swap32(lo);
                std::memcpy(b, &hb, 4);
                std::memcpy(b + 4, &lb, 4);
            } else {
                for (u32 k = 0; k < 4; ++k) {
                    b[k] = static_cast<u8>(hi >> (24 - 8 * k));
                    b[k + 4] = static_cast<u8>(lo >> (24 - 8 * k));
                }
            }
        } else {
            // An unaligned word is read byte by byte.
            for (u32 k = 0; k < 8; ++k) b[k] = byte_at(static_cast<u32>(p + k));
        }
        if (!split) {
            if ((dest & 7) == 0) {
                // An aligned word stays inside its 8 bytes: swap 4 exchanges the halves.
                std::memcpy(tmem + dest + swap, b, 4);
                std::memcpy(tmem + dest + (swap ^ 4), b + 4, 4);
            } else {
                // An unaligned destination is written byte by byte, each address wrapped and XORed
                // with the swap.
                for (u32 k = 0; k < 8; ++k) tmem[((dest + k) & mask) ^ swap] = b[k];
            }
            dest = (dest + 8) & mask;
        } else {
            // Game bytes 0, 1, 4 and 5 go to the lower half and 2, 3, 6 and 7 to the upper half,
            // so the destination advances four bytes a word.
            const u8 lo[4] = {b[0], b[1], b[4], b[5]};
            const u8 hi[4] = {b[2], b[3], b[6], b[7]};
            for (u32 k = 0; k < 4; ++k) {
                tmem[((dest + k) ^ swap) & 0xFFF] = lo[k];
                tmem[(((dest + k) ^ swap) | 0x800) & 0xFFF] = hi[k];
            }
            dest = (dest + 4) & mask;
        }
        // Each word steps acc, whether or not it was written.
        next_word();
    }
}

void F3DEX2Interpreter::load_tlut(u32 w0, u32 w1) {
    const Tile& tile = tiles[(w1 >> 24) & 7];
    // The count field is one less than the entries, two bytes each: 255 gives 512 bytes.
    const u32 bytes = 2 * (((w1 >> 14) & 0x3FF) + 1);
    // The palette base moves to the tile's TMEM address even when the copy below is skipped.
    tlut_base = tile.tmem;
    const u32 address = texture_image.address;
    write_back_range(address, bytes);
    ++texel_cache.generation;
    // Copies only when the bytes fit in 4096 bytes of TMEM and lie wholly in RDRAM, reading the
    // texture image address as it stands.
    if (tile.tmem + bytes <= 4096 && zaziridured::rdram_span_fits(address, bytes))
        for (u32 i = 0; i < bytes; ++i) tmem[tile.tmem + i] = byte_at(address + i);
}
