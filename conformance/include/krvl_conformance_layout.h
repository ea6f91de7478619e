/* Fixed places of the conformance game: the ROM blobs the packer writes and
 * the game loads, the game variables the host reads or writes, and what the
 * race frame shows where. Shared by the game (C, MIPS), the packer (which
 * reads the KRVL_ROM_* and KRVL_CAT_* defines) and the host-side tests (C++).
 *
 * Addresses are game (KSEG0) addresses; pixel colours are RGBA5551 values as
 * the 16-bit framebuffer holds them. */
#ifndef KRVL_CONFORMANCE_LAYOUT_H
#define KRVL_CONFORMANCE_LAYOUT_H

/* ---- ROM image ---------------------------------------------------------- */
#define KRVL_ROM_SIZE 0x00C00000u          /* 12 MiB */
#define KRVL_ROM_RESIDENT 0x00001000u      /* loaded by the host at boot */
#define KRVL_RESIDENT_VRAM 0x80000400u
#define KRVL_RESIDENT_SIZE 0x00060B40u
#define KRVL_ROM_NAME "KRVL CONFORM"       /* internal name at 0x20 */

/* Catalogue tables: 16-byte records, word 3 of record 0 is the bound. */
#define KRVL_ROM_CATALOGUES 0x00100000u
#define KRVL_ROM_CATALOGUE_STRIDE 0x400u   /* one table every 1 KiB in ROM */
#define KRVL_CAT_COUNT 4
#define KRVL_CAT0_VRAM 0x800FD180u
#define KRVL_CAT0_ENTRIES 7
#define KRVL_CAT0_BOUND 0x96078u
#define KRVL_CAT1_VRAM 0x80101840u
#define KRVL_CAT1_ENTRIES 16
#define KRVL_CAT1_BOUND 0x15528u
#define KRVL_CAT2_VRAM 0x80116540u
#define KRVL_CAT2_ENTRIES 18
#define KRVL_CAT2_BOUND 0x26C00u
#define KRVL_CAT3_VRAM 0x80129100u
#define KRVL_CAT3_ENTRIES 12
#define KRVL_CAT3_BOUND 0x106B78u

/* Textures (big-endian texels). */
#define KRVL_ROM_TEX_CHECKER 0x00110000u   /* 32x32 RGBA16 checkerboard, 8x8 squares */
#define KRVL_TEX_CHECKER_BYTES 0x800u
#define KRVL_TEX_CHECKER_C0 0xF801u        /* red squares (texel x/8 + y/8 even) */
#define KRVL_TEX_CHECKER_C1 0xFFFFu        /* white squares */
#define KRVL_ROM_TEX_GRADIENT 0x00111000u  /* 32x32 I8 horizontal ramp: texel x -> x * 8 */
#define KRVL_TEX_GRADIENT_BYTES 0x400u

/* Asset-group words: eight words per group, loaded by DMA. */
#define KRVL_ROM_ASSET_GROUPS 0x00120000u
#define KRVL_ASSET_GROUP_COUNT 5
#define KRVL_ASSET_GROUP_BYTES 0x20u

