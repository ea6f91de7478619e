// The interactive game window, driven from outside: the native program runs
// on its own Xvfb display, receives keys as X events, and its picture is read
// back from the Xvfb screen file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "krvl_conformance_layout.h"
#include "x11_probe.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using krvl::x11::Screen;
using krvl::x11::WindowInfo;

namespace {

// Generous overall waits: the program and the X server are slow under the
// sanitizers and on a loaded machine. Failing here means "never happened".
// A first wine start also builds its prefix, hence its longer wait.
std::chrono::seconds g_patience = 120s;

template <class Pred>
bool wait_for(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + g_patience;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env,
            const fs::path& output) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Nothing started here outlives a test that dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

bool black(std::uint32_t rgb) { return (rgb & 0xFFFFFF) == 0; }

// Share of non-black pixels in a screen rectangle.
double lit_share(const Screen& s, int x0, int y0, int x1, int y1) {
    x0 = std::clamp(x0, 0, s.width), x1 = std::clamp(x1, 0, s.width);
    y0 = std::clamp(y0, 0, s.height), y1 = std::clamp(y1, 0, s.height);
    long lit = 0, all = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x, ++all) lit += black(s.at(x, y)) ? 0 : 1;
    return all == 0 ? 0.0 : static_cast<double>(lit) / static_cast<double>(all);
}

// An RGBA5551 colour of the game as 0xRRGGBB.
std::uint32_t rgb_of_5551(unsigned c) {
    const auto widen = [](unsigned v) { return (v << 3) | (v >> 2); };
    return (widen((c >> 11) & 31) << 16) | (widen((c >> 6) & 31) << 8) | widen((c >> 1) & 31);
}

bool near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > 12 || d < -12) return false;
    }
    return true;
}

// Whether a rectangle holds at least one pixel near `rgb`.
bool holds_colour(const Screen& s, int x0, int y0, int x1, int y1, std::uint32_t rgb) {
    x0 = std::clamp(x0, 0, s.width), x1 = std::clamp(x1, 0, s.width);
    y0 = std::clamp(y0, 0, s.height), y1 = std::clamp(y1, 0, s.height);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (near(s.at(x, y), rgb)) return true;
    return false;
}

// The program folder of the Windows build, when one was built in this tree
// (or named by KRVL_X11_WINDOWS_PRODUCT_DIR).
fs::path windows_product_dir() {
    if (const char* dir = std::getenv("KRVL_X11_WINDOWS_PRODUCT_DIR")) return dir;
    return KRVL_X11_WINDOWS_PRODUCT_DIR;
}

// 1280x1024 (5:4) shows a 1280x960 picture with 32-row black bars above and
// below. The frame's last scan-out line may itself be black (the video origin
// skips one line of the colour image), so the picture's bottom edge is probed
// a few source lines up.
bool bars_above_and_below(const Screen& now) {
    return now.width == 1280 && now.height == 1024 && lit_share(now, 0, 0, 1280, 32) == 0.0 &&
           lit_share(now, 0, 992, 1280, 1024) == 0.0 && lit_share(now, 0, 32, 1280, 33) > 0.5 &&
           lit_share(now, 0, 976, 1280, 977) > 0.5 && lit_share(now, 0, 32, 1, 976) > 0.5 &&
           lit_share(now, 1279, 32, 1280, 976) > 0.5;
}

