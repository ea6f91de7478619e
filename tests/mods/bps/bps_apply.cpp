// Applies a BPS patch from the command line for the Python cross-check:
//   bps_apply <source> <patch> <output>
// Exits with the patcher's result (0, 1 or 2) and writes the output only on
// success; 3 for a usage or file error.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "recomp/rom_patcher.hpp"

namespace {

bool read_file(const char* path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bps_apply <source> <patch> <output>\n");
        return 3;
    }
    std::vector<uint8_t> source;
    std::vector<uint8_t> patch;
    if (!read_file(argv[1], source) || !read_file(argv[2], patch)) {
        std::fprintf(stderr, "cannot read the source or the patch\n");
        return 3;
    }
    recomp::RomBytes output;
    int result = recomp::patcher::patch_rom(source, patch, output);
    if (result == recomp::patcher::patch_ok) {
        std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
        if (!out.flush()) {
            return 3;
        }
    }
    return result;
}
