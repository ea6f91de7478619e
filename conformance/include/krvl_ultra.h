/* The console OS calls and records the conformance game uses, declared in
 * the console's own calling convention (MIPS o32, 32-bit pointers). Only the
 * fields the game touches are spelled out; the records keep the console's
 * sizes so that the OS layer finds every field at its usual offset. */
#ifndef KRVL_ULTRA_H
#define KRVL_ULTRA_H

typedef unsigned char u8;
typedef signed char s8;
typedef unsigned short u16;
typedef signed short s16;
typedef unsigned int u32;
typedef signed int s32;
typedef unsigned long long u64;
typedef signed long long s64;

typedef void* OSMesg;
typedef s32 OSPri;
typedef s32 OSId;
typedef u64 OSTime;

/* Thread record (0x1B0 bytes on the console). */
typedef struct OSThread {
    struct OSThread* next;
    OSPri priority;
    struct OSThread** queue;
    struct OSThread* tlnext;
    u16 state;
    u16 flags;
    OSId id;
    s32 fp;
    u32 reserved[(0x1B0 - 28) / 4];
} __attribute__((aligned(8))) OSThread;

typedef struct OSMesgQueue {
    OSThread* mtqueue;
    OSThread* fullqueue;
    s32 validCount;
    s32 first;
    s32 msgCount;
    OSMesg* msg;
} OSMesgQueue;

typedef struct OSTimer {
    struct OSTimer* next;
    struct OSTimer* prev;
    OSTime interval;
    OSTime value;
    OSMesgQueue* mq;
    OSMesg msg;
} OSTimer;

/* Header of a PI transfer request. */
typedef struct OSIoMesgHdr {
    u16 type;
    u8 pri;
    u8 status;
    OSMesgQueue* retQueue;
} OSIoMesgHdr;

typedef struct OSIoMesg {
    OSIoMesgHdr hdr;
    void* dramAddr;
    u32 devAddr;
    u32 size;
    void* piHandle;
} OSIoMesg;

/* One field of a video mode. */
typedef struct OSViFieldRegs {
    u32 origin;
    u32 yScale;
    u32 vStart;
    u32 vBurst;
    u32 vIntr;
} OSViFieldRegs;

typedef struct OSViCommonRegs {
    u32 ctrl;
    u32 width;
    u32 burst;
    u32 vSync;
    u32 hSync;
    u32 leap;
    u32 hStart;
    u32 xScale;
    u32 vCurrent;
} OSViCommonRegs;

typedef struct OSViMode {
    u8 type;
    u8 pad_[3];
    OSViCommonRegs comRegs;
    OSViFieldRegs fldRegs[2];
} OSViMode;

/* RSP task (64 bytes). */
typedef struct OSTask_t {
    u32 type;
    u32 flags;
    u64* ucode_boot;
    u32 ucode_boot_size;
    u64* ucode;
    u32 ucode_size;
    u64* ucode_data;
    u32 ucode_data_size;
    u64* dram_stack;
    u32 dram_stack_size;
    u64* output_buff;
    u64* output_buff_size;
    u64* data_ptr;
    u32 data_size;
    u64* yield_data_ptr;
    u32 yield_data_size;
} OSTask_t;

typedef union OSTask {
    OSTask_t t;
    long long force_align[8];
} OSTask;

/* One controller as the serial interface leaves it. */
typedef struct OSContPad {
    u16 button;
    s8 stick_x;
    s8 stick_y;
    u8 errnum;
} OSContPad;

#define OS_MESG_NOBLOCK 0
#define OS_MESG_BLOCK 1
#define OS_READ 0

#define OS_EVENT_SW1 0
#define OS_EVENT_SW2 1
#define OS_EVENT_CART 2
#define OS_EVENT_COUNTER 3
#define OS_EVENT_SP 4
#define OS_EVENT_SI 5
#define OS_EVENT_AI 6
#define OS_EVENT_VI 7
#define OS_EVENT_PI 8
#define OS_EVENT_DP 9

#define OS_MESG_PRI_NORMAL 0

#define M_GFXTASK 1
#define M_AUDTASK 2

#define EEPROM_TYPE_4K 1
#define EEPROM_TYPE_16K 2
#define EEPROM_BLOCK_SIZE 8

#define CONT_A 0x8000
#define CONT_B 0x4000
#define CONT_G 0x2000
#define CONT_START 0x1000

/* Threads */
void osInitialize(void);
void osCreateThread(OSThread* t, OSId id, void (*entry)(void*), void* arg, void* sp, OSPri pri);
void osStartThread(OSThread* t);
void osStopThread(OSThread* t);
void osYieldThread(void);
void osSetThreadPri(OSThread* t, OSPri pri);
OSPri osGetThreadPri(OSThread* t);
OSId osGetThreadId(OSThread* t);

/* Messages and events */
void osCreateMesgQueue(OSMesgQueue* mq, OSMesg* msgs, s32 count);
s32 osSendMesg(OSMesgQueue* mq, OSMesg msg, s32 flags);
s32 osJamMesg(OSMesgQueue* mq, OSMesg msg, s32 flags);
s32 osRecvMesg(OSMesgQueue* mq, OSMesg* msg, s32 flags);
void osSetEventMesg(u32 event, OSMesgQueue* mq, OSMesg msg);
void osViSetEvent(OSMesgQueue* mq, OSMesg msg, u32 retrace_count);

/* Clock and timers */
u32 osGetCount(void);
OSTime osGetTime(void);
s32 osSetTimer(OSTimer* t, OSTime countdown, OSTime interval, OSMesgQueue* mq, OSMesg msg);
s32 osStopTimer(OSTimer* t);

/* Memory */
u32 osGetMemSize(void);
u32 osVirtualToPhysical(void* addr);
void osWritebackDCache(void* addr, s32 size);
void osWritebackDCacheAll(void);
void osInvalDCache(void* addr, s32 size);

/* Video interface */
void osCreateViManager(OSPri pri);
void osViSetMode(OSViMode* mode);
void osViSwapBuffer(void* framebuffer);
void osViBlack(u8 active);
void osViSetSpecialFeatures(u32 features);
void* osViGetCurrentFramebuffer(void);
void* osViGetNextFramebuffer(void);

/* RSP */
void osSpTaskLoad(OSTask* task);
void osSpTaskStartGo(OSTask* task);

/* Cartridge */
void osCreatePiManager(OSPri pri, OSMesgQueue* cmdQ, OSMesg* cmdBuf, s32 cmdMsgCnt);
s32 osPiStartDma(OSIoMesg* mb, s32 priority, s32 direction, u32 devAddr, void* vAddr, u32 nbytes, OSMesgQueue* mq);

/* Audio */
s32 osAiSetFrequency(u32 frequency);
s32 osAiSetNextBuffer(void* buf, u32 size);
u32 osAiGetLength(void);

/* Controllers (the libultra path, beside the game's own reader) */
s32 osContInit(OSMesgQueue* mq, u8* bitpattern, void* status);

/* EEPROM */
s32 osEepromProbe(OSMesgQueue* mq);
s32 osEepromLongRead(OSMesgQueue* mq, u8 address, u8* buffer, int nbytes);
s32 osEepromLongWrite(OSMesgQueue* mq, u8 address, u8* buffer, int nbytes);

#endif
