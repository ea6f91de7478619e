/* The fault program at 0x80000400, loaded from ROM offset 0x1000. */
OUTPUT_ARCH(mips)
ENTRY(faults_entry)
SECTIONS
{
    .text 0x80000400 : AT(0x1000) { *(.text .text.*) }
    .rodata : AT(LOADADDR(.text) + (ADDR(.rodata) - ADDR(.text))) { *(.rodata .rodata.*) }
    .data : AT(LOADADDR(.text) + (ADDR(.data) - ADDR(.text))) { *(.data .data.*) *(.sdata .sdata.*) }
    .bss (NOLOAD) : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.note.*) *(.pdr) *(.gnu.attributes) *(.mdebug.*) }
}
