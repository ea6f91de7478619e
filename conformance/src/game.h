/* Shared declarations of the conformance game's modules. */
#ifndef KRVL_GAME_H
#define KRVL_GAME_H

#include "krvl_gbi.h"
#include "krvl_ultra.h"

/* Host-visible game variables (placed by the linker script). */
extern volatile u8 krvl_port_mask;
extern volatile u8 krvl_stage;
extern volatile u32 krvl_stage_timer;
extern volatile u32 krvl_vi_buffer_index;
extern volatile u32 krvl_gfx_task_index;
extern volatile u32 krvl_thread7_flag;
extern volatile OSContPad krvl_cont_pads[4];
extern volatile u32 krvl_eeprom_probe_done;
extern volatile u8 krvl_transition_flag;
extern volatile u8 krvl_submenu;
extern volatile u8 krvl_prev_submenu;
extern volatile u32 krvl_state0_init;
extern volatile u32 krvl_loader_entry_mark;
extern volatile u32 krvl_rsp_busy;
extern volatile u32 krvl_main_entry_mark;
extern volatile u16 krvl_debug_pad;
extern volatile u16 krvl_engine_pad;
extern volatile u32 krvl_decompressor_ptr;
extern volatile u8 krvl_display_setting;
extern volatile u32 krvl_frame_width;
extern volatile u32 krvl_game_mode;
extern volatile u32 krvl_frame_height;

/* The host's hooks (stand-ins in os_stubs.S). */
void game_read_controllers(void);
void game_load_display_setting(void);

/* What a frame shows. */
typedef struct FrameInput {
    u32 mode, submenu, stage;
    u32 buttons; /* port 0, held */
    s32 stick_x; /* port 0, -80..80 */
} FrameInput;

/* Display lists (gfx.c): writes the frame list for the colour image at
 * `framebuffer` (physical) and returns the number of commands written. */
u32 gfx_build_frame(KGfx* out, const FrameInput* in, u32 framebuffer);
extern const char krvl_f3dex2_data[];
extern const u32 krvl_f3dex2_data_size;

/* Textures, loaded from ROM by the loader thread. */
extern u16 krvl_tex_checker[32 * 32];
extern u8 krvl_tex_gradient[32 * 32];

#endif
