// Runs the integer pixel stages on cases read from standard input and prints
// the results, for comparison with the independent reference model
// (reference_model.py). One case per line:
//   M <8192 hex digits>                      set TMEM
//   T fmt siz line tmem pal tlut cs ms mks ct mt mkt uls ult lrs lrt s t
//   C cycle set w0 w1 prim env plf t0r t0g t0b t0a t1r.. sr.. lod
//   B h l blend fog r g b a shade_a cvg dst x y
//   P r g b
#include <graphics/rdp.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace krvl::rdp;

int main() {
    std::vector<u8> tmem(4096, 0);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "M") {
            std::string hex;
            in >> hex;
            for (std::size_t i = 0; i < 4096 && 2 * i + 1 < hex.size(); ++i)
                tmem[i] = static_cast<u8>(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
            std::cout << "ok\n";
        } else if (kind == "T") {
            long v[19];
            for (long& x : v) in >> x;
            Tile t;
            t.format = u32(v[0]), t.size = u32(v[1]), t.line = u32(v[2]), t.tmem = u32(v[3]), t.palette = u32(v[4]);
            State s;
            s.tmem = tmem.data();
            s.tlut_base = u32(v[5]);
            t.clamp_s = u32(v[6]), t.mirror_s = u32(v[7]), t.mask_s = u32(v[8]);
            t.clamp_t = u32(v[9]), t.mirror_t = u32(v[10]), t.mask_t = u32(v[11]);
            t.uls = i32(v[12]), t.ult = i32(v[13]), t.lrs = i32(v[14]), t.lrt = i32(v[15]);
            u8 r, g, b, a;
            if (fetch_tile_texel(s, t, int(v[16]), int(v[17]), r, g, b, a))
                std::cout << int(r) << ' ' << int(g) << ' ' << int(b) << ' ' << int(a) << '\n';
            else
                std::cout << "fail\n";
        } else if (kind == "C") {
            unsigned long v[19];
            long lod = 0;
            for (auto& x : v) in >> x;
            in >> lod;
            State s;
            s.othermode_h = u32(v[0]) << 20;
            s.combine_set = v[1] != 0;
            s.combine_w0 = u32(v[2]), s.combine_w1 = u32(v[3]);
            s.prim_color = u32(v[4]), s.env_color = u32(v[5]), s.prim_lod_frac = u8(v[6]);
            u8 t0[4], t1[4], sh[4], out[4];
            for (int c = 0; c < 4; ++c) t0[c] = u8(v[7 + c]), t1[c] = u8(v[11 + c]), sh[c] = u8(v[15 + c]);
            const u8 ret = combine_colors(s, t0, t1, sh, int(lod), out);
            std::cout << int(out[0]) << ' ' << int(out[1]) << ' ' << int(out[2]) << ' ' << int(out[3]) << ' '
                      << int(ret) << '\n';
        } else if (kind == "B") {
            unsigned long v[13];
            for (auto& x : v) in >> x;
            State s;
            s.othermode_h = u32(v[0]), s.othermode_l = u32(v[1]), s.blend_color = u32(v[2]), s.fog_color = u32(v[3]);
            const u8 col[4] = {u8(v[4]), u8(v[5]), u8(v[6]), u8(v[7])};
            u16 out = 0;
            if (blend_colors(s, col, u8(v[8]), u8(v[9]), u16(v[10]), int(v[11]), int(v[12]), out))
                std::cout << out << '\n';
            else
                std::cout << "reject\n";
        } else if (kind == "P") {
            unsigned r, g, b;
            in >> r >> g >> b;
            std::cout << pack_rgba5551(u8(r), u8(g), u8(b)) << '\n';
        } else if (!kind.empty()) {
            std::cout << "unknown\n";
        }
    }
    return 0;
}
