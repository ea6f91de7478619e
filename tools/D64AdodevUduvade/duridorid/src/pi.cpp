// ROM store and PI DMA entry points. Every request is served at once on the
// calling game thread; the completion goes out as a PI event message.
#include "recomp/pi.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "recomp/game.hpp"
#include "recomp/save.hpp"
#include "zaziridured/error_handling.hpp"
#include "zaziridured/rdram.hpp"
#include "zaziridured/ultra.hpp"

namespace {

// File tag that each fatal exit here passes to quick_exit, alongside a function name and exit code
// 1.
constexpr const char* pi_file = "tools/D64AdodevUduvade/duridorid/src/pi";
// Physical addresses at or above this are served from the ROM store, and the byte offset into the
// store is the address minus this base.
constexpr uint32_t rom_base = 0x10000000;
// Physical addresses from here up to rom_base go to the save buffer at offset physical -
// sram_base, so 0x08000200 becomes offset 0x200.
constexpr uint32_t sram_base = 0x08000000;
// Keeps the low 29 bits of a device address, so 0xB0001000 & mask = 0x10001000, which falls in the
// ROM range.
constexpr uint32_t physical_mask = 0x1FFFFFFF;

// Fixed game addresses for the handle records that init_handle builds; they are held as signed
// 32-bit values, the form the rdram helpers take.
constexpr int32_t cart_handle_addr = static_cast<int32_t>(0x80800000u);
constexpr int32_t drive_handle_addr = static_cast<int32_t>(0x8080005Cu);

// All bits set; put in r2 when a request is refused, while success leaves 0 there.
constexpr gpr refused = static_cast<gpr>(-1);

// Cartridge image that every ROM read copies from; it stays empty until set_rom_contents moves one
// in, and then each non-empty read is refused by the bounds check in do_rom_read.
recomp::RomBytes rom;

// Byte k goes to host index (base + k) ^ 3, the same layout the save code uses: with base 0x100, k
// 0 lands at 0x103 and k 5 at 0x106. It has no range check of its own, so callers run rdram_fits
// first.
void copy_to_rdram(uint8_t* rdram, int32_t game_addr, const uint8_t* src, uint64_t count) {
    const uint64_t base = static_cast<uint64_t>(zaziridured::rdram_offset(game_addr));
    for (uint64_t k = 0; k < count; k++) {
        rdram[(base + k) ^ 3] = src[k];
    }
}

// The size bound is tested first, so a count larger than all of RDRAM is refused before
// rdram_range_valid is consulted.
bool rdram_fits(int32_t game_addr, uint64_t count) {
    return count <= zaziridured::rdram_size && zaziridured::rdram_range_valid(game_addr, count);
}

// The guest's record words are read only when the record lies in RDRAM.
bool read_record_word(const uint8_t* rdram, int32_t record, int32_t offset, uint32_t& out, const char* what) {
    // Added as unsigned so that a record near the top of the address space wraps instead of
    // overflowing a signed int.
    int32_t addr = static_cast<int32_t>(static_cast<uint32_t>(record) + static_cast<uint32_t>(offset));
    if (!zaziridured::rdram_range_valid(addr, 4)) {
        // The message reports the record's base, not the address of the word that failed.
        std::fprintf(stderr, "[ERROR] PI request refused: the %s at 0x%08X is outside RDRAM\n", what,
                     static_cast<uint32_t>(record));
        return false;
    }
    out = zaziridured::read_u32(rdram, addr);
    return true;
}

void post_completion(int32_t mq) {
    // Message value 0 goes to guest queue mq, tagged as coming from the PI, through the
    // external-message path rather than a guest-thread send.
    zaziridured::enqueue_external_message_src(mq, 0, false, zaziridured::EventMessageSource::Pi);
}

// Shows a message box and then exits, attributing the exit to do_dma; it never returns to the DMA.
[[noreturn]] void sram_not_allowed(int line) {
    zaziridured::error_handling::message_box("Attempted to use SRAM saving with other save type");
    zaziridured::error_handling::quick_exit(pi_file, line, "do_dma", 1);
}

// Every raw PI DMA entry point ends here; the program always exits after the message box.
[[noreturn]] void raw_dma_stub(const char* name, int line) {
    std::string text = std::string("Stub `") + name +
                       "` function called!\n"
                       "Most games do not call this function directly, which means the libultra function\n"
                       "that uses this function was not properly named.\n\n"
                       "If you triggered this message, please make sure you have properly identified\n"
                       "every libultra function on your recompiled game. If you are sure every libultra\n"
                       "function has been identified and you still get this problem then open an issue on\n"
                       "the D64AdodevUduvade Github repository mentioning the game you are trying to\n"
                       "recompile and steps to reproduce the issue.\n\n"
                       "The application will close now, bye and good luck!";
    zaziridured::error_handling::message_box(text.c_str());
    zaziridured::error_handling::quick_exit(pi_file, line, name, 1);
}

// The handle records of the initialisers live just above the first 8 MiB of
// game memory; with a smaller RDRAM they cannot be written at all.
gpr init_handle(uint8_t* rdram, int32_t handle, uint8_t type, uint32_t base, const char* function, int line) {
    // Sixteen bytes are checked so that the range covers the base word, which ends at +15.
    if (!zaziridured::rdram_range_valid(handle, 16)) {
        char text[200];
        std::snprintf(text, sizeof(text),
                      "%s: the PI handle at game address 0x%08X lies outside the game memory of this program; the "
                      "handle cannot be created.",
                      function, static_cast<uint32_t>(handle));
        zaziridured::error_handling::message_box(text);
        zaziridured::error_handling::quick_exit(pi_file, line, function, 1);
    }
    zaziridured::write_u8(rdram, handle + 4, type);
    zaziridured::write_u8(rdram, handle + 9, 0);
    zaziridured::write_u32(rdram, handle + 12, base);
    return static_cast<gpr>(static_cast<int64_t>(handle));
}

} // namespace

