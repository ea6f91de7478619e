/*
 * Serves the libultra controller, rumble pak and audio calls from the host input and audio
 * callbacks. osContInit and osContSetCh set how many channels fill_status and osContGetReadData
 * visit; a channel without a device, or every remaining channel once the needed callback is
 * missing, is reported as not responding. The motor calls share motor_set, which acts only on a
 * pak record that osMotorInit marked initialized. Audio byte counts come from host frame counts at
 * four bytes per frame.
 */
#include "zaziridured/controller_audio.hpp"

#include <algorithm>
#include <cmath>

#include "callbacks_internal.hpp"
#include "threads_internal.hpp"
#include "zaziridured/events.hpp"

namespace zaziridured {

namespace {

// Used by game threads only, which run one at a time.
int32_t max_controllers = 0;
uint32_t sample_rate = 48000;
constexpr float buffer_offset_frames = 0.5f;

// `function` names the caller in the report of a bad address.
void fill_status(uint8_t* rdram, PTR status, uint8_t* bitpattern, const char* function) {
    // The span checked covers max_controllers records but never fewer than one, so a zero count
    // still checks one record.
    check_record_address(status, contstatus_field::record_size * static_cast<std::size_t>(max_controllers > 0 ? max_controllers : 1),
                         "controller status", function);
    for (int i = 0; i < max_controllers; i++) {
        PTR rec = status + i * contstatus_field::record_size;
        // Missing hook: this and every later channel get the no-response error, and the bit
        // pattern is left as it stands.
        if (input_callbacks.get_connected_device_info == nullptr) {
            for (int j = i; j < max_controllers; j++) {
                write_u8(rdram, status + j * contstatus_field::record_size + contstatus_field::err_no,
                         CONT_NO_RESPONSE_ERROR);
            }
            return;
        }
        input::connected_device_info_t info = input_callbacks.get_connected_device_info(i);
        if (info.device == 0) {
            write_u8(rdram, rec + contstatus_field::err_no, CONT_NO_RESPONSE_ERROR);
            continue;
        }
        write_u8(rdram, rec + contstatus_field::err_no, 0);
        write_u8(rdram, rec + contstatus_field::status, info.pak != 0 ? 1 : 0);
        // Only device kind 1 reports the standard controller type; other nonzero kinds count as
        // present with type 0. Any nonzero pak kind sets status 1.
        write_u16(rdram, rec + contstatus_field::type, info.device == 1 ? CONT_TYPE_NORMAL : 0);
        if (bitpattern != nullptr) {
            *bitpattern |= static_cast<uint8_t>(1u << i);
        }
    }
}

int32_t motor_set(uint8_t* rdram, PTR pfs, bool on, const char* function) {
    check_record_address(pfs, pfs_field::record_size, "pak", function);
    // A record that osMotorInit did not finish with the initialized flag is refused, whatever its
    // channel.
    if ((read_s32(rdram, pfs + pfs_field::status) & PFS_MOTOR_INITIALIZED) == 0) {
        return PFS_ERR_INVALID;
    }
    if (input_callbacks.set_rumble != nullptr) {
        input_callbacks.set_rumble(read_s32(rdram, pfs + pfs_field::channel), on);
    }
    // Success does not depend on the host: with no rumble hook the call still returns 0.
    return 0;
}

uint32_t frames_remaining_bytes() {
    if (audio_callbacks.get_frames_remaining != nullptr) {
        return static_cast<uint32_t>(audio_callbacks.get_frames_remaining()) * 4u;
    }
    return 100;
}

} // namespace

void convert_to_n64_range(float x, float y, int8_t& out_x, int8_t& out_y) {
    // The stick vector is clamped to unit length, then its angle is folded into 0 to π/4 by taking
    // it modulo π/2 and mirroring the upper half, so r repeats in every octant. r scales the
    // clamped magnitude, and cos and sin of the true angle place it back; each coordinate is
    // truncated toward zero before narrowing to int8.
    float m = std::min(std::sqrt(x * x + y * y), 1.0f);
    float angle = std::atan2(y, x);
    float a = std::fmod(angle + 6.2831855f, 1.5707964f);
    if (a > 0.7853982f) {
        a = 1.5707964f - a;
    }
    float sine_arg = 3.1415927f - a - 1.3941457f;
    float r = static_cast<float>(80.72390081142709 / std::sin(static_cast<double>(sine_arg))) * m;
    out_x = static_cast<int8_t>(static_cast<int>(std::cos(angle) * r));
    out_y = static_cast<int8_t>(static_cast<int>(std::sin(angle) * r));
}

void init_audio() {
    sample_rate = 48000;
    if (audio_callbacks.set_frequency != nullptr) {
        audio_callbacks.set_frequency(48000);
    }
}

void set_audio_frequency(uint32_t hz) {
    if (audio_callbacks.set_frequency != nullptr) {
        audio_callbacks.set_frequency(hz);
    }
    sample_rate = hz;
}

void queue_audio_buffer(uint8_t* rdram, PTR buffer, uint32_t byte_count) {
    // Samples are 16-bit, so an odd byte count drops its last byte; zero samples return before the
    // address check.
    uint32_t samples = byte_count / 2;
    if (samples == 0 || audio_callbacks.queue_samples == nullptr) {
        return;
    }
    check_record_address(buffer, static_cast<std::size_t>(samples) * 2, "audio buffer", "queue_audio_buffer");
    audio_callbacks.queue_samples(reinterpret_cast<int16_t*>(host_ptr(rdram, buffer)), samples);
}

uint32_t get_ai_buffered_bytes() {
    if (audio_callbacks.get_ai_buffered_frames != nullptr) {
        return static_cast<uint32_t>(audio_callbacks.get_ai_buffered_frames()) * 4u;
    }
    return frames_remaining_bytes();
}

uint32_t get_remaining_audio_bytes() {
    uint32_t b = frames_remaining_bytes();
    // The margin is one video frame of samples, (sample_rate / 60 with integer division) times 0.5
    // + 0.5. At 48000 Hz that is 800; with 1000 frames remaining (4000 bytes) the result is 3200,
    // and it floors at 0.
    uint32_t c = static_cast<uint32_t>(static_cast<float>(sample_rate / 60) *
                                       (buffer_offset_frames + buffer_offset_frames));
    return c < b ? b - c : 0;
}

uint32_t get_audio_buffered_bytes() { return frames_remaining_bytes(); }

void measure_input_latency() {}

} // namespace zaziridured

