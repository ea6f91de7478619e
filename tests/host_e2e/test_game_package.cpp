// TEST-ONLY game package: a few hand-written guest functions with the game
// signature, standing in for translated game code in the host's end-to-end
// tests. It boots like a game (entry function, two game threads), sets a
// 320x240 16-bit video mode, draws a frame with a graphics task every field,
// swaps buffers, marks the asset catalogues as loaded and saves to its EEPROM.
//
// Its ROM is the fixture the tests build: 12 MiB of zeros in .z64 order with
// the header word 80 37 12 40 and the text "KRVL E2E FIX" at offset 0x20.

#include <cstdint>

#include "host/game_package.hpp"
#include "recomp/entry_points.hpp"
#include "test_game_layout.hpp"
#include "zaziridured/rdram.hpp"

namespace {

using namespace krvl_e2e;
using zaziridured::write_u32;

gpr sx(std::uint32_t v) { return static_cast<gpr>(static_cast<std::int64_t>(static_cast<std::int32_t>(v))); }
std::int32_t ga(std::uint32_t v) { return static_cast<std::int32_t>(v); }

recomp_context args(std::uint32_t a0, std::uint32_t a1 = 0, std::uint32_t a2 = 0, std::uint32_t a3 = 0) {
    recomp_context ctx{};
    ctx.r4 = sx(a0);
    ctx.r5 = sx(a1);
    ctx.r6 = sx(a2);
    ctx.r7 = sx(a3);
    ctx.r29 = sx(scratch_stack);
    return ctx;
}

void create_thread(std::uint8_t* rdram, std::uint32_t thread, std::uint32_t id, std::uint32_t entry,
                   std::uint32_t sp, std::uint32_t priority) {
    write_u32(rdram, ga(scratch_stack + 0x10), sp);
    write_u32(rdram, ga(scratch_stack + 0x14), priority);
    recomp_context ctx = args(thread, id, entry, 0);
    osCreateThread_recomp(rdram, &ctx);
}

std::uint32_t receive(std::uint8_t* rdram, std::uint32_t queue) {
    recomp_context ctx = args(queue, message_slot, 1);
    osRecvMesg_recomp(rdram, &ctx);
    return zaziridured::read_u32(rdram, ga(message_slot));
}

void write_frame_list(std::uint8_t* rdram) {
    const std::uint32_t words[] = {
        0xFF10013Fu, framebuffer & 0x1FFFFFFFu,         // colour image: RGBA 16-bit, 320 wide
        0xE3000A01u, 0x00300000u,                       // cycle type: fill
        0xF7000000u, (background << 16) | background,   // fill colour
        0xF6000000u | (320u << 14) | (240u << 2), 0,    // whole frame
        0xF7000000u, (foreground << 16) | foreground,
        0xF6000000u | (199u << 14) | (159u << 2), (120u << 14) | (80u << 2), // middle block
        0xE9000000u, 0,                                 // full sync
        0xDF000000u, 0,                                 // end
    };
    for (std::uint32_t i = 0; i < sizeof words / sizeof words[0]; ++i) write_u32(rdram, ga(display_list + 4 * i), words[i]);
    for (std::uint32_t i = 0; i < 16; ++i) write_u32(rdram, ga(task + 4 * i), 0);
    write_u32(rdram, ga(task + 0), 1);                         // graphics task
    write_u32(rdram, ga(task + 48), display_list);             // data pointer
    write_u32(rdram, ga(task + 52), sizeof words);             // data size
}

void write_video_mode(std::uint8_t* rdram) {
    const std::uint32_t mode[20] = {2,          0x311E, 320,    0x03E52239u, 0x20D, 0xC15, 0x0C150C15u,
                                    0x006C02ECu, 0x200, 0,      0,           0x400, 0x002501FFu, 0x000E0204u,
                                    2,          0,      0x400,  0x002501FFu, 0x000E0204u, 2};
    for (std::uint32_t i = 0; i < 20; ++i) write_u32(rdram, ga(video_mode + 4 * i), mode[i]);
}

void save_progress(std::uint8_t* rdram) {
    for (std::uint32_t i = 0; i < save_text_size; ++i)
        zaziridured::write_u8(rdram, ga(save_buffer + i), static_cast<std::uint8_t>(save_text[i]));
    recomp_context ctx = args(0, 0, save_buffer, save_text_size);
    osEepromLongWrite_recomp(rdram, &ctx);
}

// 0x80000400: the boot code. Starts the main game thread and returns.
void entry(std::uint8_t* rdram, recomp_context*) {
    recomp_context ctx = args(0);
    osInitialize_recomp(rdram, &ctx);
    create_thread(rdram, main_thread, 1, main_function, main_stack, 10);
    ctx = args(main_thread);
    osStartThread_recomp(rdram, &ctx);
}

// 0x80000460: a second game thread that marks two catalogues and waits.
void worker(std::uint8_t* rdram, recomp_context*) {
    write_u32(rdram, ga(catalogues[2].address + 12), catalogues[2].bound);
    write_u32(rdram, ga(catalogues[3].address + 12), catalogues[3].bound);
    write_u32(rdram, ga(worker_ran), 1);
    for (;;) receive(rdram, worker_queue);
}

// 0x80000450: the main game thread: video set-up, then one frame per field.
void game_main(std::uint8_t* rdram, recomp_context*) {
    recomp_context ctx = args(main_queue, main_queue + 0x20, 8);
    osCreateMesgQueue_recomp(rdram, &ctx);
    // The end of a graphics task has a queue of its own: the field queue
    // fills with retrace messages whenever the game falls behind the display
    // (on a loaded machine), and an event message that finds its queue full
    // is dropped, which would leave the frame loop waiting for ever.
    ctx = args(gfx_done_queue, gfx_done_queue + 0x20, 1);
    osCreateMesgQueue_recomp(rdram, &ctx);
    ctx = args(worker_queue, worker_queue + 0x20, 1);
    osCreateMesgQueue_recomp(rdram, &ctx);

    create_thread(rdram, worker_thread, 2, worker_function, worker_stack, 5);
    ctx = args(worker_thread);
    osStartThread_recomp(rdram, &ctx);

    write_u32(rdram, ga(0x80117D14u), 320); // the game's frame size
    write_u32(rdram, ga(0x8011D55Cu), 240);
    write_video_mode(rdram);
    ctx = args(video_mode);
    osViSetMode_recomp(rdram, &ctx);
    ctx = args(main_queue, vi_message, 1);
    osViSetEvent_recomp(rdram, &ctx);
    ctx = args(zaziridured::OS_EVENT_DP, gfx_done_queue, dp_message);
    osSetEventMesg_recomp(rdram, &ctx);

    for (std::uint32_t frame = 1;; ++frame) {
        write_frame_list(rdram);
        ctx = args(task);
        osSpTaskStartGo_recomp(rdram, &ctx);
        receive(rdram, gfx_done_queue);
        ctx = args(framebuffer);
        osViSwapBuffer_recomp(rdram, &ctx);
        write_u32(rdram, ga(frames_drawn), frame);
        if (frame == 10) {
            write_u32(rdram, ga(catalogues[0].address + 12), catalogues[0].bound);
            write_u32(rdram, ga(catalogues[1].address + 12), catalogues[1].bound);
            save_progress(rdram);
        }
        while (receive(rdram, main_queue) != vi_message) {
        }
    }
}

FuncEntry section_0_funcs[] = {{entry, 0, 0x50}};
FuncEntry section_1_funcs[] = {{game_main, 0, 0x10}, {worker, 0x10, 0x10}};
SectionTableEntry section_table[] = {
    {0x1000, 0x80000400u, 0x50, section_0_funcs, 1, nullptr, 0, 0},
    {0x1050, 0x80000450u, 0x20, section_1_funcs, 2, nullptr, 0, 1},
};
std::int32_t overlay_sections_by_index[] = {-1};

const krvl::GamePackage package{entry, section_table, 2, 2, overlay_sections_by_index, 1, fixture_rom_sha1};

} // namespace

namespace krvl {
const GamePackage* game_package() { return &package; }
} // namespace krvl
