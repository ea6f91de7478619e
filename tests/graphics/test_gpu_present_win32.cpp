// DXGI presentation on a real Direct3D 11 device into real windows (wine
// with Xvfb, or Windows). The presentation objects are built directly on the
// device, without the raster shader: wine's run-time HLSL compiler builds no
// compute shader (neither the raster nor the present shader), so there the
// present dispatch has no shader and the frame stays black. What this shows is
// the swap chain's life: created for a window, resized with its client area,
// presenting without waiting, identical presents skipped, hidden presents not
// counted as shown, the output captured at the window's size, and everything
// rebuilt for another window.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <d3d11.h>

#include "gpu/gpu_raster_impl.hpp"

namespace {

const char* const window_class = "KRVL_PRESENT_TEST";

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    return DefWindowProcA(window, message, w, l);
}

HWND create_window(int client_width, int client_height) {
    static const bool registered = [] {
        WNDCLASSA description = {};
        description.lpfnWndProc = window_procedure;
        description.hInstance = GetModuleHandleA(nullptr);
        description.lpszClassName = window_class;
        return RegisterClassA(&description) != 0;
    }();
    if (!registered) return nullptr;
    RECT frame = {0, 0, client_width, client_height};
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    return CreateWindowA(window_class, "present test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                         frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                         GetModuleHandleA(nullptr), nullptr);
}

void pump_messages() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
}

struct ClientSize {
    std::uint32_t width = 0, height = 0;
};
ClientSize client_size(HWND window) {
    RECT client = {};
    GetClientRect(window, &client);
    return {std::uint32_t(client.right), std::uint32_t(client.bottom)};
}

// A Direct3D 11 device with the presentation's constants and a small
// structured buffer as the picture.
struct Presentation {
    GPURaster::Impl impl;
    ID3D11Buffer* picture = nullptr;
    ID3D11ShaderResourceView* picture_view = nullptr;
    std::string failure;

    Presentation() {
        const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
        if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1, D3D11_SDK_VERSION,
                                     &impl.device, nullptr, &impl.context))) {
            failure = "no hardware Direct3D 11 device (no display?)";
            return;
        }
        D3D11_BUFFER_DESC constants = {};
        constants.ByteWidth = 64;
        constants.Usage = D3D11_USAGE_DEFAULT;
        constants.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
        D3D11_BUFFER_DESC words = {};
        words.ByteWidth = 4 * 3 * 4;
        words.Usage = D3D11_USAGE_DEFAULT;
        words.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        words.MiscFlags = D3D11_RESOURCE_MISC_BUFFER_STRUCTURED;
        words.StructureByteStride = 4;
        D3D11_SHADER_RESOURCE_VIEW_DESC view = {};
        view.Format = DXGI_FORMAT_UNKNOWN;
        view.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
        view.Buffer.NumElements = 12;
        if (FAILED(impl.device->CreateBuffer(&constants, nullptr, &impl.present_constants)) ||
            FAILED(impl.device->CreateBuffer(&words, nullptr, &picture)) ||
            FAILED(impl.device->CreateShaderResourceView(picture, &view, &picture_view)))
            failure = "cannot create the presentation's buffers";
        impl.raster_device = krvl::gpu::make_platform_raster_device(impl);
    }
    ~Presentation() {
        impl.release_presentation();
        if (picture_view) picture_view->Release();
        if (picture) picture->Release();
    }

    // Presents the 4 x 3 picture with this content sequence.
    bool present(HWND window, std::uint64_t sequence) {
        return impl.present(window, krvl::gpu::PresentInput{picture_view}, 4, 3, 0, 0, 4, 3, false, sequence,
                            krvl::gpu::standard_aspect);
    }
    bool capture_output(std::vector<std::uint32_t>& out, std::uint32_t& width, std::uint32_t& height) {
        return impl.raster_device->capture_output(out, width, height);
    }
    const GPURaster::Statistics& counters() const { return impl.counters; }
};

} // namespace

