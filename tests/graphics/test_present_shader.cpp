// The HLSL present shader, compiled to SPIR-V and run through Vulkan, against
// a reference of its scaling written from what it must produce: the box with
// black bars around it, nearest and bilinear sampling, source offsets and
// clamping to the visible region. Skipped where no Vulkan device exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <graphics/gpu_raster.hpp>

#include "vulkan_compute.hpp"

namespace {

using u32 = std::uint32_t;

// Shader bindings: t registers from 0, u registers from 4, b registers from 6.
constexpr u32 binding_source = 0, binding_output = 4, binding_view = 6;

constexpr float aspect_4_3 = 1.3333334f, aspect_8_3 = 2.6666667f;

// The constant buffer View: four uint4.
struct View {
    u32 source_width, source_height, source_x, source_y;
    u32 visible_width, visible_height, client_width, client_height;
    u32 box_x, box_y, box_width, box_height;
    u32 smooth, unused[3];
};
static_assert(sizeof(View) == 64);

struct Box {
    u32 x, y, width, height;
};

// The box a picture of the given aspect gets in a client area: as wide as
// fits a 4:3 shape, centred, half as high for 8:3 pictures.
Box box_in_client(int client_width, int client_height, float aspect) {
    const int fit = std::max(3 * client_width / 4, 1);
    int x = 0, width = client_width, height = fit;
    if (client_height < fit) {
        height = client_height;
        width = 4 * client_height > 5 ? 4 * client_height / 3 : 1;
        x = (client_width - width) / 2;
    }
    if (aspect > 2.0f) height = std::max(height / 2, 1);
    return {u32(x), u32((client_height - height) / 2), u32(width), u32(height)};
}

struct Rgb {
    float r, g, b;
};

Rgb source_colour(const std::vector<u32>& source, const View& view, int x, int y) {
    const u32 word = source[std::size_t(y) * view.source_width + x];
    return {float((word >> 11) & 31) / 31.0f, float((word >> 6) & 31) / 31.0f, float((word >> 1) & 31) / 31.0f};
}

Rgb mix(Rgb from, Rgb to, float amount) {
    return {from.r + (to.r - from.r) * amount, from.g + (to.g - from.g) * amount, from.b + (to.b - from.b) * amount};
}

// The output texels (RGBA floats) the present shader must produce.
std::vector<float> reference_output(const std::vector<u32>& source, const View& view) {
    std::vector<float> out;
    out.reserve(std::size_t(view.client_width) * view.client_height * 4);
    const int first_x = int(view.source_x), first_y = int(view.source_y);
    const int last_x = int(std::min(view.source_x + view.visible_width, view.source_width)) - 1;
    const int last_y = int(std::min(view.source_y + view.visible_height, view.source_height)) - 1;
    auto at = [&](int x, int y) {
        return source_colour(source, view, std::clamp(x, first_x, last_x), std::clamp(y, first_y, last_y));
    };
    for (u32 y = 0; y < view.client_height; ++y) {
        for (u32 x = 0; x < view.client_width; ++x) {
            Rgb colour{0, 0, 0};
            if (x >= view.box_x && x - view.box_x < view.box_width && y >= view.box_y &&
                y - view.box_y < view.box_height) {
                const float source_x = (float(x - view.box_x) + 0.5f) * float(view.visible_width) /
                                           float(view.box_width) + float(view.source_x);
                const float source_y = (float(y - view.box_y) + 0.5f) * float(view.visible_height) /
                                           float(view.box_height) + float(view.source_y);
                if (view.smooth == 0) {
                    colour = at(int(std::floor(source_x)), int(std::floor(source_y)));
                } else {
                    const float corner_x = source_x - 0.5f, corner_y = source_y - 0.5f;
                    const float below_x = std::floor(corner_x), below_y = std::floor(corner_y);
                    const int px = int(below_x), py = int(below_y);
                    const float fx = corner_x - below_x, fy = corner_y - below_y;
                    colour = mix(mix(at(px, py), at(px + 1, py), fx), mix(at(px, py + 1), at(px + 1, py + 1), fx), fy);
                }
            }
            out.insert(out.end(), {colour.r, colour.g, colour.b, 1.0f});
        }
    }
    return out;
}

// Varied RGBA5551 words with junk in the high half, which must be ignored.
std::vector<u32> picture(u32 width, u32 height) {
    std::vector<u32> words(std::size_t(width) * height);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = u32(i * 2654435761u) ^ u32(i / width * 0x9E37u);
    return words;
}

struct Case {
    const char* name;
    u32 source_width, source_height, source_x, source_y, visible_width, visible_height;
    int client_width, client_height;
    float aspect;
};

// The present shader's output where it differs from the reference, with the
// first few texels.
std::string differences(const std::vector<float>& expected, const std::vector<float>& actual, u32 width,
                        float tolerance) {
    if (expected.size() != actual.size()) return "sizes differ";
    std::string text;
    std::size_t count = 0;
    for (std::size_t i = 0; i < expected.size(); i += 4) {
        bool same = true;
        for (std::size_t c = 0; c < 4; ++c) same = same && std::fabs(expected[i + c] - actual[i + c]) <= tolerance;
        if (same) continue;
        if (++count <= 4) {
            char line[160];
            std::snprintf(line, sizeof line, " (%zu, %zu): expected %.6f %.6f %.6f %.6f, shader %.6f %.6f %.6f %.6f;",
                          i / 4 % width, i / 4 / width, expected[i], expected[i + 1], expected[i + 2],
                          expected[i + 3], actual[i], actual[i + 1], actual[i + 2], actual[i + 3]);
            text += line;
        }
    }
    return count == 0 ? std::string() : std::to_string(count) + " texels differ:" + text;
}

class PresentShader : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        vulkan_ = gputest::shared_device(reason);
        if (!vulkan_) GTEST_SKIP() << "no Vulkan: " << reason;
        spirv_ = gputest::read_spirv(KRVL_PRESENT_SPIRV);
        ASSERT_FALSE(spirv_.empty()) << "the compiled shader is missing: " << KRVL_PRESENT_SPIRV;
    }

    bool present(const std::vector<u32>& source, const View& view, std::vector<float>& output, std::string& error) {
        std::vector<u32> words = source;
        return vulkan_->run(spirv_, {{binding_source, &words}},
                            {{binding_output, view.client_width, view.client_height, &output}}, binding_view, &view,
                            sizeof view, (view.client_width + 7) >> 3, (view.client_height + 7) >> 3, error);
    }

    gputest::VulkanCompute* vulkan_ = nullptr;
    std::vector<u32> spirv_;
};

} // namespace

