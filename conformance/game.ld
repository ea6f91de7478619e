/* Conformance game memory map. The boot code comes first at 0x80000400 (ROM
 * 0x1000); the resident code and data follow it in ROM order and must fit the
 * range the host copies at boot (0x60B40 bytes). Game variables that the host
 * reads or writes sit at fixed addresses; everything else that starts out as
 * zero lives above the resident range, where memory is zero at boot. */
OUTPUT_ARCH(mips)
ENTRY(game_boot)

SECTIONS
{
    . = 0x80000400;
    .boot 0x80000400 : AT(0x1000) { KEEP(*(.text.boot)) }
    .text : AT(LOADADDR(.boot) + (ADDR(.text) - ADDR(.boot))) {
        *(.text .text.*)
    }
    .rodata : AT(LOADADDR(.boot) + (ADDR(.rodata) - ADDR(.boot))) {
        *(.rodata .rodata.*)
    }
    .data : AT(LOADADDR(.boot) + (ADDR(.data) - ADDR(.boot))) {
        *(.data .data.*)
        *(.sdata .sdata.*)
        . = ALIGN(16);
    }
    krvl_resident_end = .;
    ASSERT(krvl_resident_end <= 0x800522D0, "resident code and data run into the host-visible variables")

    /* Zero-initialised state: memory above the resident copy is zero. */
    .bss 0x80080000 (NOLOAD) : {
        *(.sbss .sbss.*)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
    }
    krvl_bss_end = .;
    ASSERT(krvl_bss_end <= 0x800E9000, "zero-initialised state runs into the host-visible variables")

    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.note.*) *(.pdr) *(.gnu.attributes) *(.mdebug.*) }
}

/* Host-visible game variables. */
krvl_port_mask       = 0x800522D0;
krvl_stage           = 0x80053650;
krvl_stage_timer     = 0x80053654;
krvl_vi_buffer_index = 0x8006AC24;
krvl_gfx_task_index  = 0x8006AC28;
krvl_thread7_flag    = 0x8006AC2C;
krvl_cont_pads       = 0x80077058;
krvl_eeprom_probe_done = 0x800770A0;
krvl_transition_flag = 0x800E97C1;
krvl_submenu         = 0x800E97C2;
krvl_prev_submenu    = 0x800E97C3;
krvl_state0_init     = 0x800EA074;
krvl_loader_entry_mark = 0x800F1E80;
krvl_rsp_busy        = 0x800F7B14;
krvl_main_entry_mark = 0x800FD14C;
krvl_debug_pad       = 0x800FF61C;
krvl_engine_pad      = 0x80100120;
krvl_decompressor_ptr = 0x801019E4;
krvl_display_setting = 0x80102344;
krvl_frame_width     = 0x80117D14;
krvl_game_mode       = 0x80117DA4;
krvl_frame_height    = 0x8011D55C;