namespace recomp {

void set_rom_contents(RomBytes&& new_rom) {
    // Replaces the whole image; reads that follow use only the new contents.
    rom = std::move(new_rom);
}

// A view of the current store, with no copy of the bytes.
std::span<const uint8_t> get_rom() { return {rom.data(), rom.size()}; }

bool is_rom_loaded() { return !rom.empty(); }

bool do_rom_read(uint8_t* rdram, gpr ram_address, uint32_t physical_addr, uint64_t num_bytes) {
    const int32_t game_addr = static_cast<int32_t>(ram_address);
    // The offset check comes before rom.size() - offset, so that subtraction cannot wrap. With a
    // 0x1000-byte ROM, 4 bytes at 0x10000FFC pass (0xFFC <= 0x1000 and 4 <= 4), while 8 bytes at
    // the same address are refused.
    if (physical_addr < rom_base || physical_addr - rom_base > rom.size() ||
        num_bytes > rom.size() - (physical_addr - rom_base)) {
        std::fprintf(stderr,
                     "[ERROR] ROM read refused: 0x%llX bytes at cartridge address 0x%08X are outside the 0x%llX-byte "
                     "ROM\n",
                     static_cast<unsigned long long>(num_bytes), physical_addr,
                     static_cast<unsigned long long>(rom.size()));
        return false;
    }
    // A zero-byte read skips the RDRAM check, so any game address succeeds and nothing is copied.
    if (num_bytes != 0 && !rdram_fits(game_addr, num_bytes)) {
        std::fprintf(stderr, "[ERROR] ROM read refused: game memory 0x%08X + 0x%llX bytes is outside RDRAM\n",
                     static_cast<uint32_t>(game_addr), static_cast<unsigned long long>(num_bytes));
        return false;
    }
    copy_to_rdram(rdram, game_addr, rom.data() + (physical_addr - rom_base), num_bytes);
    return true;
}

bool do_rom_pio(uint8_t* rdram, gpr ram_address, uint32_t physical_addr) {
    // A single 4-byte word, under the same bounds checks as a DMA read.
    return do_rom_read(rdram, ram_address, physical_addr, 4);
}

void do_dma(uint8_t* rdram, int32_t mq, gpr ram_address, uint32_t physical_addr, uint32_t size,
            uint32_t direction) {
    const int32_t game_addr = static_cast<int32_t>(ram_address);
    // Direction 0 moves data from the device into RDRAM; any other value moves it from RDRAM to
    // the device.
    if (direction == 0) {
        if (physical_addr >= rom_base) {
            do_rom_read(rdram, ram_address, physical_addr, size);
        } else if (physical_addr >= sram_base) {
            if (!recomp::sram_allowed()) {
                sram_not_allowed(282);
            }
            // The bool that save_read returns is not checked, so a refused save read still posts
            // the completion below.
            save_read(rdram, game_addr, physical_addr - sram_base, size);
        } else {
            std::fprintf(stderr, "[WARN] PI DMA read from unknown region, phys address 0x%08X\n", physical_addr);
            return;
        }
    } else {
        if (physical_addr >= rom_base) {
            // Device writes into the ROM range throw instead of completing.
            throw std::runtime_error("ROM DMA write unimplemented");
        } else if (physical_addr >= sram_base) {
            if (!recomp::sram_allowed()) {
                sram_not_allowed(299);
            }
            save_write(rdram, game_addr, physical_addr - sram_base, size);
        } else {
            std::fprintf(stderr, "[WARN] PI DMA write to unknown region, phys address 0x%08X\n", physical_addr);
            return;
        }
    }
    // A refused transfer still completes, so the game never waits for ever.
    post_completion(mq);
}

} // namespace recomp

