// Applies BPS patches from the command line for the Python cross-check:
//   bps_apply <source> <patch> <output> [<source> <patch> <output>...]
// Prints the patcher's result (0, 1 or 2) for each triple, one per line, and
// writes each output only on success. Exits with 3 for a usage or file error,
// else 0. Many patches per run keep the cross-check fast under an emulator.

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

int apply_one(const char* source_path, const char* patch_path, const char* output_path) {
    std::vector<uint8_t> source;
    std::vector<uint8_t> patch;
    if (!read_file(source_path, source) || !read_file(patch_path, patch)) {
        std::fprintf(stderr, "cannot read %s or %s\n", source_path, patch_path);
        return -1;
    }
    recomp::RomBytes output;
    int result = recomp::patcher::patch_rom(source, patch, output);
    if (result == recomp::patcher::patch_ok) {
        std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", output_path);
            return -1;
        }
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 1) % 3 != 0) {
        std::fprintf(stderr, "usage: bps_apply <source> <patch> <output> [<source> <patch> <output>...]\n");
        return 3;
    }
    for (int i = 1; i < argc; i += 3) {
        int result = apply_one(argv[i], argv[i + 1], argv[i + 2]);
        if (result < 0) {
            return 3;
        }
        std::printf("%d\n", result);
    }
    return 0;
}
