/* The conformance game: boot, threads, game modes and the frame loop.
 *
 * Threads (id, priority):
 *   main (3, 10)   EEPROM save, asks the loader for assets, sets up the video
 *                  mode, then per VI retrace: game logic, one graphics task,
 *                  buffer swap.
 *   loader (4, 12) PI DMA of textures, catalogues and asset groups from ROM,
 *                  on request, with a watchdog timer per transfer.
 *   input (5, 14)  every field (periodic timer): the game's controller read
 *                  (served by the host), waits for the SI event, keeps the
 *                  held and newly pressed buttons of port 0.
 *   audio (7, 16)  every field (periodic timer): keeps the AI fed with a
 *                  400 Hz square wave at 32 kHz.
 * Game modes: 0 intro (four stages of a second), 1 menus (submenu 1),
 * 2 race; A or Start leaves the intro, A (or the transition flag) starts the
 * race. */
#include "game.h"
#include "krvl_conformance_layout.h"

#define STACK_BYTES 0x2000

enum { THREAD_MAIN = 3, THREAD_LOADER = 4, THREAD_INPUT = 5, THREAD_AUDIO = 7 };
enum { PRI_MAIN = 10, PRI_LOADER = 12, PRI_INPUT = 14, PRI_AUDIO = 16 };

/* Messages of the frame queue (MSG_VI) and the graphics queue (MSG_DP). */
#define MSG_VI ((OSMesg)1)
#define MSG_DP ((OSMesg)2)
#define MSG_SI ((OSMesg)3)
#define MSG_TICK ((OSMesg)4)

/* CPU counter ticks of one 60 Hz field (46.875 MHz counter). */
#define FIELD_TICKS 781250u

static OSThread main_thread, loader_thread, input_thread, audio_thread;
static u64 main_stack[STACK_BYTES / 8], loader_stack[STACK_BYTES / 8], input_stack[STACK_BYTES / 8],
    audio_stack[STACK_BYTES / 8];

/* The end of a graphics task has a queue of its own. The frame queue fills
 * with retrace messages whenever the game falls behind the display (on a
 * loaded machine), and an event message that finds its queue full is
 * dropped: a task's end lost there would leave the frame loop waiting for it
 * for ever. One task runs at a time, so one slot always has room. */
static OSMesgQueue frame_queue, gfx_done_queue, dma_queue, loader_queue, loader_done_queue, si_queue,
    input_timer_queue, audio_timer_queue, eeprom_queue;
static OSMesg frame_msgs[8], gfx_done_msgs[1], dma_msgs[2], loader_msgs[16], loader_done_msgs[16], si_msgs[2],
    input_timer_msgs[2], audio_timer_msgs[2], eeprom_msgs[1];
static OSTimer input_timer, audio_timer, dma_watchdog;
static OSIoMesg dma_io;

/* NTSC, 320x240, 16-bit, anti-aliased and resampled, not interlaced. */
static OSViMode video_mode = {
    2,
    {0, 0, 0},
    {0x311E, KRVL_FB_WIDTH, 0x03E52239, 0x20D, 0xC15, 0x0C150C15, 0x006C02EC, 0x200, 0},
    {{KRVL_FB_WIDTH * 2, 0x400, 0x002501FF, 0x000E0204, 2}, {KRVL_FB_WIDTH * 2, 0x400, 0x002501FF, 0x000E0204, 2}},
};

static OSTask gfx_task;
static KGfx frame_lists[2][512] __attribute__((aligned(16)));
static u64 rsp_stack[0x400 / 8];
static u64 rsp_yield[0x100 / 8];

/* Controllers found by the system library's probe (bit per port). */
static u8 controller_pattern;
static u8 controller_status[4 * 4];

/* What the main thread learnt about its system at start-up. */
static struct {
    u32 memory_size;
    OSId thread_id;
    OSPri priority;
    OSTime start_time;
    u32 start_count;
    u32 swap_mismatches;
    u8 display_setting;
} system_info;

/* Loader health: transfers that did not complete within a second. */
static volatile u32 dma_timeouts;

