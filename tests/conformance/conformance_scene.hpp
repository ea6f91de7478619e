#pragma once
// The conformance game's scenes rendered from its ELF file as its frame list
// draws them, for the tests that compare renderers on the game's own lists.

#include <memory>

#include <graphics/f3dex2.hpp>

#include "conformance_image.hpp"
#include "dl_builder.hpp"

namespace conformance_scene {

using gfxtest::Rdram;
using gfxtest::u32;

const conformance_image::ElfImage& game();

// Console memory as the game leaves it once its loader ran: the resident
// image and the two textures it loads from ROM.
std::unique_ptr<Rdram> game_memory();

// Where a scene's lists and microcode texts are.
struct Scene {
    u32 list;
    u32 ucode_data, ucode_size;
    u32 lines = 0;  // the race's line list, drawn under the line microcode
    u32 line_ucode_data = 0, line_ucode_size = 0;
};

// Renders one frame the way the game's frame list does: depth clear, colour
// image, the scene's list, then for the race the lines between two
// microcode loads.
// target_height: an HD replay at that height (0: native); backend: the
// primitives go to it instead of the software rasteriser.
std::unique_ptr<F3DEX2Interpreter> render(Rdram& ram, const Scene& scene, u32 prim = 0, u32 target_height = 0,
                                          RasterBackend* backend = nullptr);

// One of the game's scenes by its list's symbol (the race with its lines).
std::unique_ptr<F3DEX2Interpreter> render_game_scene(Rdram& ram, const char* name, u32 prim = 0,
                                                     u32 target_height = 0, RasterBackend* backend = nullptr);

} // namespace conformance_scene
