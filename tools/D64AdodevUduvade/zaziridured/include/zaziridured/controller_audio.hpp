#pragma once
// libultra controller, rumble pak and audio interface calls over the host's
// input and audio tables.

#include <cstdint>

#include "zaziridured/rdram.hpp"

// One controller reading (host memory, 6 bytes).
struct OSContPad {
    uint16_t button;
    int8_t stick_x;
    int8_t stick_y;
    uint8_t err_no; // 0 read, 8 no response
    uint8_t align;
};
static_assert(sizeof(OSContPad) == 6);

namespace zaziridured {

// Field offsets of a controller status record (OSContStatus) in RDRAM.
namespace contstatus_field {
inline constexpr int32_t type = 0;   // u16
inline constexpr int32_t status = 2; // u8
inline constexpr int32_t err_no = 3; // u8
inline constexpr int32_t record_size = 4;
} // namespace contstatus_field

// Field offsets of a pak record (OSPfs) as used for the rumble pak.
namespace pfs_field {
inline constexpr int32_t status = 0;
inline constexpr int32_t queue = 4;
inline constexpr int32_t channel = 8;
inline constexpr int32_t activebank = 101; // u8
inline constexpr int32_t record_size = 104;
} // namespace pfs_field

inline constexpr uint8_t CONT_NO_RESPONSE_ERROR = 8;
inline constexpr uint16_t CONT_TYPE_NORMAL = 5;
inline constexpr int32_t PFS_MOTOR_INITIALIZED = 8;
inline constexpr int32_t PFS_ERR_NOPACK = 1;
inline constexpr int32_t PFS_ERR_CONTRFAIL = 4;
inline constexpr int32_t PFS_ERR_INVALID = 5;
inline constexpr int32_t PFS_ERR_DEVICE = 11;

// Maps a host stick (x, y in -1..1, right and up positive) into the console
// stick's octagon.
void convert_to_n64_range(float x, float y, int8_t& out_x, int8_t& out_y);

void init_audio();
void set_audio_frequency(uint32_t hz);
void queue_audio_buffer(uint8_t* rdram, PTR buffer, uint32_t byte_count);
uint32_t get_ai_buffered_bytes();
uint32_t get_remaining_audio_bytes();
uint32_t get_audio_buffered_bytes();
void measure_input_latency();

} // namespace zaziridured

extern "C" {
int32_t osContInit(uint8_t* rdram, zaziridured::PTR mq, uint8_t* bitpattern, zaziridured::PTR status);
int32_t osContReset(uint8_t* rdram, zaziridured::PTR mq, zaziridured::PTR status);
int32_t osContStartQuery(uint8_t* rdram, zaziridured::PTR mq);
void osContGetQuery(uint8_t* rdram, zaziridured::PTR status);
int32_t osContSetCh(uint8_t* rdram, uint8_t channels);
int32_t osContStartReadData(uint8_t* rdram, zaziridured::PTR mq);
void osContGetReadData(OSContPad* pads);
int32_t osMotorInit(uint8_t* rdram, zaziridured::PTR mq, zaziridured::PTR pfs, int32_t channel);
int32_t osMotorStart(uint8_t* rdram, zaziridured::PTR pfs);
int32_t osMotorStop(uint8_t* rdram, zaziridured::PTR pfs);
int32_t __osMotorAccess(uint8_t* rdram, zaziridured::PTR pfs, int32_t flag);
}