/* Controller state shared by the input thread (writer) and the main thread. */
static volatile u16 held_buttons;
static volatile s8 held_stick_x;
static volatile u16 pressed_latch;
static volatile u32 input_polls;

/* Asset-loader requests. */
enum {
    LOAD_CATALOGUE_0 = 0, /* .. LOAD_CATALOGUE_0 + 3 */
    LOAD_TEXTURES = 4,
    LOAD_ASSET_GROUP_0 = 5 /* .. + KRVL_ASSET_GROUP_COUNT - 1 */
};

static const u32 catalogue_vram[KRVL_CAT_COUNT] = {KRVL_CAT0_VRAM, KRVL_CAT1_VRAM, KRVL_CAT2_VRAM, KRVL_CAT3_VRAM};
static const u32 catalogue_entries[KRVL_CAT_COUNT] = {KRVL_CAT0_ENTRIES, KRVL_CAT1_ENTRIES, KRVL_CAT2_ENTRIES,
                                                      KRVL_CAT3_ENTRIES};
static const u32 asset_group_vram[KRVL_ASSET_GROUP_COUNT] = {KRVL_GROUP0_VRAM, KRVL_GROUP1_VRAM, KRVL_GROUP2A_VRAM,
                                                             KRVL_GROUP2B_VRAM, KRVL_GROUP3A_VRAM};

u16 krvl_tex_checker[32 * 32] __attribute__((aligned(16)));
u8 krvl_tex_gradient[32 * 32] __attribute__((aligned(16)));

#define MSG_DMA_TIMEOUT ((OSMesg)0x7D)

static void dma_read(u32 rom, void* ram, u32 size) {
    OSMesg done;
    osInvalDCache(ram, (s32)size);
    osSetTimer(&dma_watchdog, (OSTime)FIELD_TICKS * 60u, 0, &dma_queue, MSG_DMA_TIMEOUT);
    osPiStartDma(&dma_io, OS_MESG_PRI_NORMAL, OS_READ, rom, ram, size, &dma_queue);
    osRecvMesg(&dma_queue, &done, OS_MESG_BLOCK);
    osStopTimer(&dma_watchdog);
    if (done == MSG_DMA_TIMEOUT) dma_timeouts = dma_timeouts + 1;
}

/* Loads what the main thread asks for, one request at a time. */
static void loader_main(void* arg) {
    (void)arg;
    krvl_loader_entry_mark = 1;
    for (;;) {
        OSMesg m;
        u32 request;
        osRecvMesg(&loader_queue, &m, OS_MESG_BLOCK);
        request = (u32)m;
        if (request < LOAD_TEXTURES) {
            dma_read(KRVL_ROM_CATALOGUES + request * KRVL_ROM_CATALOGUE_STRIDE, (void*)catalogue_vram[request],
                     catalogue_entries[request] * 16);
        } else if (request == LOAD_TEXTURES) {
            dma_read(KRVL_ROM_TEX_CHECKER, krvl_tex_checker, KRVL_TEX_CHECKER_BYTES);
            dma_read(KRVL_ROM_TEX_GRADIENT, krvl_tex_gradient, KRVL_TEX_GRADIENT_BYTES);
        } else if (request < LOAD_ASSET_GROUP_0 + KRVL_ASSET_GROUP_COUNT) {
            const u32 g = request - LOAD_ASSET_GROUP_0;
            dma_read(KRVL_ROM_ASSET_GROUPS + g * KRVL_ASSET_GROUP_BYTES, (void*)asset_group_vram[g],
                     KRVL_ASSET_GROUP_BYTES);
            krvl_decompressor_ptr = asset_group_vram[g] + KRVL_ASSET_GROUP_BYTES;
        }
        osSendMesg(&loader_done_queue, m, OS_MESG_BLOCK);
        osYieldThread();
    }
}

static void request_load(u32 request) { osSendMesg(&loader_queue, (OSMesg)request, OS_MESG_BLOCK); }

static void wait_load(void) {
    OSMesg m;
    osRecvMesg(&loader_done_queue, &m, OS_MESG_BLOCK);
}

