// EEPROM entry points of the game code: the chip is the save buffer.
#include <cstdint>

#include "recomp.h"
#include "recomp/game.hpp"
#include "recomp/save.hpp"
#include "zaziridured/error_handling.hpp"

namespace {

constexpr const char* eep_file = "tools/D64AdodevUduvade/duridorid/src/eep";
constexpr uint32_t eeprom_block_size = 8;

// Ends the run with a message when the chosen save type does not allow EEPROM; callers pass their
// own line number and function name for the exit report.
void require_eeprom(int line, const char* function) {
    if (!recomp::eeprom_allowed()) {
        zaziridured::error_handling::message_box("Attempted to use EEPROM saving with other save type");
        zaziridured::error_handling::quick_exit(eep_file, line, function, 1);
    }
}

// libultra's answer to a block outside the chip.
constexpr gpr eeprom_range_error = static_cast<gpr>(-1);

// Zero on success, the range error otherwise.
gpr result_of(bool done) { return done ? 0 : eeprom_range_error; }

// The block number is the low byte of the second argument, so block 3 starts at byte 24 of the
// save buffer.
uint32_t block_offset(const recomp_context* ctx) {
    return static_cast<uint32_t>(static_cast<uint8_t>(ctx->r5)) * eeprom_block_size;
}

} // namespace

extern "C" {

// Needs no EEPROM permission: other save types simply answer 0, while 1 and 2 are libultra's codes
// for the 4k and 16k chips.
void osEepromProbe_recomp(uint8_t* rdram, recomp_context* ctx) {
    (void)rdram;
    switch (recomp::get_save_type()) {
    case recomp::SaveType::Eeprom16k:
    case recomp::SaveType::AnyMedium:
        ctx->r2 = 2;
        break;
    case recomp::SaveType::Eeprom4k:
        ctx->r2 = 1;
        break;
    default:
        ctx->r2 = 0;
        break;
    }
}

void osEepromWrite_recomp(uint8_t* rdram, recomp_context* ctx) {
    require_eeprom(29, "osEepromWrite_recomp");
    // The game buffer address comes from the third argument; a plain write moves exactly one
    // 8-byte block.
    ctx->r2 = result_of(save_write(rdram, static_cast<int32_t>(ctx->r6), block_offset(ctx), eeprom_block_size));
}

void osEepromLongWrite_recomp(uint8_t* rdram, recomp_context* ctx) {
    require_eeprom(44, "osEepromLongWrite_recomp");
    // The long form takes its byte count from the fourth argument instead of one block.
    ctx->r2 = result_of(
        save_write(rdram, static_cast<int32_t>(ctx->r6), block_offset(ctx), static_cast<uint32_t>(ctx->r7)));
}

void osEepromRead_recomp(uint8_t* rdram, recomp_context* ctx) {
    require_eeprom(61, "osEepromRead_recomp");
    ctx->r2 = result_of(save_read(rdram, static_cast<int32_t>(ctx->r6), block_offset(ctx), eeprom_block_size));
}

void osEepromLongRead_recomp(uint8_t* rdram, recomp_context* ctx) {
    require_eeprom(76, "osEepromLongRead_recomp");
    ctx->r2 = result_of(
        save_read(rdram, static_cast<int32_t>(ctx->r6), block_offset(ctx), static_cast<uint32_t>(ctx->r7)));
}

} // extern "C"