extern "C" {

void osPiStartDma_recomp(uint8_t* rdram, recomp_context* ctx) {
    // Arguments follow the call layout the entry reads: r6 holds the direction, r7 the device
    // address, and the stack words at sp+0x10, 0x14 and 0x18 hold the RAM address, size and queue.
    const uint32_t direction = static_cast<uint32_t>(ctx->r6);
    const uint32_t device_addr = static_cast<uint32_t>(ctx->r7);
    if (direction != 0) {
        throw std::runtime_error("ROM DMA write unimplemented");
    }
    const int32_t sp = static_cast<int32_t>(ctx->r29);
    uint32_t ram = 0;
    uint32_t size = 0;
    uint32_t mq = 0;
    // Size and queue are read first, and the RAM address only when size is non-zero, so a
    // zero-length request needs no valid destination word.
    if (!read_record_word(rdram, sp, 0x14, size, "stack argument") ||
        !read_record_word(rdram, sp, 0x18, mq, "stack argument") ||
        (size != 0 && !read_record_word(rdram, sp, 0x10, ram, "stack argument"))) {
        // No completion is posted when the stack arguments can't be read, so only r2 reports the
        // refusal.
        ctx->r2 = refused;
        return;
    }
    // Every device address is forced into ROM, so 0x00001000 becomes 0x10001000.
    const uint32_t physical = ((device_addr & physical_mask) | rom_base);
    // The 32-bit RAM word is sign-extended through int32_t to fill the 64-bit gpr.
    bool done = recomp::do_rom_read(rdram, static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(ram))),
                                    physical, size);
    // A refused transfer still completes, so the game never waits for ever.
    post_completion(static_cast<int32_t>(mq));
    ctx->r2 = done ? 0 : refused;
}

