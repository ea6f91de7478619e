#pragma once
// Shared set-up of the save and cartridge tests: one saving thread per
// process, save files under a fresh temporary folder, a host RDRAM for calls
// that need no game thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "guest_harness.hpp"
#include "temp_folder.hpp"
#include "recomp.h"
#include "recomp/entry_points.hpp"
#include "recomp/game.hpp"
#include "recomp/save.hpp"
#include "zaziridured/error_handling.hpp"
#include "zaziridured/rdram.hpp"

namespace krvl_io_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using krvl_test::read_bytes;
using krvl_test::write_bytes;

inline fs::path& root() {
    static fs::path path;
    return path;
}

inline uint8_t* host_rdram() {
    static auto* buffer = new uint8_t[zaziridured::rdram_size]();
    return buffer;
}

// Error texts shown through the host callback since the last clear().
struct ShownErrors {
    static std::vector<std::string>& list() {
        static auto* texts = new std::vector<std::string>;
        return *texts;
    }
    static std::mutex& mutex() {
        static auto* m = new std::mutex;
        return *m;
    }
    static void record(const char* text) {
        std::lock_guard lock{mutex()};
        list().emplace_back(text);
    }
    static std::vector<std::string> take() {
        std::lock_guard lock{mutex()};
        std::vector<std::string> out;
        out.swap(list());
        return out;
    }
};

class SaveEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        { krvl_test::GuestHarness registers_the_game; }
        folder_ = std::make_unique<krvl_test::TempFolder>("krvl_io");
        root() = folder_->path();
        recomp::register_config_path(root());
        recomp::set_save_type(recomp::SaveType::Eeprom16k);
        zaziridured::error_handling::set_callbacks({&ShownErrors::record});
        zaziridured::init_saving(host_rdram());
    }
    void TearDown() override { folder_.reset(); }

private:
    std::unique_ptr<krvl_test::TempFolder> folder_;
};

// Registered once per test binary, whichever files include this header.
[[maybe_unused]] inline auto* const save_environment = ::testing::AddGlobalTestEnvironment(new SaveEnvironment);

inline fs::path with_suffix(fs::path path, const char* suffix) {
    path += suffix;
    return path;
}

// Waits until the saving thread has committed `target` files in all.
inline bool wait_for_commits(uint64_t target) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (zaziridured::get_save_file_write_count() < target) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until `condition` holds; false when it still does not after a
// generous deadline.
template <typename Condition>
bool wait_until(Condition condition) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until the file at `path` holds `expected`.
inline bool wait_for_file(const fs::path& path, const Bytes& expected) {
    return wait_until([&] { return read_bytes(path) == expected; });
}

// Guest bytes at game address `addr`, in game order.
inline void put_guest(uint8_t* rdram, int32_t addr, const Bytes& bytes) {
    for (size_t k = 0; k < bytes.size(); k++) {
        zaziridured::write_u8(rdram, addr + static_cast<int32_t>(k), bytes[k]);
    }
}
inline Bytes get_guest(const uint8_t* rdram, int32_t addr, size_t count) {
    Bytes out(count);
    for (size_t k = 0; k < count; k++) {
        out[k] = zaziridured::read_u8(rdram, addr + static_cast<int32_t>(k));
    }
    return out;
}

inline Bytes pattern(size_t count, uint32_t seed) {
    Bytes out(count);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

// Calls an entry point with a1..a3 (a2 a game address) from the test thread.
inline recomp_context call(recomp_func_t* entry, uint32_t a1, uint32_t a2, uint32_t a3, uint8_t* rdram = host_rdram()) {
    recomp_context ctx{};
    ctx.r5 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(a1)));
    ctx.r6 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(a2)));
    ctx.r7 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(a3)));
    ctx.r2 = 0x5555;
    entry(rdram, &ctx);
    return ctx;
}

// A fresh, empty save file per test, 16-kbit EEPROM, default quiet period.
class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        recomp::set_save_type(recomp::SaveType::Eeprom16k);
        zaziridured::set_save_quiet_period(std::chrono::milliseconds(10));
        static int counter = 0;
        name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
               std::to_string(counter++);
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        zaziridured::change_save_file("", name);
        path = zaziridured::get_save_file_path();
        ShownErrors::take();
    }

    // Reads the whole buffer into game memory and returns it.
    Bytes buffer_contents(uint32_t size = 2048) {
        const int32_t at = static_cast<int32_t>(0x80200000u);
        EXPECT_TRUE(save_read(host_rdram(), at, 0, size));
        return get_guest(host_rdram(), at, size);
    }

    std::string name;
    fs::path path;
};

} // namespace krvl_io_test
