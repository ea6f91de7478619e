#pragma once
// The save medium (EEPROM, SRAM, ...) of the running game.
//
// One byte buffer in host memory stands in for the cartridge's save chip; the
// game's save calls copy into and out of it at once. Every change wakes the
// saving thread, which writes the whole buffer to the save file
// (<config>/saves/[<sub-folder>/]<name>.bin) once the game has been quiet for
// 10 ms, or after every 129 changes under a steady stream of them. Files are
// written with the write-with-backup protocol of recomp/files.hpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "recomp/game.hpp"

namespace zaziridured {

// Sets the save path for the current game, sizes the buffer for the save type,
// fills it from the file (or its backup) and starts the saving thread.
void init_saving(uint8_t* rdram);

// Waits for the saving thread (after zaziridured::quit) and then writes any
// change it has not written yet.
void join_saving_thread();

// Writes pending changes to the current file, then switches to
// <config>/saves/[<sub_folder>/]<name>.bin (UTF-8 names) and reloads the buffer
// from it: all zeros, resized to the current save type, when it does not exist.
// Each of the two must be empty or one plain name (recomp::is_plain_file_name):
// anything else is refused with a message on standard error, creates nothing
// and keeps the current file (false).
bool change_save_file(const std::string& sub_folder, const std::string& name);

std::filesystem::path get_save_file_path();

// Number of save-file commits since start (diagnostics and tests).
uint64_t get_save_file_write_count();

// False while the buffer holds changes whose last write to the save file
// failed (the saving thread keeps trying); true once every change is on disk.
bool save_changes_written();

// The quiet period after the last change before the file is written
// (10 ms by default). Tools and tests may lengthen it.
void set_save_quiet_period(std::chrono::milliseconds period);

// Called on the writing thread after the buffer has been copied for a write
// and before the copy goes to the file, so that a test can hold a write in
// progress. Empty by default; an empty function removes the hook.
void set_save_write_hook(std::function<void()> hook);

} // namespace zaziridured

// Size in bytes of the save medium of a save type.
uint64_t get_save_size(recomp::SaveType type);

// Buffer access. A request whose buffer range (offset, count) or game-memory
// range does not fit is refused with a message on standard error and changes
// nothing; the functions then return false. A game address is a signed 32-bit
// value; game memory is read and written with the byte swizzle of RDRAM.
bool save_write(uint8_t* rdram, int32_t game_addr, uint32_t offset, uint32_t count);
bool save_read(uint8_t* rdram, int32_t game_addr, uint32_t offset, uint32_t count);
bool save_write_ptr(const void* src, uint32_t offset, uint32_t count);
bool save_clear(uint32_t offset, uint32_t count, uint8_t value);
