/*
 * Each public function opens its own X connection through DisplayHandle, which closes it when the
 * function returns, so no state lasts between calls except the error handler that every connection
 * installs. list_windows walks the window tree depth first and records each window's screen
 * geometry, map state and title. find_window picks from that list, and send_key and move_resize
 * act on the window it picks. read_xwd needs no display: it parses an XWD dump into packed
 * 0xRRGGBB pixels.
 */
#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace krvl::x11 {
namespace {

// Windows of other clients come and go while the tree is walked; a request on
// one that has just gone fails with BadWindow, which is no reason to exit.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Owns one connection for the life of a scope; copying is deleted so that XCloseDisplay runs once
// per opened display.
struct DisplayHandle {
    Display* dpy;
    explicit DisplayHandle(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {
        // The handler is process-wide and is installed even when opening failed, so every later X
        // error in the process is ignored, not only those of this connection.
        XSetErrorHandler(ignore_x_error);
    }
    ~DisplayHandle() {
        // XOpenDisplay gives null when the server refuses or is absent, and such a handle has
        // nothing to close.
        if (dpy != nullptr) XCloseDisplay(dpy);
    }
    DisplayHandle(const DisplayHandle&) = delete;
    DisplayHandle& operator=(const DisplayHandle&) = delete;
};

} // namespace

// The temporary is destroyed at the end of the expression, so the connection is closed at once and
// only whether it opened is kept.
bool accepts_clients(const std::string& display) { return DisplayHandle{display}.dpy != nullptr; }

namespace {

// Prefers _NET_WM_NAME as UTF8_STRING and falls back to WM_NAME through XFetchName; an empty
// string means neither gave a title.
std::string window_title(Display* dpy, Window w) {
    const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length 1024 counts 32-bit units, so at most 4096 bytes of the title are read.
    if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        // Data of another type or format is dropped but still freed, which leaves the title empty
        // so the fallback below runs.
        if (type == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) != 0 && name != nullptr) {
            title = name;
            XFree(name);
        }
    }
    return title;
}

// Appends each child before recursing into it, so the order is A, A's descendants, then B; the
// starting window itself is never added.
void walk(Display* dpy, Window root, Window w, std::vector<WindowInfo>& out) {
    Window parent = 0, root_return = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A zero status, such as for a window destroyed since its parent was queried, ends this branch
    // and keeps what is already collected.
    if (XQueryTree(dpy, w, &root_return, &parent, &children, &count) == 0) return;
    for (unsigned int i = 0; i < count; ++i) {
        WindowInfo info;
        info.id = children[i];
        XWindowAttributes attributes{};
        // When the attributes cannot be read, the entry is still added with zero geometry and
        // mapped false, but with a title if one is found.
        if (XGetWindowAttributes(dpy, children[i], &attributes) != 0) {
            info.width = attributes.width;
            info.height = attributes.height;
            // IsViewable holds only when the window and all its ancestors are mapped.
            info.mapped = attributes.map_state == IsViewable;
            Window child = 0;
            // Translating the origin to the root gives screen coordinates rather than coordinates
            // relative to the parent.
            XTranslateCoordinates(dpy, children[i], root, 0, 0, &info.x, &info.y, &child);
        }
        info.title = window_title(dpy, children[i]);
        out.push_back(info);
        walk(dpy, root, children[i], out);
    }
    // Freed only after the loop, because the recursion reads the children array element by
    // element.
    if (children != nullptr) XFree(children);
}

// Reads four bytes as one value: bytes 00 00 00 64 give 100 big-endian but 0x64000000
// little-endian.
std::uint32_t word(const unsigned char* p, bool big_endian) {
    return big_endian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]
                      : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Index of the lowest set bit, the shift that brings a channel mask down to bit 0: mask 0xFF00
// gives 8.
int shift_of(std::uint32_t mask) {
    int s = 0;
    while (s < 32 && ((mask >> s) & 1u) == 0) ++s;
    return s;
}

} // namespace