TEST(PresentShaderSource, IsTheShaderFileCompiledAtRunTime) {
    std::ifstream in(KRVL_PRESENT_HLSL, std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(std::string(krvl::gpu::present_shader_source), file);
}

TEST(PresentBox, ClientAreasOfEveryShape) {
    struct Row {
        int client_width, client_height;
        float aspect;
        Box box;
    };
    const Row rows[] = {
        {640, 480, aspect_8_3, {0, 120, 640, 240}},  // a 640 x 120 picture
        {800, 480, aspect_4_3, {80, 0, 640, 480}},   // bars left and right
        {640, 600, aspect_4_3, {0, 60, 640, 480}},   // bars above and below
        {640, 480, aspect_4_3, {0, 0, 640, 480}},    // exactly 4:3
        {640, 479, aspect_4_3, {1, 0, 638, 479}},    // one row short of 4:3
        {3, 1, aspect_4_3, {1, 0, 1, 1}},            // too low for a 4:3 width
        {1, 1, aspect_8_3, {0, 0, 1, 1}},            // never less than one pixel
    };
    for (const Row& row : rows) {
        const Box box = box_in_client(row.client_width, row.client_height, row.aspect);
        EXPECT_EQ((std::vector<u32>{box.x, box.y, box.width, box.height}),
                  (std::vector<u32>{row.box.x, row.box.y, row.box.width, row.box.height}))
            << row.client_width << "x" << row.client_height;
    }
}

TEST_F(PresentShader, ScalesIntoTheBoxAsTheReferenceDoes) {
    RecordProperty("vulkan_device", vulkan_->device_name());
    const Case cases[] = {
        {"640x120 picture in 640x480 (8:3 box)", 640, 120, 0, 0, 640, 120, 640, 480, aspect_8_3},
        {"4:3 picture in 800x480 (bars left and right)", 320, 240, 0, 0, 320, 240, 800, 480, aspect_4_3},
        {"4:3 picture in 640x600 (bars above and below)", 320, 240, 0, 0, 320, 240, 640, 600, aspect_4_3},
        {"client one row short of 4:3", 320, 240, 0, 0, 320, 240, 640, 479, aspect_4_3},
        // An HD surface shown from a byte offset: the visible width is the
        // surface's, so the region is cut at the surface's right edge.
        {"HD surface with offsets and fewer rows", 960, 720, 9, 30, 960, 600, 400, 300, aspect_4_3},
        // Upscaled so that blending reaches past the region on every side.
        {"region inside a larger picture", 64, 48, 8, 6, 32, 24, 128, 96, aspect_4_3},
        {"offset at the last source pixel", 64, 48, 63, 47, 64, 48, 32, 24, aspect_4_3},
        {"upscaled into a client of odd size", 320, 240, 0, 0, 320, 240, 17, 11, aspect_4_3},
        {"downscaled from 1080 lines", 1440, 1080, 0, 0, 1440, 1080, 160, 120, aspect_4_3},
        {"client too low for a 4:3 width", 320, 240, 0, 0, 320, 240, 3, 1, aspect_4_3},
        {"one-pixel client", 640, 120, 0, 0, 640, 120, 1, 1, aspect_8_3},
    };
    for (const Case& c : cases) {
        const std::vector<u32> source = picture(c.source_width, c.source_height);
        for (const u32 smooth : {0u, 1u}) {
            const std::string what = std::string(c.name) + (smooth ? ", bilinear" : ", nearest");
            const Box box = box_in_client(c.client_width, c.client_height, c.aspect);
            const View view{c.source_width, c.source_height, c.source_x, c.source_y,
                            c.visible_width, c.visible_height, u32(c.client_width), u32(c.client_height),
                            box.x, box.y, box.width, box.height, smooth, {}};
            std::vector<float> output;
            std::string error;
            ASSERT_TRUE(present(source, view, output, error)) << what << ": " << error;
            // Nearest sampling only divides 5-bit fields by 31; blending adds a
            // few roundings, still far below one step of an 8-bit output.
            const float tolerance = smooth ? 1e-4f : 1e-6f;
            EXPECT_EQ(differences(reference_output(source, view), output, view.client_width, tolerance), "")
                << what;
        }
    }
}

TEST_F(PresentShader, BarsAreOpaqueBlackAndTheBoxIsNot) {
    // A white picture in a client with bars on every side of the 8:3 box.
    const u32 white = 0xFFFF;
    const std::vector<u32> source(640 * 120, white);
    const Box box = box_in_client(800, 480, aspect_8_3);
    ASSERT_EQ(box.x, 80u);
    ASSERT_EQ(box.y, 120u);
    const View view{640, 120, 0, 0, 640, 120, 800, 480, box.x, box.y, box.width, box.height, 1, {}};
    std::vector<float> output;
    std::string error;
    ASSERT_TRUE(present(source, view, output, error)) << error;
    auto texel = [&](u32 x, u32 y) {
        const float* t = &output[(std::size_t(y) * 800 + x) * 4];
        return std::vector<float>{t[0], t[1], t[2], t[3]};
    };
    const std::vector<float> black{0, 0, 0, 1}, full{1, 1, 1, 1};
    struct Probe {
        u32 x, y;
        const std::vector<float>& expected;
    };
    const Probe probes[] = {
        {box.x - 1, box.y, black},  {box.x, box.y, full},
        {box.x + box.width - 1, box.y + box.height - 1, full},
        {box.x + box.width, box.y, black}, {box.x, box.y - 1, black},
        {box.x, box.y + box.height, black}, {0, 0, black}, {799, 479, black},
    };
    for (const Probe& p : probes) EXPECT_EQ(texel(p.x, p.y), p.expected) << p.x << ", " << p.y;
}