using namespace zaziridured;

extern "C" int32_t osContInit(uint8_t* rdram, PTR /*mq*/, uint8_t* bitpattern, PTR status) {
    // Always starts at four channels; osContSetCh can lower it later. Bit i of the pattern is set
    // for each channel that has a device.
    max_controllers = 4;
    *bitpattern = 0;
    fill_status(rdram, status, bitpattern, "osContInit");
    return 0;
}

extern "C" int32_t osContReset(uint8_t*, PTR, PTR) { return 0; }

extern "C" int32_t osContStartQuery(uint8_t*, PTR) {
    send_si_message();
    return 0;
}

extern "C" void osContGetQuery(uint8_t* rdram, PTR status) { fill_status(rdram, status, nullptr, "osContGetQuery"); }

extern "C" int32_t osContSetCh(uint8_t*, uint8_t channels) {
    max_controllers = std::min<int32_t>(channels, 4);
    return 0;
}

extern "C" int32_t osContStartReadData(uint8_t*, PTR) {
    if (input_callbacks.poll_input != nullptr) {
        input_callbacks.poll_input();
    }
    send_si_message();
    return 0;
}

extern "C" void osContGetReadData(OSContPad* pads) {
    // Before osContInit or osContSetCh the count is 0 and no pad is written; osContSetCh caps it
    // at four.
    for (int i = 0; i < max_controllers; i++) {
        if (input_callbacks.get_input == nullptr) {
            for (int j = i; j < max_controllers; j++) {
                pads[j].err_no = CONT_NO_RESPONSE_ERROR;
            }
            return;
        }
        uint16_t buttons = 0;
        float x = 0.0f;
        float y = 0.0f;
        // A false return marks only this pad; its buttons and stick keep their earlier values.
        if (!input_callbacks.get_input(i, &buttons, &x, &y)) {
            pads[i].err_no = CONT_NO_RESPONSE_ERROR;
            continue;
        }
        convert_to_n64_range(x, y, pads[i].stick_x, pads[i].stick_y);
        pads[i].err_no = 0;
        pads[i].button = buttons;
    }
}

extern "C" int32_t osMotorInit(uint8_t* rdram, PTR mq, PTR pfs, int32_t channel) {
    check_record_address(pfs, pfs_field::record_size, "pak", "osMotorInit");
    // The record is reset before the device checks, so every failure leaves it without the
    // initialized flag and later motor calls get PFS_ERR_INVALID.
    write_u32(rdram, pfs + pfs_field::status, 0);
    write_u32(rdram, pfs + pfs_field::queue, static_cast<uint32_t>(mq));
    write_u32(rdram, pfs + pfs_field::channel, static_cast<uint32_t>(channel));
    write_u8(rdram, pfs + pfs_field::activebank, 0xFF);
    if (input_callbacks.get_connected_device_info == nullptr) {
        return PFS_ERR_CONTRFAIL;
    }
    input::connected_device_info_t info = input_callbacks.get_connected_device_info(channel);
    // Only device kind 1 with pak kind 1 passes: no device or another kind fails the controller,
    // no pak gives the no-pak error, any other pak gives the device error.
    if (info.device != 1) {
        return PFS_ERR_CONTRFAIL;
    }
    if (info.pak == 0) {
        return PFS_ERR_NOPACK;
    }
    if (info.pak != 1) {
        return PFS_ERR_DEVICE;
    }
    write_u32(rdram, pfs + pfs_field::status, PFS_MOTOR_INITIALIZED);
    return 0;
}

extern "C" int32_t osMotorStart(uint8_t* rdram, PTR pfs) { return motor_set(rdram, pfs, true, "osMotorStart"); }
extern "C" int32_t osMotorStop(uint8_t* rdram, PTR pfs) { return motor_set(rdram, pfs, false, "osMotorStop"); }
extern "C" int32_t __osMotorAccess(uint8_t* rdram, PTR pfs, int32_t flag) {
    return motor_set(rdram, pfs, flag != 0, "__osMotorAccess");
}