std::vector<WindowInfo> list_windows(const std::string& display) {
    std::vector<WindowInfo> out;
    DisplayHandle handle{display};
    // A display that cannot be opened gives an empty list rather than an error.
    if (handle.dpy == nullptr) return out;
    const Window root = DefaultRootWindow(handle.dpy);
    // The root serves both as the start of the walk and as the reference for coordinates.
    walk(handle.dpy, root, root, out);
    return out;
}

// Because of list_windows' depth-first order, "first" means the earliest match in that order; an
// empty text matches any mapped window, since find("") returns 0.
std::optional<WindowInfo> find_window(const std::string& display, const std::string& text) {
    for (const WindowInfo& w : list_windows(display))
        if (w.mapped && w.title.find(text) != std::string::npos) return w;
    return std::nullopt;
}

namespace {

// Predicate for XIfEvent; the XPointer carries the address of the probe window's id.
Bool is_property_notify(Display*, XEvent* event, XPointer window) {
    return event->type == PropertyNotify && event->xproperty.window == *reinterpret_cast<Window*>(window);
}

// The server's current time, read as a window manager does: from the event
// that a property change on a window of our own brings back.
Time server_time(Display* dpy) {
    // The probe is never mapped; property events arrive without mapping it.
    Window probe = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, probe, PropertyChangeMask);
    const Atom atom = XInternAtom(dpy, "KRVL_TIME_PROBE", False);
    // Replacing the property with zero bytes still counts as a change, so the server sends a
    // PropertyNotify stamped with its time.
    XChangeProperty(dpy, probe, atom, XA_STRING, 8, PropModeReplace, nullptr, 0);
    XEvent event;
    // Blocks until the matching event arrives; XIfEvent removes only that event and leaves others
    // queued.
    XIfEvent(dpy, &event, is_property_notify, reinterpret_cast<XPointer>(&probe));
    XDestroyWindow(dpy, probe);
    return event.xproperty.time;
}

} // namespace

// The checks run in order (display, key name, key code, window), and only the first failure's
// message is reported.
bool send_key(const std::string& display, const std::string& text, const std::string& key, std::string& error,
              int presses) {
    DisplayHandle handle{display};
    if (handle.dpy == nullptr) {
        error = "cannot open display " + display;
        return false;
    }
    const KeySym sym = XStringToKeysym(key.c_str());
    if (sym == NoSymbol) {
        error = "unknown key " + key;
        return false;
    }
    // A code of 0 means the server's keyboard map has no key for that symbol.
    const KeyCode code = XKeysymToKeycode(handle.dpy, sym);
    if (code == 0) {
        error = "no key code for " + key;
        return false;
    }
    // find_window opens a second connection; the window id it returns is valid on this one as
    // well.
    std::optional<WindowInfo> target = find_window(display, text);
    if (!target) {
        error = "no mapped window titled like \"" + text + "\"";
        return false;
    }
    const Window root = DefaultRootWindow(handle.dpy);
    // Real key events carry the server time, and a hand needs some
    // milliseconds between a release and the next press: events of one time
    // read as the keyboard's own auto-repeat.
    constexpr Time keystroke_ms = 40;
    // Each event is 40 ms after the previous one: with presses = 2, the presses are at t+40 and
    // t+120 and the releases at t+80 and t+160.
    Time time = server_time(handle.dpy);
    // With presses at 0 or below, nothing is sent and the function still returns true.
    for (int press = 0; press < presses; ++press)
    for (const int type : {KeyPress, KeyRelease}) {
        time += keystroke_ms;
        XKeyEvent event{};
        event.type = type;
        event.display = handle.dpy;
        event.window = target->id;
        event.root = root;
        event.subwindow = None;
        event.time = time;
        event.x = event.y = event.x_root = event.y_root = 1;
        event.state = 0;
        event.keycode = code;
        event.same_screen = True;
        const long mask = type == KeyPress ? KeyPressMask : KeyReleaseMask;
        // Propagation is on, so the event can travel to an ancestor when the target does not
        // select key events; a zero return is treated as failure.
        if (XSendEvent(handle.dpy, target->id, True, mask, reinterpret_cast<XEvent*>(&event)) == 0) {
            error = "XSendEvent failed";
            return false;
        }
    }
    // Waits until the server has processed the events, before the destructor closes the
    // connection.
    XSync(handle.dpy, False);
    return true;
}