/* Reads the controllers once a field through the game's serial routine. */
static void input_main(void* arg) {
    (void)arg;
    osSetTimer(&input_timer, FIELD_TICKS, FIELD_TICKS, &input_timer_queue, MSG_TICK);
    for (;;) {
        OSMesg m;
        u16 now;
        osRecvMesg(&input_timer_queue, &m, OS_MESG_BLOCK);
        game_read_controllers();
        osRecvMesg(&si_queue, &m, OS_MESG_BLOCK);
        now = (krvl_port_mask & 1) && krvl_cont_pads[0].errnum == 0 ? krvl_cont_pads[0].button : 0;
        pressed_latch = pressed_latch | (now & ~held_buttons);
        held_buttons = now;
        held_stick_x = (krvl_port_mask & 1) && krvl_cont_pads[0].errnum == 0 ? krvl_cont_pads[0].stick_x : 0;
        input_polls = input_polls + 1;
    }
}

/* Takes the buttons pressed since the last call. */
static u16 take_pressed(void) {
    u16 p = pressed_latch;
    pressed_latch = 0;
    return p;
}

/* A square wave tone, two buffers in turn. */
#define AUDIO_BUFFER_BYTES (KRVL_AUDIO_FRAMES * 4)
static s16 audio_buffers[2][KRVL_AUDIO_FRAMES * 2] __attribute__((aligned(16)));

static void fill_tone(s16* buffer, u32 phase_start) {
    u32 i;
    for (i = 0; i < KRVL_AUDIO_FRAMES; i++) {
        /* 400 Hz at 32 kHz: 80 frames a period. */
        const u32 phase = (phase_start + i) % 80u;
        const s16 v = phase < 40u ? 0x0C00 : -0x0C00;
        buffer[2 * i] = v;
        buffer[2 * i + 1] = v;
    }
}

static void audio_main(void* arg) {
    u32 phase = 0;
    u32 next = 0;
    (void)arg;
    krvl_thread7_flag = 1;
    osAiSetFrequency(KRVL_AUDIO_RATE);
    osSetTimer(&audio_timer, FIELD_TICKS, FIELD_TICKS, &audio_timer_queue, MSG_TICK);
    for (;;) {
        OSMesg m;
        osRecvMesg(&audio_timer_queue, &m, OS_MESG_BLOCK);
        if (osAiGetLength() < AUDIO_BUFFER_BYTES) {
            fill_tone(audio_buffers[next], phase);
            phase = (phase + KRVL_AUDIO_FRAMES) % 80u;
            osAiSetNextBuffer(audio_buffers[next], AUDIO_BUFFER_BYTES);
            next ^= 1;
        }
    }
}

/* Save data: probe, read, count boots, write back. */
static u8 save_block[KRVL_SAVE_BYTES] __attribute__((aligned(8)));

static void update_save(void) {
    static const char magic[8] = KRVL_SAVE_MAGIC;
    const s32 type = osEepromProbe(&eeprom_queue);
    u32 boots = 0;
    u32 i;
    int valid = 1;
    krvl_eeprom_probe_done = 0x100u + (u32)type;
    if (type != EEPROM_TYPE_16K && type != EEPROM_TYPE_4K) return;
    if (osEepromLongRead(&eeprom_queue, 0, save_block, KRVL_SAVE_BYTES) != 0) return;
    for (i = 0; i < 8; i++)
        if (save_block[i] != (u8)magic[i]) valid = 0;
    if (valid)
        boots = ((u32)save_block[8] << 24) | ((u32)save_block[9] << 16) | ((u32)save_block[10] << 8) | save_block[11];
    boots++;
    for (i = 0; i < 8; i++) save_block[i] = (u8)magic[i];
    save_block[8] = (u8)(boots >> 24);
    save_block[9] = (u8)(boots >> 16);
    save_block[10] = (u8)(boots >> 8);
    save_block[11] = (u8)boots;
    for (i = 12; i < KRVL_SAVE_BYTES; i++) save_block[i] = (u8)(0xA0 + i);
    osEepromLongWrite(&eeprom_queue, 0, save_block, KRVL_SAVE_BYTES);
}

static void start_thread(OSThread* t, OSId id, void (*entry)(void*), u64* stack, OSPri pri) {
    osCreateThread(t, id, entry, 0, stack + STACK_BYTES / 8, pri);
    osStartThread(t);
}

