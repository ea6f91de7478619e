// Command-line front end of the X11 helpers:
//   x11_window_tool list                 windows with geometry and titles
//   x11_window_tool key <title> <key>    send a key to the titled window
//   x11_window_tool geometry <title> <x> <y> <w> <h>   move and resize it
// The display comes from $DISPLAY.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "x11_probe.hpp"

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || argc < 2) {
        std::fprintf(stderr, "usage: DISPLAY=:N %s list | key <title text> <F1..F12|Escape> | geometry <title text> <x> <y> <w> <h>\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "list") == 0) {
        for (const krvl::x11::WindowInfo& w : krvl::x11::list_windows(display))
            std::printf("0x%lx %s %dx%d+%d+%d \"%s\"\n", w.id, w.mapped ? "mapped" : "unmapped", w.width, w.height,
                        w.x, w.y, w.title.c_str());
        return 0;
    }
    if (std::strcmp(argv[1], "key") == 0 && argc == 4) {
        std::string error;
        if (!krvl::x11::send_key(display, argv[2], argv[3], error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (std::strcmp(argv[1], "geometry") == 0 && argc == 7) {
        std::string error;
        if (!krvl::x11::move_resize(display, argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                                    std::atoi(argv[6]), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "unknown command\n");
    return 2;
}
