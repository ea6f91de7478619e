// The Direct3D 11 back end's device creation: the adapter line when a device
// and its shaders exist, otherwise a clean software fallback with one line
// naming the failed step.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <graphics/gpu_raster.hpp>

namespace gpu = krvl::gpu;

TEST(GPURasterLines, StepFailuresAndConsoleLines) {
    struct Row {
        const char* step;
        std::uint32_t hresult;
        const char* text;
    };
    const Row rows[] = {
        {"Create hardware D3D11 device", 0x887A0004u, "Create hardware D3D11 device (HRESULT 2289696772)"},
        {"Create compute shader", 0x80004005u, "Create compute shader (HRESULT 2147500037)"},
        {"Get GPU description", 0xFFFFFFFFu, "Get GPU description (HRESULT 4294967295)"},
        {"Query DXGI device", 0u, "Query DXGI device (HRESULT 0)"},
    };
    for (const Row& row : rows) EXPECT_EQ(gpu::failure_text(row.step, row.hresult), row.text);
    EXPECT_EQ(gpu::adapter_line("Example Adapter (TM) 9000"),
              "[HD GPU] Direct3D 11 hardware: Example Adapter (TM) 9000. Native SP/DP path unchanged.\n");
    EXPECT_EQ(gpu::fallback_line("Create compute shader (HRESULT 2147500037)"),
              "[HD GPU] Create compute shader (HRESULT 2147500037); using software HD fallback.\n");
}

TEST(GPURaster, DeviceWithAdapterLineOrCleanFallback) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string adapter;
    bool available = false;
    {
        GPURaster raster;
        available = raster.available();
        adapter = raster.adapter_name();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    RecordProperty("console", out + err);
    // A run that knows which step must fail (wine without a display has no
    // Direct3D 11 device at all) names it here.
    if (const char* expected = std::getenv("KRVL_EXPECTED_GPU_FALLBACK")) {
        EXPECT_FALSE(available);
        EXPECT_EQ(err.rfind(std::string("[HD GPU] ") + expected + " (HRESULT ", 0), 0u) << err;
    }
    if (available) {
        EXPECT_NE(adapter, "unavailable");
        EXPECT_EQ(out, gpu::adapter_line(adapter));
        EXPECT_EQ(err, "");
        return;
    }
    EXPECT_EQ(out, "");
#if defined(_WIN32)
    // The adapter is known once the device exists, even when a shader then
    // fails; without a device it stays unavailable.
    if (err.find("Create hardware D3D11 device") != std::string::npos) EXPECT_EQ(adapter, "unavailable");
    else EXPECT_FALSE(adapter.empty() || adapter == "unavailable") << adapter;
    // No hardware device (wine without a display), or a compute shader the
    // run-time compiler cannot build (wine): one line, then software.
    const std::string prefix = "[HD GPU] ", suffix = "; using software HD fallback.\n";
    ASSERT_GT(err.size(), prefix.size() + suffix.size()) << err;
    EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
    EXPECT_EQ(err.substr(err.size() - suffix.size()), suffix) << err;
    EXPECT_NE(err.find(" (HRESULT "), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
#else
    // No Direct3D 11 here: software replays, silently.
    EXPECT_EQ(adapter, "unavailable");
    EXPECT_EQ(err, "");
#endif
}
