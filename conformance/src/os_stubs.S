/* Console OS calls and host hooks of the conformance game. On the console
 * these would be the system library; in the translated program every one of
 * them is replaced by the runtime's own implementation, so the bodies here
 * are never run. Each keeps its own symbol with a size so the translator
 * sees it as a function. */
    .set noreorder
    .set noat
    .section .text.os, "ax", @progbits

.macro OS_STUB name
    .globl \name
    .type \name, @function
    .align 3
\name:
    jr $ra
    nop
    .size \name, . - \name
.endm

OS_STUB osInitialize
OS_STUB osCreateThread
OS_STUB osStartThread
OS_STUB osStopThread
OS_STUB osYieldThread
OS_STUB osSetThreadPri
OS_STUB osGetThreadPri
OS_STUB osGetThreadId
OS_STUB osCreateMesgQueue
OS_STUB osSendMesg
OS_STUB osJamMesg
OS_STUB osRecvMesg
OS_STUB osSetEventMesg
OS_STUB osViSetEvent
OS_STUB osGetCount
OS_STUB osGetTime
OS_STUB osSetTimer
OS_STUB osStopTimer
OS_STUB osGetMemSize
OS_STUB osVirtualToPhysical
OS_STUB osWritebackDCache
OS_STUB osWritebackDCacheAll
OS_STUB osInvalDCache
OS_STUB osCreateViManager
OS_STUB osViSetMode
OS_STUB osViSwapBuffer
OS_STUB osViBlack
OS_STUB osViSetSpecialFeatures
OS_STUB osViGetCurrentFramebuffer
OS_STUB osViGetNextFramebuffer
OS_STUB osSpTaskLoad
OS_STUB osSpTaskStartGo
OS_STUB osCreatePiManager
OS_STUB osPiStartDma
OS_STUB osAiSetFrequency
OS_STUB osAiSetNextBuffer
OS_STUB osAiGetLength
OS_STUB osContInit
OS_STUB osEepromProbe
OS_STUB osEepromLongRead
OS_STUB osEepromLongWrite

/* The game's own serial-interface controller read and its display start-up
 * setting; the host serves both. */
OS_STUB game_read_controllers
OS_STUB game_load_display_setting