class GameWindowOnX11 : public ::testing::Test {
protected:
    // Copies the program and its ROM folder from `from` into a fresh folder,
    // and starts a private X server.
    void prepare(const fs::path& from, const std::string& program) {
        dir_ = fs::temp_directory_path() / ("krvl_x11_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "fb");
        fs::create_directories(dir_ / "game");
        const fs::path rom = from / "karvelo_rom";
        if (!fs::exists(from / program) || !fs::exists(rom))
            GTEST_SKIP() << "no program with a packed ROM at " << from;
        program_ = program;
        fs::copy_file(from / program, dir_ / "game" / program);
        fs::copy(rom, dir_ / "game" / "karvelo_rom", fs::copy_options::recursive);
        start_xvfb();
    }

    void TearDown() override {
        if (game_ > 0) {
            kill(game_, SIGKILL);
            waitpid(game_, nullptr, 0);
        }
        if (!wine_prefix_.empty()) {
            // The wine server of our own prefix outlives the program.
            const pid_t pid = spawn({KRVL_X11_WINESERVER, "-k"}, {}, {"WINEPREFIX=" + wine_prefix_.string()},
                                    dir_ / "wineserver.log");
            waitpid(pid, nullptr, 0);
        }
        g_patience = 120s;
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            waitpid(xvfb_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A free display number: no lock file and no socket, and our server must
    // still be running once its socket appears (else someone else won). The
    // server never resets when its last client leaves (-noreset): a reset
    // refuses the clients that connect meanwhile, such as a starting program.
    void start_xvfb() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int n = 400 + (getpid() * 7 + attempt * 13) % 3000;
            char name[32], lock[64], socket[64], log[32];
            std::snprintf(name, sizeof name, ":%d", n);
            std::snprintf(lock, sizeof lock, "/tmp/.X%d-lock", n);
            std::snprintf(socket, sizeof socket, "/tmp/.X11-unix/X%d", n);
            std::snprintf(log, sizeof log, "xvfb%d.log", n);
            if (fs::exists(lock) || fs::exists(socket)) continue;
            const pid_t pid = spawn({KRVL_X11_XVFB, name, "-screen", "0", "1280x1024x24", "-fbdir",
                                     (dir_ / "fb").string(), "-nolisten", "tcp", "-noreset"},
                                    {}, {}, dir_ / log);
            // Up once it takes clients (its socket file appears before it
            // listens) and its screen file exists.
            const bool up = wait_for([&] {
                return !alive(pid) || (fs::exists(socket) && fs::exists(dir_ / "fb" / "Xvfb_screen0") &&
                                       krvl::x11::accepts_clients(name));
            });
            if (up && alive(pid) && fs::exists(dir_ / "fb" / "Xvfb_screen0")) {
                xvfb_ = pid;
                display_ = name;
                return;
            }
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        FAIL() << "could not start Xvfb on any free display";
    }

    void start_wine_game() {
        wine_prefix_ = dir_ / "wineprefix";
        g_patience = 300s;
        const std::vector<std::string> env = {"DISPLAY=" + display_, "WINEPREFIX=" + wine_prefix_.string(),
                                              "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
        // The new prefix is made before the program starts: a program that
        // starts while wine still builds it may fail to create its window.
        const pid_t boot = spawn({KRVL_X11_WINE, "wineboot", "--init"}, dir_ / "game", env, dir_ / "wineboot.log");
        waitpid(boot, nullptr, 0);
        const pid_t settle = spawn({KRVL_X11_WINESERVER, "-w"}, {}, env, dir_ / "wineserver_wait.log");
        waitpid(settle, nullptr, 0);
        game_ = spawn({KRVL_X11_WINE, program_}, dir_ / "game", env, dir_ / "game.log");
    }

    void start_game() {
        game_ = spawn({(dir_ / "game" / program_).string()}, dir_ / "game",
                      {"DISPLAY=" + display_, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"},
                      dir_ / "game.log");
    }

    // Whether the program still runs; once it has ended its status is kept.
    bool game_running() {
        if (game_ <= 0) return false;
        if (waitpid(game_, &game_status_, WNOHANG) != game_) return true;
        game_ = 0;
        return false;
    }

    std::string ended_how() {
        std::string text = WIFSIGNALED(game_status_) ? "killed by signal " + std::to_string(WTERMSIG(game_status_))
                                                     : "exited with " + std::to_string(WEXITSTATUS(game_status_));
        return text + "; output:\n" + krvl_test::read_file(dir_ / "game.log");
    }

    // Waits until the game's window is mapped with a title containing `text`
    // and, if given, the size w x h.
    WindowInfo wait_window(const std::string& text, int w = 0, int h = 0) {
        std::optional<WindowInfo> found;
        const bool ok = wait_for([&] {
            found = krvl::x11::find_window(display_, text);
            return !game_running() || (found && (w == 0 || (found->width == w && found->height == h)));
        });
        if (game_ == 0) ADD_FAILURE() << "the program ended early: " << ended_how();
        EXPECT_TRUE(ok) << "no window titled like \"" << text << "\" sized " << w << "x" << h
                        << "; program output:\n"
                        << krvl_test::read_file(dir_ / "game.log");
        return found.value_or(WindowInfo{});
    }

    void key(const std::string& name, int presses = 1) {
        std::string error;
        ASSERT_TRUE(krvl::x11::send_key(display_, "Karvelo", name, error, presses)) << error;
    }

    // The screen once the window area shows a picture (the first frames may
    // still be black while the game boots).
    Screen screen_with_picture(const WindowInfo& w) {
        Screen s;
        std::string error;
        const bool ok = wait_for([&] {
            if (!game_running()) return true;
            if (!krvl::x11::read_xwd((dir_ / "fb" / "Xvfb_screen0").string(), s, error)) return false;
            return lit_share(s, w.x, w.y, w.x + w.width, w.y + w.height) > 0.05;
        });
        if (game_ == 0) ADD_FAILURE() << "the program ended early: " << ended_how();
        EXPECT_TRUE(ok) << "window area stayed black; " << error;
        return s;
    }

    // Polls the screen until `pred` holds for it; the last screen read is
    // left in `s` for the messages.
    template <class Pred>
    bool screen_until(Screen& s, Pred pred) {
        std::string error;
        const bool ok = wait_for([&] {
            if (!game_running()) return true;
            return krvl::x11::read_xwd((dir_ / "fb" / "Xvfb_screen0").string(), s, error) && pred(s);
        });
        if (game_ == 0) {
            ADD_FAILURE() << "the program ended early: " << ended_how();
            return false;
        }
        return ok;
    }

    int wait_exit() {
        const bool ended = wait_for([&] { return !game_running(); });
        EXPECT_TRUE(ended) << "the program did not end after Esc; output:\n" << krvl_test::read_file(dir_ / "game.log");
        return game_status_;
    }

    void check_window_and_hotkeys();
    void check_controls_mapper();
    void end_with_escape();

    fs::path dir_;
    fs::path wine_prefix_;
    std::string program_;
    std::string display_;
    pid_t xvfb_ = 0;
    pid_t game_ = 0;
    int game_status_ = 0;
};

// Shared by both builds: the first window, its picture, the scale, filter and
// resolution keys.
void GameWindowOnX11::check_window_and_hotkeys() {
    // The first title the loop sets carries the live statistics.
    WindowInfo w = wait_window("Karvelo (PC) | ", 640, 480);
    ASSERT_NE(w.id, 0u);
    EXPECT_NE(w.title.find("Filter: Smooth [F5]"), std::string::npos) << w.title;
    EXPECT_NE(w.title.find("Render: Native [F6]"), std::string::npos) << w.title;
    EXPECT_NE(w.title.find(" FPS | Tris: "), std::string::npos) << w.title;

    // 640x480 is exactly 4:3: the picture fills the window edge to edge
    // (once the game draws a whole frame; the first may be partly black).
    Screen s = screen_with_picture(w);
    const auto edge_to_edge = [&](const Screen& now) {
        return lit_share(now, w.x, w.y, w.x + w.width, w.y + 4) > 0.0 &&
               lit_share(now, w.x, w.y + w.height - 8, w.x + w.width, w.y + w.height) > 0.0;
    };
    EXPECT_TRUE(screen_until(s, edge_to_edge)) << "top or bottom rows of the window stay black";
    // Nothing is drawn outside the window.
    EXPECT_EQ(lit_share(s, 0, 0, s.width, std::max(0, w.y - 1)), 0.0);
    // The intro shows the ROM's checker texture in the middle of the picture.
    const int cx = w.x + w.width / 2, cy = w.y + w.height / 2;
    EXPECT_TRUE(screen_until(s, [&](const Screen& now) {
        return holds_colour(now, cx - 48, cy - 48, cx + 48, cy + 48, rgb_of_5551(KRVL_TEX_CHECKER_C0)) &&
               holds_colour(now, cx - 48, cy - 48, cx + 48, cy + 48, rgb_of_5551(KRVL_TEX_CHECKER_C1));
    })) << "no red and white checker squares around the window centre";

    // Window scales: F3 -> 960x720, F1 -> 320x240, each drawn over the whole
    // (4:3) client area.
    key("F3");
    w = wait_window("Karvelo (PC) | ", 960, 720);
    s = screen_with_picture(w);
    EXPECT_TRUE(screen_until(s, [&](const Screen& now) {
        return lit_share(now, w.x, w.y + w.height - 8, w.x + w.width, w.y + w.height) > 0.0;
    })) << "the picture was not stretched to the new size";
    key("F1");
    w = wait_window("Karvelo (PC) | ", 320, 240);

    // F5 switches the output filter, as the title tells.
    key("F5");
    w = wait_window("Filter: Crisp [F5]");
    key("F5");
    w = wait_window("Filter: Smooth [F5]");

    // F6 steps the internal resolution and keeps it in krvl.ini.
    key("F6");
    w = wait_window("Render: 720p [F6]");
    EXPECT_TRUE(wait_for([&] { return krvl_test::read_file(dir_ / "game" / "krvl.ini").find("RenderHeight=720") != std::string::npos; }))
        << krvl_test::read_file(dir_ / "game" / "krvl.ini");
    // Quick taps count one by one: a key that reaches the window while
    // another is handled is not dropped (720p -> 1080p -> 4K -> native).
    key("F6", 3);
    w = wait_window("Render: Native [F6]");
}

// Writes a screen rectangle as a binary PPM.
void write_ppm(const Screen& s, int x0, int y0, int x1, int y1, const fs::path& path) {
    x0 = std::clamp(x0, 0, s.width), x1 = std::clamp(x1, 0, s.width);
    y0 = std::clamp(y0, 0, s.height), y1 = std::clamp(y1, 0, s.height);
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << (x1 - x0) << " " << (y1 - y0) << "\n255\n";
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t c = s.at(x, y);
            const char rgb[3] = {static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
            out.write(rgb, 3);
        }
}

// The Windows build: F7 opens the controls mapper over the game; the Xvfb
// screen shows its layout (kept as mapper_window_xvfb.ppm in the test's build
// folder); Escape closes it and the game goes on.
void GameWindowOnX11::check_controls_mapper() {
    key("F7");
    // The X window of a wine window on a bare X server is its client area.
    const WindowInfo m = wait_window("Karvelo - Controles (SDL3)", 752, 614);
    ASSERT_NE(m.id, 0u);
    const int cx = m.x, cy = m.y;
    Screen s;
    const auto laid_out = [&](const Screen& now) {
        // The white bindings list (16,112 720x286) inside the dialog face,
        // dark label text ("Jugador" at 16,14) and button text.
        const std::uint32_t face = now.at(cx + 745, cy + 100);
        return face != 0 && (now.at(cx + 400, cy + 250) & 0xFFFFFF) == 0xFFFFFF && face != 0xFFFFFF &&
               holds_colour(now, cx + 16, cy + 14, cx + 86, cy + 34, 0x000000);
    };
    EXPECT_TRUE(screen_until(s, laid_out)) << "the mapper window is not drawn as laid out";
    write_ppm(s, m.x, m.y, m.x + m.width, m.y + m.height, fs::path(KRVL_X11_SHOT_DIR) / "mapper_window_xvfb.ppm");

    std::string error;
    ASSERT_TRUE(krvl::x11::send_key(display_, "Karvelo - Controles", "Escape", error)) << error;
    EXPECT_TRUE(wait_for([&] { return !krvl::x11::find_window(display_, "Karvelo - Controles") || !game_running(); }))
        << "Escape did not close the mapper";
    EXPECT_TRUE(game_running()) << ended_how();
}

// Esc ends the process on its own, normally, with the status the catalogues
// decide.
void GameWindowOnX11::end_with_escape() {
    key("Escape");
    const int status = wait_exit();
    const std::string log = krvl_test::read_file(dir_ / "game.log");
    EXPECT_NE(log.find("[Host] Window closed. Shutting down."), std::string::npos) << log;
    EXPECT_NE(log.find("Karvelo Interactive Session"), std::string::npos) << log;
    // wineserver kills (SIGKILL) a process that still exists half a second
    // after its Windows side has ended, which the unix side's own exit can
    // take on a busy machine. The status is lost then; the save line, the
    // last the program writes before it ends, shows that it got there.
    const bool killed_by_wine_after_the_end = !wine_prefix_.empty() && WIFSIGNALED(status) &&
                                              WTERMSIG(status) == SIGKILL &&
                                              log.find("  [Save Status] ") != std::string::npos;
    if (killed_by_wine_after_the_end) {
        std::printf("[krvl] wineserver killed the program after its last line; its status is not known\n");
        return;
    }
    ASSERT_TRUE(WIFEXITED(status)) << ended_how();
    // An interactive run ends with 0 only when every catalogue was found.
    const bool all_catalogues = log.find("[Host] Result: 4 / 4 catalogues verified") != std::string::npos;
    EXPECT_EQ(WEXITSTATUS(status), all_catalogues ? 0 : 2) << log;
}

TEST_F(GameWindowOnX11, NativeWindowShowsTheFrameFollowsHotkeysAndLetterboxes) {
    prepare(KRVL_X11_PRODUCT_DIR, KRVL_X11_PRODUCT);
    if (IsSkipped() || HasFatalFailure()) return;
    start_game();
    check_window_and_hotkeys();
    if (HasFatalFailure()) return;

    // No mapper window on Linux: F7 names the file that holds the bindings.
    key("F7");
    const std::string f7_line = "[Controls] No controls mapper window in this build; the bindings are in " +
                                (dir_ / "game" / "controls.json").string() + "\n";
    EXPECT_TRUE(wait_for([&] { return krvl_test::read_file(dir_ / "game.log").find(f7_line) != std::string::npos; }))
        << krvl_test::read_file(dir_ / "game.log");

    // SDL's full screen needs a window manager, which a bare Xvfb lacks, so
    // letterboxing is checked with the window resized from outside.
    // 800x480 shows a 640x480 picture with 80-column bars beside it.
    std::string error;
    Screen s;
    WindowInfo w;
    ASSERT_TRUE(krvl::x11::move_resize(display_, "Karvelo", 0, 0, 1280, 1024, error)) << error;
    w = wait_window("Karvelo (PC) | ", 1280, 1024);
    EXPECT_TRUE(screen_until(s, bars_above_and_below)) << "1280x1024 is not drawn as 1280x960 at y=32";

    ASSERT_TRUE(krvl::x11::move_resize(display_, "Karvelo", 100, 100, 800, 480, error)) << error;
    w = wait_window("Karvelo (PC) | ", 800, 480);
    const auto bars_beside = [&](const Screen& now) {
        const int x = w.x, y = w.y;
        return lit_share(now, x, y, x + 80, y + 480) == 0.0 && lit_share(now, x + 720, y, x + 800, y + 480) == 0.0 &&
               lit_share(now, x + 80, y, x + 81, y + 470) > 0.5 && lit_share(now, x + 719, y, x + 720, y + 470) > 0.5 &&
               lit_share(now, x + 80, y, x + 720, y + 1) > 0.5 && lit_share(now, x + 80, y + 470, x + 720, y + 471) > 0.5;
    };
    EXPECT_TRUE(screen_until(s, bars_beside)) << "800x480 is not drawn as 640x480 at x=80";

    end_with_escape();
}

TEST_F(GameWindowOnX11, WindowsBuildUnderWineShowsTheFrameAndGoesFullScreen) {
    prepare(windows_product_dir(), "krvl_native.exe");
    if (IsSkipped() || HasFatalFailure()) return;
    start_wine_game();
    check_window_and_hotkeys();
    if (HasFatalFailure()) return;
    check_controls_mapper();
    if (HasFatalFailure()) return;

    // F11: borderless over the whole 1280x1024 screen, letterboxed.
    key("F11");
    WindowInfo w = wait_window("Karvelo (PC) | ", 1280, 1024);
    Screen s;
    EXPECT_TRUE(screen_until(s, bars_above_and_below)) << "full screen is not drawn as 1280x960 at y=32";
    // F2 in full screen leaves it and sets a 640x480 client area.
    key("F2");
    w = wait_window("Karvelo (PC) | ", 640, 480);
    end_with_escape();
}

} // namespace