TEST(DxgiPresentation, SwapChainCreatedResizedPresentingAndRebuiltForAnotherWindow) {
    Presentation p;
    if (!p.failure.empty()) GTEST_SKIP() << p.failure;
    HWND first = create_window(640, 480);
    if (first == nullptr) GTEST_SKIP() << "no window (no display?)";
    pump_messages();
    const ClientSize first_size = client_size(first);
    ASSERT_GT(first_size.width, 0u);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(p.present(first, 1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[DXGI] Flip presentation active; GPU output stays on device.\n");
    EXPECT_EQ(p.impl.presentation_window, first);
    EXPECT_EQ(p.counters().presents, 1u);
    EXPECT_EQ(p.counters().shown, 1u);
    std::vector<std::uint32_t> output;
    std::uint32_t width = 0, height = 0;
    ASSERT_TRUE(p.capture_output(output, width, height));
    EXPECT_EQ(width, first_size.width);
    EXPECT_EQ(height, first_size.height);
    EXPECT_EQ(output.size(), std::size_t(width) * height);

    struct Step {
        const char* what;
        int client_width, client_height;  // 0: unchanged
        int show;                         // ShowWindow command, or -1 for none
        std::uint64_t sequence;
        bool returned;
        std::uint64_t presents, shown, resizes;  // totals after the step
    };
    // Wine's presents are never busy or occluded.
    const std::uint64_t shown_first = 1;
    const Step steps[] = {
        {"the same picture again is skipped", 0, 0, -1, 1, true, 1, shown_first, 0},
        {"new content is presented", 0, 0, -1, 2, true, 2, shown_first + 1, 0},
        {"a larger client area resizes the buffers", 800, 600, -1, 2, true, 3, shown_first + 2, 1},
        {"the same size again does not", 0, 0, -1, 3, true, 4, shown_first + 3, 1},
        {"a hidden window: presented, not shown", 0, 0, SW_HIDE, 3, true, 5, shown_first + 3, 1},
        {"so the same picture is presented again", 0, 0, -1, 3, true, 6, shown_first + 3, 1},
        {"shown again", 0, 0, SW_SHOWNORMAL, 3, true, 7, shown_first + 4, 1},
        {"minimised: refused", 0, 0, SW_MINIMIZE, 4, false, 7, shown_first + 4, 1},
    };
    for (const Step& step : steps) {
        if (step.client_width != 0) {
            RECT frame = {0, 0, step.client_width, step.client_height};
            AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
            SetWindowPos(first, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                         SWP_NOMOVE | SWP_NOZORDER);
        }
        if (step.show >= 0) ShowWindow(first, step.show);
        pump_messages();
        EXPECT_EQ(p.present(first, step.sequence), step.returned) << step.what;
        EXPECT_EQ(p.counters().presents, step.presents) << step.what;
        EXPECT_EQ(p.counters().shown, step.shown) << step.what;
        EXPECT_EQ(p.counters().resizes, step.resizes) << step.what;
        EXPECT_EQ(p.counters().busy_skipped, 0u) << step.what;
    }
    ASSERT_TRUE(p.capture_output(output, width, height));
    EXPECT_EQ(width, 800u);
    EXPECT_EQ(height, 600u);

    // Another window: a new swap chain at its size, not a resize.
    HWND second = create_window(320, 240);
    ASSERT_NE(second, nullptr);
    pump_messages();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(p.present(second, 4));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[DXGI] Flip presentation active; GPU output stays on device.\n");
    EXPECT_EQ(p.impl.presentation_window, second);
    EXPECT_EQ(p.counters().resizes, 1u);
    ASSERT_TRUE(p.capture_output(output, width, height));
    EXPECT_EQ(width, client_size(second).width);
    EXPECT_EQ(height, client_size(second).height);

    // A destroyed window is refused; after the release nothing is captured.
    DestroyWindow(second);
    EXPECT_FALSE(p.present(second, 5));
    EXPECT_FALSE(p.impl.presented.last_present_ok);
    p.impl.release_presentation();
    EXPECT_EQ(p.impl.presentation_window, nullptr);
    EXPECT_FALSE(p.capture_output(output, width, height));
    DestroyWindow(first);
}
