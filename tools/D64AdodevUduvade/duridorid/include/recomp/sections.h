/* Tables that describe translated code: code sections, their functions and
 * relocations. Produced together with the generated code. */
#ifndef RECOMP_SECTIONS_H
#define RECOMP_SECTIONS_H

#include "recomp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RelocEntry {
    uint32_t offset;                /* offset of the relocated instruction within its section */
    uint32_t target_section_offset; /* offset of the target within its section */
    uint16_t target_section;        /* index of the target section */
    uint32_t type;                  /* MIPS relocation type */
} RelocEntry;

typedef struct FuncEntry {
    recomp_func_t* func;
    uint32_t offset;   /* from the start of the section */
    uint32_t rom_size; /* 0: a libultra function the runtime replaces */
} FuncEntry;

typedef struct SectionTableEntry {
    uint32_t rom_addr;
    uint32_t ram_addr;
    uint32_t size;
    FuncEntry* funcs;
    size_t num_funcs;
    RelocEntry* relocs;
    size_t num_relocs;
    size_t index;
} SectionTableEntry;

#ifdef __cplusplus
}
#endif

#endif