void osEPiStartDma_recomp(uint8_t* rdram, recomp_context* ctx) {
    const int32_t handle = static_cast<int32_t>(ctx->r4);
    const int32_t io_message = static_cast<int32_t>(ctx->r5);
    const uint32_t direction = static_cast<uint32_t>(ctx->r6);
    uint32_t mq = 0;
    uint32_t ram = 0;
    uint32_t device_addr = 0;
    uint32_t size = 0;
    uint32_t base = 0;
    // The I/O message holds the queue at +4, the RAM address at +8, the device address at +12 and
    // the size at +16; the handle's base word sits at +12.
    if (!read_record_word(rdram, io_message, 4, mq, "I/O message") ||
        !read_record_word(rdram, io_message, 8, ram, "I/O message") ||
        !read_record_word(rdram, io_message, 12, device_addr, "I/O message") ||
        !read_record_word(rdram, io_message, 16, size, "I/O message") ||
        !read_record_word(rdram, handle, 12, base, "PI handle")) {
        ctx->r2 = refused;
        return;
    }
    // With the cartridge base 0xB0000000 and device 0x1000, (base | device) & mask gives
    // 0x10001000, a ROM read.
    const uint32_t physical = (base | device_addr) & physical_mask;
    recomp::do_dma(rdram, static_cast<int32_t>(mq), static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(ram))),
                   physical, size, direction);
    // Once both records are readable, r2 is 0 even when do_dma refused the transfer or found no
    // region.
    ctx->r2 = 0;
}

void osEPiReadIo_recomp(uint8_t* rdram, recomp_context* ctx) {
    const int32_t handle = static_cast<int32_t>(ctx->r4);
    // r5 holds the device address and r6 the game address that receives the word.
    const uint32_t device_addr = static_cast<uint32_t>(ctx->r5);
    uint32_t base = 0;
    if (!read_record_word(rdram, handle, 12, base, "PI handle")) {
        ctx->r2 = refused;
        return;
    }
    const uint32_t physical = (device_addr | base) & physical_mask;
    // A physical address below rom_base writes nothing and still reports success.
    bool done = true;
    // The first ROM word (0x10000000) is readable too.
    if (physical >= rom_base) {
        done = recomp::do_rom_pio(rdram, static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(ctx->r6))),
                                  physical);
    }
    ctx->r2 = done ? 0 : refused;
}

void osPiGetStatus_recomp(uint8_t* rdram, recomp_context* ctx) {
    (void)rdram;
    // Always reports status 0.
    ctx->r2 = 0;
}

// No PI manager state exists here, so creating one does nothing.
void osCreatePiManager_recomp(uint8_t* rdram, recomp_context* ctx) {
    (void)rdram;
    (void)ctx;
}

// Getting and releasing access do nothing, because no PI lock or queue is kept here.
void __osPiGetAccess_recomp(uint8_t* rdram, recomp_context* ctx) {
    (void)rdram;
    (void)ctx;
}

void __osPiRelAccess_recomp(uint8_t* rdram, recomp_context* ctx) {
    (void)rdram;
    (void)ctx;
}

void osCartRomInit_recomp(uint8_t* rdram, recomp_context* ctx) {
    // Cartridge handle of type 0; its base masks to 0x10000000, so osEPi requests through it reach
    // the ROM.
    ctx->r2 = init_handle(rdram, cart_handle_addr, 0, 0xB0000000u, "osCartRomInit_recomp", __LINE__);
}

void osDriveRomInit_recomp(uint8_t* rdram, recomp_context* ctx) {
    // Drive handle of type 1; its base masks to 0x06000000, below sram_base, so a small device
    // address reaches neither ROM nor save.
    ctx->r2 = init_handle(rdram, drive_handle_addr, 1, 0xA6000000u, "osDriveRomInit_recomp", __LINE__);
}

void osPiRawStartDma_recomp(uint8_t* rdram, recomp_context* ctx) {
    (void)rdram;
    (void)ctx;
    // Always ends the program.
    raw_dma_stub("osPiRawStartDma_recomp", 381);
}

void osEPiRawStartDma_recomp(uint8_t* rdram, recomp_context* ctx) {
    (void)rdram;
    (void)ctx;
    // Always ends the program.
    raw_dma_stub("osEPiRawStartDma_recomp", 398);
}

} // extern "C"
