#pragma once
// The libultra entry points that the translated game code calls. Each keeps
// the libultra name followed by _recomp and the game-function signature;
// arguments come from the guest registers by the o32 rules (a0-a3 in r4-r7,
// further words on the guest stack from sp + 0x10, 64-bit values as aligned
// high/low pairs) and the result goes to r2 (and r3 for 64-bit values).

#include <atomic>
#include <cstdint>

#include "recomp.h"

namespace recomp {
// When set, the next osSpTaskStartGo_recomp writes all of RDRAM, in console
// byte order, to "ramdump<data pointer>.bin" and clears the flag.
extern std::atomic<bool> dump_frame;
} // namespace recomp

#define KRVL_ENTRY(name) void name(uint8_t* rdram, recomp_context* ctx);

extern "C" {
// Audio
KRVL_ENTRY(osAiSetFrequency_recomp)
KRVL_ENTRY(osAiSetNextBuffer_recomp)
KRVL_ENTRY(osAiGetLength_recomp)
KRVL_ENTRY(osAiGetStatus_recomp)
// Controllers and rumble
KRVL_ENTRY(osContInit_recomp)
KRVL_ENTRY(osContReset_recomp)
KRVL_ENTRY(osContStartReadData_recomp)
KRVL_ENTRY(osContGetReadData_recomp)
KRVL_ENTRY(osContStartQuery_recomp)
KRVL_ENTRY(osContGetQuery_recomp)
KRVL_ENTRY(osContSetCh_recomp)
KRVL_ENTRY(__osMotorAccess_recomp)
KRVL_ENTRY(osMotorInit_recomp)
KRVL_ENTRY(osMotorStart_recomp)
KRVL_ENTRY(osMotorStop_recomp)
// Controller pak: never present
KRVL_ENTRY(osPfsInitPak_recomp)
KRVL_ENTRY(osPfsNumFiles_recomp)
KRVL_ENTRY(osPfsFreeBlocks_recomp)
KRVL_ENTRY(osPfsAllocateFile_recomp)
KRVL_ENTRY(osPfsDeleteFile_recomp)
KRVL_ENTRY(osPfsFileState_recomp)
KRVL_ENTRY(osPfsFindFile_recomp)
KRVL_ENTRY(osPfsReadWriteFile_recomp)
KRVL_ENTRY(osPfsChecker_recomp)
KRVL_ENTRY(osPfsRepairId_recomp)
// Memory, caches, interrupts, start-up
KRVL_ENTRY(osInitialize_recomp)
KRVL_ENTRY(__osInitialize_common_recomp)
KRVL_ENTRY(osGetMemSize_recomp)
KRVL_ENTRY(osVirtualToPhysical_recomp)
KRVL_ENTRY(osInvalDCache_recomp)
KRVL_ENTRY(osInvalICache_recomp)
KRVL_ENTRY(osWritebackDCache_recomp)
KRVL_ENTRY(osWritebackDCacheAll_recomp)
KRVL_ENTRY(osSetIntMask_recomp)
KRVL_ENTRY(__osDisableInt_recomp)
KRVL_ENTRY(__osRestoreInt_recomp)
KRVL_ENTRY(__osSetFpcCsr_recomp)
// Threads
KRVL_ENTRY(osCreateThread_recomp)
KRVL_ENTRY(osStartThread_recomp)
KRVL_ENTRY(osStopThread_recomp)
KRVL_ENTRY(osDestroyThread_recomp)
KRVL_ENTRY(osYieldThread_recomp)
KRVL_ENTRY(osSetThreadPri_recomp)
KRVL_ENTRY(osGetThreadPri_recomp)
KRVL_ENTRY(osGetThreadId_recomp)
// Messages and events
KRVL_ENTRY(osCreateMesgQueue_recomp)
KRVL_ENTRY(osRecvMesg_recomp)
KRVL_ENTRY(osSendMesg_recomp)
KRVL_ENTRY(osJamMesg_recomp)
KRVL_ENTRY(osSetEventMesg_recomp)
KRVL_ENTRY(osViSetEvent_recomp)
// Clock and timers
KRVL_ENTRY(osGetCount_recomp)
KRVL_ENTRY(osSetCount_recomp)
KRVL_ENTRY(osGetTime_recomp)
KRVL_ENTRY(osSetTime_recomp)
KRVL_ENTRY(osSetTimer_recomp)
KRVL_ENTRY(osStopTimer_recomp)
// Video interface
KRVL_ENTRY(osCreateViManager_recomp)
KRVL_ENTRY(osViSetMode_recomp)
KRVL_ENTRY(osViSwapBuffer_recomp)
KRVL_ENTRY(osViBlack_recomp)
KRVL_ENTRY(osViRepeatLine_recomp)
KRVL_ENTRY(osViSetSpecialFeatures_recomp)
KRVL_ENTRY(osViSetXScale_recomp)
KRVL_ENTRY(osViSetYScale_recomp)
KRVL_ENTRY(osViGetCurrentFramebuffer_recomp)
KRVL_ENTRY(osViGetNextFramebuffer_recomp)
// RSP tasks
KRVL_ENTRY(osSpTaskLoad_recomp)
KRVL_ENTRY(osSpTaskStartGo_recomp)
KRVL_ENTRY(osSpTaskYield_recomp)
KRVL_ENTRY(__osSpSetPc_recomp)
KRVL_ENTRY(osSpTaskYielded_recomp)
// Frame helpers
KRVL_ENTRY(recomp_set_current_frame_poll_id)
KRVL_ENTRY(recomp_measure_latency)
KRVL_ENTRY(wait_one_frame)
// Cartridge (PI)
KRVL_ENTRY(osPiStartDma_recomp)
KRVL_ENTRY(osEPiStartDma_recomp)
KRVL_ENTRY(osEPiReadIo_recomp)
KRVL_ENTRY(osPiGetStatus_recomp)
KRVL_ENTRY(osCreatePiManager_recomp)
KRVL_ENTRY(__osPiGetAccess_recomp)
KRVL_ENTRY(__osPiRelAccess_recomp)
KRVL_ENTRY(osCartRomInit_recomp)
KRVL_ENTRY(osDriveRomInit_recomp)
KRVL_ENTRY(osPiRawStartDma_recomp)
KRVL_ENTRY(osEPiRawStartDma_recomp)
// EEPROM
KRVL_ENTRY(osEepromProbe_recomp)
KRVL_ENTRY(osEepromWrite_recomp)
KRVL_ENTRY(osEepromLongWrite_recomp)
KRVL_ENTRY(osEepromRead_recomp)
KRVL_ENTRY(osEepromLongRead_recomp)
}

#undef KRVL_ENTRY