static void run_graphics_task(KGfx* list, u32 commands) {
    OSMesg m;
    OSTask* t = &gfx_task;
    t->t.type = M_GFXTASK;
    t->t.flags = 0;
    t->t.ucode_boot = 0;
    t->t.ucode_boot_size = 0;
    t->t.ucode = 0;
    t->t.ucode_size = 0;
    t->t.ucode_data = (u64*)krvl_f3dex2_data;
    t->t.ucode_data_size = krvl_f3dex2_data_size;
    t->t.dram_stack = rsp_stack;
    t->t.dram_stack_size = sizeof rsp_stack;
    t->t.output_buff = 0;
    t->t.output_buff_size = 0;
    t->t.data_ptr = (u64*)list;
    t->t.data_size = commands * sizeof(KGfx);
    t->t.yield_data_ptr = rsp_yield;
    t->t.yield_data_size = sizeof rsp_yield;
    krvl_rsp_busy = 1;
    osSpTaskLoad(t);
    osSpTaskStartGo(t);
    osRecvMesg(&gfx_done_queue, &m, OS_MESG_BLOCK);
    krvl_rsp_busy = 0;
    krvl_gfx_task_index = krvl_gfx_task_index + 1;
}

static void set_mode(u32 mode, u32 submenu) {
    krvl_transition_flag = 0;
    krvl_prev_submenu = krvl_submenu;
    krvl_submenu = (u8)submenu;
    krvl_game_mode = mode;
    krvl_stage = 0;
    krvl_stage_timer = 0;
}

/* One field of game logic. */
static void update_game(void) {
    const u16 pressed = take_pressed();
    const u32 mode = krvl_game_mode;
    krvl_debug_pad = pressed;
    krvl_stage_timer = krvl_stage_timer + 1;
    if (mode == 0) {
        /* Intro: four stages of one second each, then round again. */
        if (krvl_stage_timer >= 60) {
            krvl_stage = (u8)((krvl_stage + 1) & 3);
            krvl_stage_timer = 0;
        }
        if (pressed & (CONT_START | CONT_A)) set_mode(1, 1);
    } else if (mode == 1) {
        /* Menus: A (or a transition another part of the system requested
         * through the transition flag) starts the race, B goes back. */
        if ((pressed & CONT_A) || krvl_transition_flag == 1) {
            set_mode(2, 0);
        } else if (pressed & CONT_B) {
            set_mode(0, 0);
        }
    } else {
        krvl_engine_pad = held_buttons;
        if (pressed & CONT_START) set_mode(1, 1);
    }
}

/* Which field of the frame loop loads what. */
static const struct {
    u32 frame;
    u32 request;
} load_schedule[] = {
    {20, LOAD_CATALOGUE_0 + 0},     {40, LOAD_CATALOGUE_0 + 2},     {60, LOAD_CATALOGUE_0 + 3},
    {70, LOAD_ASSET_GROUP_0 + 0},   {71, LOAD_ASSET_GROUP_0 + 1},   {72, LOAD_ASSET_GROUP_0 + 2},
    {73, LOAD_ASSET_GROUP_0 + 3},   {74, LOAD_ASSET_GROUP_0 + 4},
};