/* ---- Game variables ----------------------------------------------------- */
#define KRVL_GAME_MODE 0x80117DA4u         /* word: 0 intro, 1 menus, 2 race */
#define KRVL_SUBMENU 0x800E97C2u           /* byte */
#define KRVL_TRANSITION_FLAG 0x800E97C1u   /* byte, set by the host's script */
#define KRVL_PREV_SUBMENU 0x800E97C3u      /* byte */
#define KRVL_STATE0_INIT 0x800EA074u       /* word: 1 once the intro set itself up */
#define KRVL_STAGE 0x80053650u             /* byte: intro stage */
#define KRVL_STAGE_TIMER 0x80053654u       /* word: frames in the current stage */
#define KRVL_CONT_PADS 0x80077058u         /* 4 controller records of 6 bytes */
#define KRVL_EEPROM_PROBE_DONE 0x800770A0u /* word: probe result + 0x100 */
#define KRVL_PORT_MASK 0x800522D0u         /* byte: written by the host */
#define KRVL_SI_BUFFER 0x800F7B30u         /* 4 x 8 bytes: written by the host */
#define KRVL_SI_STATUS 0x80100184u         /* byte: written by the host */
#define KRVL_DISPLAY_SETTING 0x80102344u   /* byte: start-up display mode */
#define KRVL_ENGINE_PAD 0x80100120u        /* halfword: buttons the race logic used */
#define KRVL_DEBUG_PAD 0x800FF61Cu         /* halfword: buttons newly pressed */
#define KRVL_FRAME_WIDTH 0x80117D14u       /* word */
#define KRVL_FRAME_HEIGHT 0x8011D55Cu      /* word */
#define KRVL_VI_BUFFER_INDEX 0x8006AC24u   /* word: framebuffer drawn last (0/1) */
#define KRVL_GFX_TASK_INDEX 0x8006AC28u    /* word: graphics tasks started */
#define KRVL_THREAD7_FLAG 0x8006AC2Cu      /* word: 1 once the audio thread runs */
#define KRVL_RSP_BUSY 0x800F7B14u          /* word: 1 while a graphics task runs */
#define KRVL_MAIN_ENTRY_MARK 0x800FD14Cu   /* word: set when the main thread starts */
#define KRVL_LOADER_ENTRY_MARK 0x800F1E80u /* word: set when the loader thread starts */
#define KRVL_DECOMPRESSOR_PTR 0x801019E4u  /* word: next asset-group address */
#define KRVL_BOOT_STACK 0x800F80A0u        /* the host's stack for the boot code */

/* The game's own zero-initialised state (threads, stacks, queues, frame
 * lists, textures) lies at 0x80080000..0x800E9000 (see game.ld). */

/* Asset groups the host inspects (eight words each). */
#define KRVL_GROUP0_VRAM 0x80341F60u
#define KRVL_GROUP1_VRAM 0x80329A50u
#define KRVL_GROUP2A_VRAM 0x8018CA30u
#define KRVL_GROUP2B_VRAM 0x801A4F40u
#define KRVL_GROUP3A_VRAM 0x801BD450u
/* Group 3 (track data 2) at 0x80221100 lies in the second framebuffer and is
 * left to the frames drawn there. */

/* ---- Frame buffers ------------------------------------------------------ */
#define KRVL_FB0 0x801D6380u
#define KRVL_FB1 0x801FBB80u
#define KRVL_ZBUFFER 0x80300000u
#define KRVL_FB_WIDTH 320
#define KRVL_FB_HEIGHT 240

/* ---- What the race frame shows (mode 2, every frame alike) ------------- */
/* Coordinates are pixels of the colour image (320x240, 16-bit) in RDRAM,
 * as framebuffer_rdp_target.bmp shows it. The video mode's field origin is
 * 640 bytes, so the VI origin register holds the framebuffer address + 0x280
 * and the scanned-out frame (framebuffer_race_start.bmp, framebuffer.bmp)
 * shows everything one row higher: scan-out (x, y) = colour image (x, y + 1).
 * Probe points lie at least 3 pixels inside their shapes, so they hold in
 * both. */
/* Fill-mode clears: sky over rows 0..119, ground below (before the scene). */
#define KRVL_RACE_SKY 0x4A7Fu
#define KRVL_RACE_GROUND 0x2A0Bu
/* A yellow fill rectangle; the command's corners (lower right exclusive). */
#define KRVL_RACE_MARK_X0 8
#define KRVL_RACE_MARK_Y0 8
#define KRVL_RACE_MARK_X1 40
#define KRVL_RACE_MARK_Y1 24
#define KRVL_RACE_MARK_COLOR 0xFFC1u
/* A copy-mode texture rectangle of the checker texture, 1:1, 32x32 pixels
 * with texel (0,0) at (X0, Y0): 8x8 squares, red where (x/8 + y/8) is even. */
