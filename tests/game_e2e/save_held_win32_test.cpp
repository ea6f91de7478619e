// The save file held open by another program during a run, as antivirus
// scanners, the search indexer and sync tools do: the save lands once the
// holder lets go, and a run whose save never lands says so in its save-status
// line and its exit status. The holder is this test program itself, started
// as a second process.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "program_folder.hpp"

using namespace krvl_game_e2e;

namespace {

constexpr const char* held_file_variable = "KRVL_E2E_HELD_FILE";
constexpr const char* release_mode_variable = "KRVL_E2E_RELEASE_WHEN";

fs::path with_suffix(fs::path path, const char* suffix) {
    path += suffix;
    return path;
}

bool wait_for(const auto& condition, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A second process that opens `file` sharing read and write but not delete,
// writes `file`.held when it holds it, and lets go when `release_when`
// appears (or after a generous limit, so that it never outlives a test).
class HolderProcess {
public:
    HolderProcess(const fs::path& file, const fs::path& release_when) : held_marker_(with_suffix(file, ".held")) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) +
                               L"\" --gtest_also_run_disabled_tests --gtest_filter=SaveHeld.DISABLED_HolderProcess";
        SetEnvironmentVariableW(L"KRVL_E2E_HELD_FILE", file.c_str());
        SetEnvironmentVariableW(L"KRVL_E2E_RELEASE_WHEN", release_when.c_str());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                  &process_) != FALSE;
        SetEnvironmentVariableW(L"KRVL_E2E_HELD_FILE", nullptr);
        SetEnvironmentVariableW(L"KRVL_E2E_RELEASE_WHEN", nullptr);
    }
    ~HolderProcess() {
        if (!started_) return;
        WaitForSingleObject(process_.hProcess, 180000);
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;

    bool holding() const {
        return started_ && wait_for([this] { return fs::exists(held_marker_); });
    }
    // The holder's exit status once it has let go (-1 when it did not end).
    int finish() {
        if (!started_ || WaitForSingleObject(process_.hProcess, 180000) != WAIT_OBJECT_0) return -1;
        DWORD code = 1;
        GetExitCodeProcess(process_.hProcess, &code);
        return static_cast<int>(code);
    }

private:
    fs::path held_marker_;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

const std::string verified_line = "  [Save Status] NVRAM EEPROM save verified at saves/krvl_usa.bin (2048 bytes).\n";
const std::string failed_line =
    "  [Save Status] NVRAM EEPROM save failed: the last changes could not be written to saves/krvl_usa.bin.\n";

} // namespace

// The holder's own body, run only in the process that HolderProcess starts.
TEST(SaveHeld, DISABLED_HolderProcess) {
    const char* file = std::getenv(held_file_variable);
    const char* release = std::getenv(release_mode_variable);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(release, nullptr);
    HANDLE held = CreateFileW(fs::path(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::ofstream(with_suffix(file, ".held")) << "held\n";
    const fs::path release_when = release;
    EXPECT_TRUE(wait_for([&] { return fs::exists(release_when); }));
    CloseHandle(held);
}

TEST(SaveHeld, SaveLandsOnceTheHolderLetsGoAndARunWhoseSaveNeverLandsSaysSo) {
    ProgramFolder folder;
    const fs::path save = folder.path() / "saves" / "krvl_usa.bin";
    const auto first = folder.run({"--headless", "--seconds", "1"});
    ASSERT_EQ(saved_boot_count(save), 1u) << first.out << first.err;

    {
        // The holder lets go as soon as the program has written its new save
        // beside the held one: the replacement is then being retried.
        HolderProcess holder(save, with_suffix(save, ".temp"));
        ASSERT_TRUE(holder.holding());
        const auto r = folder.run({"--headless", "--seconds", "4"});
        EXPECT_EQ(holder.finish(), 0);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(count(r.out, verified_line), 1u) << r.out;
        EXPECT_EQ(r.out.find(failed_line), std::string::npos) << r.out;
        // The refused replacement was retried until it went through: the
        // write never failed as far as the player can tell.
        EXPECT_EQ(r.err.find("Failed to write to the save file."), std::string::npos) << r.err;
        EXPECT_EQ(saved_boot_count(save), 2u);
        EXPECT_FALSE(fs::exists(with_suffix(save, ".temp")));
    }
    {
        // The holder keeps the file until the run has ended.
        const fs::path release = folder.path() / "release";
        HolderProcess holder(save, release);
        ASSERT_TRUE(holder.holding());
        const auto r = folder.run({"--headless", "--seconds", "4"});
        std::ofstream(release) << "done\n";
        EXPECT_EQ(holder.finish(), 0);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.out.find("[Host] Result: 4 / 4 catalogues verified in RDRAM.\n"), std::string::npos) << r.out;
        EXPECT_EQ(count(r.out, failed_line), 1u) << r.out;
        EXPECT_EQ(r.out.find("save verified"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("[Save Status] The save file does not hold the game's last changes.\n"),
                  std::string::npos)
            << r.err;
        // One message for the whole run of failures, not one per retry.
        EXPECT_EQ(count(r.err, "Failed to write to the save file."), 1u) << r.err;
        EXPECT_EQ(saved_boot_count(save), 2u); // the old save, untouched

        // The next run, with nothing in the way, saves again.
        const auto after = folder.run({"--headless", "--seconds", "1"});
        EXPECT_NE(after.out.find(verified_line), std::string::npos) << after.out << after.err;
        EXPECT_EQ(saved_boot_count(save), 3u);
    }
}