static void main_thread_entry(void* arg) {
    static void* const framebuffers[2] = {(void*)KRVL_FB0, (void*)KRVL_FB1};
    u32 frame = 0;
    u32 which = 0;
    u32 next_load = 0;
    (void)arg;
    krvl_main_entry_mark = 1;
    system_info.memory_size = osGetMemSize();
    system_info.thread_id = osGetThreadId(0);
    system_info.priority = osGetThreadPri(0);
    system_info.start_time = osGetTime();
    system_info.start_count = osGetCount();

    osCreateMesgQueue(&frame_queue, frame_msgs, 8);
    osCreateMesgQueue(&gfx_done_queue, gfx_done_msgs, 1);
    osCreateMesgQueue(&dma_queue, dma_msgs, 2);
    osCreateMesgQueue(&loader_queue, loader_msgs, 16);
    osCreateMesgQueue(&loader_done_queue, loader_done_msgs, 16);
    osCreateMesgQueue(&si_queue, si_msgs, 2);
    osCreateMesgQueue(&input_timer_queue, input_timer_msgs, 2);
    osCreateMesgQueue(&audio_timer_queue, audio_timer_msgs, 2);
    osCreateMesgQueue(&eeprom_queue, eeprom_msgs, 1);
    osSetThreadPri(0, PRI_MAIN + 1); /* above the loader until the loads are queued */
    osCreateViManager(254);
    osCreatePiManager(150, 0, 0, 0);

    update_save();

    start_thread(&loader_thread, THREAD_LOADER, loader_main, loader_stack, PRI_LOADER);
    request_load(LOAD_CATALOGUE_0 + 1);
    /* The textures are needed first: to the front of the queue. */
    osJamMesg(&loader_queue, (OSMesg)LOAD_TEXTURES, OS_MESG_BLOCK);
    osSetThreadPri(0, PRI_MAIN);
    wait_load();
    wait_load();
    osWritebackDCacheAll();

    /* Display start-up: the game's own choice, which the host may replace. */
    krvl_display_setting = 2;
    game_load_display_setting();
    system_info.display_setting = krvl_display_setting;
    krvl_frame_width = KRVL_FB_WIDTH;
    krvl_frame_height = KRVL_FB_HEIGHT;
    osContInit(&si_queue, &controller_pattern, controller_status);
    osViSetMode(&video_mode);
    osViSetSpecialFeatures(0x40 | 0x10 | 0x1); /* gamma dither off, gamma off, dither filter on */
    osViBlack(1);
    osViSetEvent(&frame_queue, MSG_VI, 1);
    osSetEventMesg(OS_EVENT_DP, &gfx_done_queue, MSG_DP);
    osSetEventMesg(OS_EVENT_SI, &si_queue, MSG_SI);

    start_thread(&input_thread, THREAD_INPUT, input_main, input_stack, PRI_INPUT);
    start_thread(&audio_thread, THREAD_AUDIO, audio_main, audio_stack, PRI_AUDIO);
    krvl_state0_init = 1;

    for (;;) {
        OSMesg m;
        u32 commands;
        do {
            osRecvMesg(&frame_queue, &m, OS_MESG_BLOCK);
        } while (m != MSG_VI);
        update_game();
        /* The rest of the assets load over the first seconds, one a field. */
        if (next_load < sizeof load_schedule / sizeof load_schedule[0] && frame == load_schedule[next_load].frame) {
            request_load(load_schedule[next_load].request);
            wait_load();
            next_load++;
        }

        /* Never draw into the buffer the VI still shows. */
        {
            u32 waits = 0;
            while (osViGetCurrentFramebuffer() == framebuffers[which] && waits < 2) {
                do {
                    osRecvMesg(&frame_queue, &m, OS_MESG_BLOCK);
                } while (m != MSG_VI);
                waits++;
            }
        }
        {
            FrameInput in;
            in.mode = krvl_game_mode;
            in.submenu = krvl_submenu;
            in.stage = krvl_stage;
            in.buttons = held_buttons;
            in.stick_x = held_stick_x;
            commands = gfx_build_frame(frame_lists[which], &in, osVirtualToPhysical(framebuffers[which]));
        }
        osWritebackDCache(frame_lists[which], (s32)(commands * sizeof(KGfx)));
        run_graphics_task(frame_lists[which], commands);
        osViSwapBuffer(framebuffers[which]);
        if (osViGetNextFramebuffer() != framebuffers[which])
            system_info.swap_mismatches = system_info.swap_mismatches + 1;
        if (frame == 0) osViBlack(0);
        krvl_vi_buffer_index = which;
        which ^= 1;
        frame++;
    }
}

/* 0x80000400: the boot code. Starts the main thread and returns once it
 * runs; the OS layer keeps the game's threads going from there. */
__attribute__((section(".text.boot"))) void game_boot(void) {
    osInitialize();
    osCreateThread(&main_thread, THREAD_MAIN, main_thread_entry, 0, main_stack + STACK_BYTES / 8, PRI_MAIN);
    osStartThread(&main_thread);
}
