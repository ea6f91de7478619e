#pragma once
// The cartridge image (ROM store) and the peripheral-interface transfers.
//
// The store holds the image in big-endian (.z64) order: byte 0 is the byte at
// cartridge address 0x10000000. Transfers into game memory move single bytes:
// byte k of a transfer to game address d lands at the host location of
// (d + k) ^ 3, so an aligned ROM word arrives as one host-order word.
//
// Every transfer is checked against the store, the save buffer and RDRAM; one
// that does not fit is refused with a message on standard error and copies
// nothing.

#include <cstdint>
#include <span>
#include <vector>

#include "recomp.h"
#include "recomp/rom_bytes.hpp"

namespace recomp {

// Replaces the store; no transfer may be in progress.
void set_rom_contents(RomBytes&& new_rom);
// Valid until the next set_rom_contents.
std::span<const uint8_t> get_rom();
bool is_rom_loaded();

// Copies `num_bytes` from the cartridge physical address (0x10000000-based)
// to the game address. Returns false when the request was refused.
bool do_rom_read(uint8_t* rdram, gpr ram_address, uint32_t physical_addr, uint64_t num_bytes);
// Copies the 4 ROM bytes at the physical address to the game address.
bool do_rom_pio(uint8_t* rdram, gpr ram_address, uint32_t physical_addr);

// The region dispatch of an extended DMA: cartridge ROM (p >= 0x10000000),
// the SRAM window (0x08000000 <= p < 0x10000000, served from the save
// buffer) or nothing. Direction 0 reads into RDRAM. Posts message 0 to `mq`
// as a PI event unless the region is unknown.
void do_dma(uint8_t* rdram, int32_t mq, gpr ram_address, uint32_t physical_addr, uint32_t size,
            uint32_t direction);

} // namespace recomp