#define KRVL_RACE_TEXRECT_X0 272
#define KRVL_RACE_TEXRECT_Y0 8
#define KRVL_RACE_TEXRECT_SIZE 32
/* A screen-space quad of two flat, untextured, unlit green triangles. */
#define KRVL_RACE_QUAD_X0 16
#define KRVL_RACE_QUAD_Y0 200
#define KRVL_RACE_QUAD_X1 80
#define KRVL_RACE_QUAD_Y1 232
#define KRVL_RACE_QUAD_COLOR 0x07C1u
/* Probe points: (x, y) and the colour found there. */
#define KRVL_RACE_PROBE_MARK_X 20
#define KRVL_RACE_PROBE_MARK_Y 15         /* KRVL_RACE_MARK_COLOR */
#define KRVL_RACE_PROBE_SKY_X 160
#define KRVL_RACE_PROBE_SKY_Y 4           /* KRVL_RACE_SKY */
#define KRVL_RACE_PROBE_GROUND_X 300
#define KRVL_RACE_PROBE_GROUND_Y 125      /* KRVL_RACE_GROUND */
#define KRVL_RACE_PROBE_QUAD_X 48
#define KRVL_RACE_PROBE_QUAD_Y 216        /* KRVL_RACE_QUAD_COLOR */
#define KRVL_RACE_PROBE_RED_X 276
#define KRVL_RACE_PROBE_RED_Y 12          /* KRVL_TEX_CHECKER_C0 (texel 4,4) */
#define KRVL_RACE_PROBE_WHITE_X 284
#define KRVL_RACE_PROBE_WHITE_Y 12        /* KRVL_TEX_CHECKER_C1 (texel 12,4) */
/* The race frame list: the static scene krvl_dl_race, the pad indicator,
 * then the line microcode (krvl_l3dex2_data), the static lines
 * krvl_dl_race_lines and the triangle microcode (krvl_f3dex2_data) again.
 * Per frame: 2 road, 12 car (6 facing away and culled), 1 chrome and 2 quad
 * triangles, 2 lines, 2 microcode loads. */
#define KRVL_RACE_TRIANGLE_COMMANDS 17
#define KRVL_RACE_CULLED_TRIANGLES 6
#define KRVL_RACE_LINES 2
#define KRVL_RACE_UCODE_LOADS 2

/* The pad indicator, drawn after the race scene by the frame list (so not
 * part of the static scene): a fill rectangle whose colour follows the
 * buttons held: red 31 with B, green 31 with A, blue 31 with Z, else 8. */
#define KRVL_RACE_INPUT_X0 288
#define KRVL_RACE_INPUT_Y0 208
#define KRVL_RACE_INPUT_X1 312
#define KRVL_RACE_INPUT_Y1 232
/* The stick of port 0 as a white fill bar on rows Y0..Y1-1 from x = 160 to
 * 160 + stick x (-80..80). */
#define KRVL_RACE_STICK_Y0 234
#define KRVL_RACE_STICK_Y1 238

/* Menus (mode 1): a yellow fill rectangle marks the highlighted item. */
#define KRVL_MENU_HIGHLIGHT_X0 100
#define KRVL_MENU_HIGHLIGHT_Y0 100
#define KRVL_MENU_HIGHLIGHT_X1 220
#define KRVL_MENU_HIGHLIGHT_Y1 116
#define KRVL_MENU_HIGHLIGHT_COLOR 0xFFC1u
#define KRVL_MENU_PROBE_X 160
#define KRVL_MENU_PROBE_Y 108

/* Intro (mode 0): the whole frame in the stage's colour (stage 0..3). */
#define KRVL_INTRO_COLOR_0 0x202060FFu     /* RGBA8888 primitive colours */
#define KRVL_INTRO_COLOR_1 0x206020FFu
#define KRVL_INTRO_COLOR_2 0x602020FFu
#define KRVL_INTRO_COLOR_3 0x606060FFu
#define KRVL_INTRO_PROBE_X 8
#define KRVL_INTRO_PROBE_Y 8

/* Navigation: intro -> (A or Start) -> menus, submenu 1 -> (A, or the
 * transition flag byte set to 1) -> race; Start in the race goes back to the
 * menus, B in the menus to the intro. Every mode change clears the flag.
 * All four catalogues and the asset groups are loaded during the intro's
 * first two seconds. */

/* ---- Audio -------------------------------------------------------------- */
#define KRVL_AUDIO_RATE 32000
#define KRVL_AUDIO_FRAMES 533              /* stereo frames per buffer (one field) */

/* ---- EEPROM ------------------------------------------------------------- */
/* The game writes 32 bytes at block 0: "KRVLSAVE", then the boot count
 * (big-endian word), then bytes 12..31 = 0xA0 + i. */
#define KRVL_SAVE_MAGIC "KRVLSAVE"
#define KRVL_SAVE_BYTES 32

#endif
