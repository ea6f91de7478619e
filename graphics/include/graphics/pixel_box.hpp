// A box of target pixels [x0, x1) x [y0, y1).
#pragma once

#include <algorithm>
#include <climits>

namespace krvl::raster {

struct PixelBox {
    int x0 = 0, y0 = 0, x1 = INT_MAX, y1 = INT_MAX;

    bool empty() const { return x1 <= x0 || y1 <= y0; }
    PixelBox intersect(const PixelBox& o) const {
        return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    }
    // Narrows the column range [a, b) and the row range [c, d) to the box.
    void limit(int& a, int& b, int& c, int& d) const {
        a = std::max(a, x0), b = std::min(b, x1), c = std::max(c, y0), d = std::min(d, y1);
    }
    bool operator==(const PixelBox&) const = default;
};

} // namespace krvl::raster