bool move_resize(const std::string& display, const std::string& text, int x, int y, int width, int height,
                 std::string& error) {
    // The size is checked before any connection is opened; negative positions are accepted.
    if (width <= 0 || height <= 0) {
        error = "empty size";
        return false;
    }
    DisplayHandle handle{display};
    if (handle.dpy == nullptr) {
        error = "cannot open display " + display;
        return false;
    }
    std::optional<WindowInfo> target = find_window(display, text);
    if (!target) {
        error = "no mapped window titled like \"" + text + "\"";
        return false;
    }
    // Both casts keep their values because the sizes were checked to be positive.
    XMoveResizeWindow(handle.dpy, target->id, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(handle.dpy, False);
    return true;
}

bool read_xwd(const std::string& path, Screen& screen, std::string& error) {
    std::ifstream in{path, std::ios::binary};
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<unsigned char> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // 100 bytes are the 25 32-bit header words read below.
    if (data.size() < 100) {
        error = "XWD file shorter than its header";
        return false;
    }
    // The header is written most significant byte first; accept the other
    // order too when the size field only makes sense that way.
    bool big = true;
    // The header size is word 0: a 104-byte header stored little-endian reads as 0x68000000
    // big-endian, which exceeds the file, while 104 fits, so little-endian is chosen.
    if (word(data.data(), true) > data.size() && word(data.data(), false) <= data.size()) big = false;
    std::uint32_t h[25];
    for (int i = 0; i < 25; ++i) h[i] = word(data.data() + 4 * i, big);
    const std::uint32_t header_size = h[0], depth = h[3], width = h[4], height = h[5], byte_order = h[7];
    const std::uint32_t bpp = h[11], bytes_per_line = h[12], red = h[14], green = h[15], blue = h[16], ncolors = h[19];
    // Capping the dimensions at 16384 bounds width * 4 at 65536, and requiring bytes_per_line >=
    // width * 4 keeps it nonzero for the division below.
    if (header_size < 100 || header_size > data.size() || width == 0 || height == 0 || width > 16384 ||
        height > 16384 || depth < 24 || bpp != 32 || bytes_per_line < width * 4 || ncolors > 65536) {
        error = "unsupported XWD header";
        return false;
    }
    // Colormap entries of 12 bytes each follow the header: a 100-byte header with 256 colors puts
    // the pixels at 3172.
    const std::size_t pixels_at = header_size + std::size_t{ncolors} * 12;
    // Dividing the remaining bytes by the row length counts the whole rows present without
    // multiplying height by bytes_per_line.
    if (pixels_at > data.size() || (data.size() - pixels_at) / bytes_per_line < height) {
        error = "XWD file truncated";
        return false;
    }
    screen.width = static_cast<int>(width);
    screen.height = static_cast<int>(height);
    screen.pixels.assign(std::size_t{width} * height, 0);
    const int rs = shift_of(red), gs = shift_of(green), bs = shift_of(blue);
    for (std::uint32_t y = 0; y < height; ++y) {
        const unsigned char* row = data.data() + pixels_at + std::size_t{y} * bytes_per_line;
        for (std::uint32_t x = 0; x < width; ++x) {
            // The order of the pixels comes from the header's byte_order field, with nonzero
            // meaning most significant byte first, independent of the order the header was read
            // in.
            const std::uint32_t v = word(row + 4 * x, byte_order != 0);
            const std::uint32_t r = (v & red) >> rs, g = (v & green) >> gs, b = (v & blue) >> bs;
            // Only the low 8 bits of each channel are kept: with red mask 0xFF0000 and v =
            // 0x123456, r is 0x12. The index y * width + x matches Screen::at.
            screen.pixels[std::size_t{y} * width + x] = ((r & 0xFF) << 16) | ((g & 0xFF) << 8) | (b & 0xFF);
        }
    }
    return true;
}

} // namespace krvl::x11
