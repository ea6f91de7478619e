// The conformance game's memory and scenes, rendered from its ELF file.
#include "conformance_scene.hpp"

#include <string>

#include "krvl_conformance_layout.h"

namespace conformance_scene {
namespace {

using namespace gfxtest;

constexpr u32 kFrameList = 0x700000;  // scratch, above everything the game uses
constexpr u32 W = KRVL_FB_WIDTH, H = KRVL_FB_HEIGHT;

// Clears the top three address bits, so 0x80001000 becomes the physical offset 0x1000.
u32 phys(u32 a) { return a & 0x1FFFFFFFu; }

} // namespace

// Parsed once, on first use; a malformed embedded file throws from that first call.
const conformance_image::ElfImage& game() {
    static const auto image = conformance_image::ElfImage::parse(conformance_image::elf, conformance_image::elf_size);
    return image;
}

std::unique_ptr<Rdram> game_memory() {
    auto ram = std::make_unique<Rdram>();
    // Only sections with file bytes are copied, at their physical addresses; NOBITS sections keep
    // whatever a fresh Rdram holds.
    for (const auto& s : game().sections)
        if (s.has_bits) ram->write_bytes(phys(s.vram), s.bytes);
    ram->write_bytes(phys(game().symbol("krvl_tex_checker")),
                     conformance_image::rom_bytes(KRVL_ROM_TEX_CHECKER, KRVL_TEX_CHECKER_BYTES));
    ram->write_bytes(phys(game().symbol("krvl_tex_gradient")),
                     conformance_image::rom_bytes(KRVL_ROM_TEX_GRADIENT, KRVL_TEX_GRADIENT_BYTES));
    return ram;
}

std::unique_ptr<F3DEX2Interpreter> render(Rdram& ram, const Scene& scene, u32 prim, u32 target_height,
                                          RasterBackend* backend) {
    DisplayList d(ram, kFrameList);
    d.segment(0, 0).pipesync().set_othermode_h(mode::cycle_fill).set_othermode_l(0).scissor(0, 0, W, H);
    // The depth buffer is cleared by targeting it as a colour image in fill mode before zimg
    // points depth at it; cimg then moves drawing to the frame buffer.
    d.cimg(0, 2, W, KRVL_ZBUFFER).fill_color(0xFFFCFFFC).fillrect(0, 0, W, H).pipesync().zimg(KRVL_ZBUFFER);
    d.cimg(0, 2, W, KRVL_FB0);
    if (prim != 0) d.prim_color(prim);
    d.call(scene.list);
    if (scene.lines != 0) {
        // The line microcode is loaded only around the line list, and the scene's microcode is
        // loaded again so that the closing fullsync and end run under it.
        d.load_ucode(scene.line_ucode_data, scene.line_ucode_size).call(scene.lines);
        d.load_ucode(scene.ucode_data, scene.ucode_size);
    }
    d.fullsync().end();
    auto gi = std::make_unique<F3DEX2Interpreter>(ram.data());
    gi->log_enabled = false;
    gi->frame_width = W;
    gi->frame_height = H;
    gi->surfaces.target_height = target_height;
    gi->raster = backend;
    gi->process_display_list(kFrameList, scene.ucode_data, scene.ucode_size);
    // Cleared so the returned interpreter keeps no pointer to the caller's backend.
    gi->raster = nullptr;
    return gi;
}

std::unique_ptr<F3DEX2Interpreter> render_game_scene(Rdram& ram, const char* name, u32 prim,
                                                     u32 target_height, RasterBackend* backend) {
    // symbols.at throws std::out_of_range for a missing symbol; the symbol's value and size give
    // where the microcode data lies and how long it is.
    const auto& ucode = game().symbols.at("krvl_f3dex2_data");
    Scene scene{game().symbol(name), ucode.value, ucode.size};
    if (std::string(name) == "krvl_dl_race") {
        const auto& lines = game().symbols.at("krvl_l3dex2_data");
        scene.lines = game().symbol("krvl_dl_race_lines");
        scene.line_ucode_data = lines.value;
        scene.line_ucode_size = lines.size;
    }
    return render(ram, scene, prim, target_height, backend);
}

} // namespace conformance_scene
