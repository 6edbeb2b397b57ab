// qxhost: a terminal host for libquillexcore.so. It loads the library with dlopen, resolves every
// exported name, and drives it from threads as a desktop host does: a processing thread looping
// on quillex_wait_for_data / quillex_process_data, a render thread copying the screen at 60 Hz
// and an input thread sending keys. It runs interactively in a terminal, or replays a session
// and writes the final screen as text, as a cell dump and as a PNG.
#include <dlfcn.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxhost.h"

namespace {

using steady = std::chrono::steady_clock;

const char *const k_exports[] = {
#include "qxhost_exports.inc"
};

// One scheduled input: a text, a mouse event, a key event or the release of every held key.
enum input_kind { SEND_TEXT, SEND_MOUSE, SEND_KEY, SEND_RELEASE_ALL };
struct scheduled_send {
    int after_ms;
    std::string text;
    input_kind kind = SEND_TEXT;
    int args[4] = {0, 0, 0, 0};
};

struct options {
    std::string lib = QX_DEFAULT_LIB;
    std::string host = "127.0.0.1";
    int port = 0;
    int protocol = 4;
    std::string user, password; // SSH login
    std::string files_dir;      // the application files directory (known server keys)
    std::string ws_path;        // the WebSocket upgrade request's path (empty: the library's)
    bool blank_login = false;
    int width = 0, height = 0;
    int screen_mode = -1; // the host's screen-mode index, -1: leave the default
    int bps = 0;
    bool interactive = false;
    bool check_exports = false;
    int idle_exit_ms = 0; // replay: end this long after the last byte and the last input
    std::string until;    // replay: end once the screen shows this text
    int timeout_s = 120;  // replay: end after this long in any case
    std::vector<scheduled_send> sends;
    bool mouse = false;                       // mouse reports on (any --mouse)
    std::vector<std::pair<int, int>> link_at; // cells whose link is printed after the run
    std::string text_out, cells_out, png_out, pixels_out;
    bool stats = false;
    std::string audio_out; // --audio-pull: the mixer's PCM (s16le, stereo, 44100 Hz)
    channel_options channels;
};

qxhost_api api;
char *g_websocket_path = nullptr; // the library's 256-byte text
std::atomic<bool> g_stop{false};
std::atomic<int64_t> g_last_data_ms{0};
std::mutex g_screen_mutex; // the render thread's latest copy
screen_copy g_screen;
std::vector<double> g_copy_us; // render thread's copy times
std::atomic<int> g_zmodem_offers{0};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now().time_since_epoch())
        .count();
}

// "\r", "\n", "\e", "\t" and "\\" in a --send text.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 'e' ? '\x1b' : c == 't' ? '\t' : c;
    }
    return out;
}

void usage() {
    fputs("usage: qxhost --port N [--host H] [--proto N] [--size WxH] [--screen-mode N] [--bps N]\n"
          "              [--user U --password P] [--blank-login] [--files-dir D] [--path P]\n"
          "              [--interactive | --send MS:TEXT ... --idle-exit MS --until TEXT\n"
          "               --timeout S]\n"
          "              [--text FILE] [--cells FILE] [--png FILE] [--pixels FILE] [--stats]\n"
          "              [--lib PATH]\n"
          "              [--cache DIR] [--quarn-caps TEXT] [--wm] [--apc-audio] [--queues FILE]\n"
          "              [--audio-pull FILE]\n"
          "              [--quarn-dir DIR [--quarnhost PATH [--quarn-input FILE]\n"
          "               [--quarn-wait S]]]\n"
          "              [--mouse MS:TYPE,BUTTON,X,Y ...] [--key MS:CODE,PRESSED ...]\n"
          "              [--release-all MS] [--link-at COL,ROW ...]\n"
          "       qxhost --check-exports [--lib PATH]\n"
          "Interactive: keys go to the remote; Ctrl-] quits.\n",
          stderr);
}

bool parse(int argc, char **argv, options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--lib")
            o.lib = next();
        else if (a == "--host")
            o.host = next();
        else if (a == "--port")
            o.port = atoi(next().c_str());
        else if (a == "--proto")
            o.protocol = atoi(next().c_str());
        else if (a == "--user")
            o.user = next();
        else if (a == "--password")
            o.password = next();
        else if (a == "--blank-login")
            o.blank_login = true;
        else if (a == "--files-dir")
            o.files_dir = next();
        else if (a == "--path") {
            o.ws_path = next();
            if (o.ws_path.empty() || o.ws_path.size() > 255)
                return false;
        } else if (a == "--size") {
            if (sscanf(next().c_str(), "%dx%d", &o.width, &o.height) != 2)
                return false;
        } else if (a == "--screen-mode")
            o.screen_mode = atoi(next().c_str());
        else if (a == "--bps")
            o.bps = atoi(next().c_str());
        else if (a == "--interactive")
            o.interactive = true;
        else if (a == "--check-exports")
            o.check_exports = true;
        else if (a == "--idle-exit")
            o.idle_exit_ms = atoi(next().c_str());
        else if (a == "--until")
            o.until = next();
        else if (a == "--timeout")
            o.timeout_s = atoi(next().c_str());
        else if (a == "--send") {
            std::string v = next();
            size_t colon = v.find(':');
            if (colon == std::string::npos)
                return false;
            o.sends.push_back({atoi(v.substr(0, colon).c_str()), unescape(v.substr(colon + 1))});
        } else if (a == "--mouse" || a == "--key" || a == "--release-all") {
            const std::string v = next();
            scheduled_send ev{atoi(v.c_str()), "", SEND_RELEASE_ALL, {0, 0, 0, 0}};
            const size_t colon = v.find(':');
            if (a == "--mouse") {
                ev.kind = SEND_MOUSE;
                o.mouse = true;
                if (colon == std::string::npos ||
                    sscanf(v.c_str() + colon + 1, "%d,%d,%d,%d", &ev.args[0], &ev.args[1],
                           &ev.args[2], &ev.args[3]) != 4)
                    return false;
            } else if (a == "--key") {
                ev.kind = SEND_KEY;
                if (colon == std::string::npos ||
                    sscanf(v.c_str() + colon + 1, "%d,%d", &ev.args[0], &ev.args[1]) != 2)
                    return false;
            }
            o.sends.push_back(ev);
        } else if (a == "--link-at") {
            int col = 0, row = 0;
            if (sscanf(next().c_str(), "%d,%d", &col, &row) != 2)
                return false;
            o.link_at.emplace_back(col, row);
        } else if (a == "--text")
            o.text_out = next();
        else if (a == "--cells")
            o.cells_out = next();
        else if (a == "--png")
            o.png_out = next();
        else if (a == "--pixels")
            o.pixels_out = next();
        else if (a == "--stats")
            o.stats = true;
        else if (a == "--cache")
            o.channels.cache_dir = next();
        else if (a == "--quarn-caps") {
            o.channels.quarn_caps = next();
            o.channels.quarn_caps_set = true;
        } else if (a == "--wm")
            o.channels.wm = true;
        else if (a == "--apc-audio")
            o.channels.apc_audio = true;
        else if (a == "--audio-pull")
            o.audio_out = next();
        else if (a == "--queues")
            o.channels.queue_log = next();
        else if (a == "--quarn-dir")
            o.channels.quarn_dir = next();
        else if (a == "--quarnhost")
            o.channels.quarnhost = next();
        else if (a == "--quarn-input") {
            FILE *f = fopen(next().c_str(), "rb");
            if (f == nullptr)
                return false;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                o.channels.quarn_input.append(buf, n);
            fclose(f);
        } else if (a == "--quarn-wait")
            o.channels.quarn_wait_s = atoi(next().c_str());
        else
            return false;
    }
    std::stable_sort(
        o.sends.begin(), o.sends.end(),
        [](const scheduled_send &a, const scheduled_send &b) { return a.after_ms < b.after_ms; });
    return o.check_exports || (o.port > 0 && o.port < 65536);
}

// Resolves every exported name (the library's whole surface) and the functions qxhost calls.
bool load_library(const std::string &path, bool report) {
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "qxhost: %s\n", dlerror());
        return false;
    }
    size_t missing = 0;
    for (const char *name : k_exports) {
        if (dlsym(lib, name) == nullptr) {
            fprintf(stderr, "qxhost: export missing: %s\n", name);
            ++missing;
        }
    }
#define QXHOST_RESOLVE(ret, name, params)                                                          \
    api.name = reinterpret_cast<ret(*) params>(dlsym(lib, #name));                                 \
    if (api.name == nullptr) {                                                                     \
        fprintf(stderr, "qxhost: export missing: %s\n", #name);                                    \
        ++missing;                                                                                 \
    }
    QXHOST_FUNCTIONS(QXHOST_RESOLVE)
#undef QXHOST_RESOLVE
    g_websocket_path = static_cast<char *>(dlsym(lib, "websocket_path"));
    if (g_websocket_path == nullptr) {
        fprintf(stderr, "qxhost: export missing: websocket_path\n");
        ++missing;
    }
    if (report)
        printf("qxhost: %zu exports resolved, %zu missing\n", sizeof k_exports / sizeof *k_exports,
               missing);
    return missing == 0;
}

screen_copy copy_screen() {
    screen_copy s;
    s.width = api.quillex_get_screen_width();
    s.height = api.quillex_get_screen_height();
    const size_t n = size_t(std::max(0, s.width * s.height));
    s.words.assign(n, 0);
    s.fg.assign(n, 0);
    s.bg.assign(n, 0);
    int got = api.quillex_get_screen_buffer_rgb(s.words.data(), s.fg.data(), s.bg.data(), int(n));
    if (got < int(n)) // resized between the size reads and the copy
        s.width = s.height = 0;
    s.cursor_x = api.quillex_get_cursor_x();
    s.cursor_y = api.quillex_get_cursor_y();
    s.cursor_visible = api.quillex_is_cursor_visible() != 0;
    return s;
}

// The whole pixel layer, for the final PNG.
void copy_layer(screen_copy &s) {
    int x, y, w, h, lw = 0, lh = 0;
    api.quillex_copy_sixel_pixels(nullptr, 0, 0, 0, 1, &x, &y, &w, &h, &lw, &lh);
    if (lw <= 0 || lh <= 0)
        return;
    s.layer.assign(size_t(lw) * size_t(lh), 0);
    if (api.quillex_copy_sixel_pixels(s.layer.data(), lw, lh, lw, 1, &x, &y, &w, &h, &lw, &lh) <=
        0) {
        s.layer.clear();
        return;
    }
    s.layer_width = lw;
    s.layer_height = lh;
}

font_bitmap current_font() {
    font_bitmap f;
    std::vector<uint8_t> buf(2 + 256 * 16);
    int n = api.quillex_get_font_bitmap(buf.data(), int(buf.size()));
    if (n > 2) {
        f.height = buf[1];
        f.glyphs.assign(buf.begin() + 2, buf.begin() + n);
    }
    return f;
}

// The processing thread: waits for data, processes batches, and ends when the remote has closed
// and everything received was processed (or when told to stop). Interactive, the screen stays
// up after the remote closed until the user quits.
void processing_thread(bool interactive) {
    while (!g_stop.load()) {
        api.quillex_wait_for_data(20);
        int r = api.quillex_process_data();
        // Bytes held behind a command whose work runs (a large image decoded in the background)
        // are not idleness: the replay ends only after they were processed too.
        if (r > 0 || (r == 0 && api.quillex_data_waiting() > 0)) {
            g_last_data_ms.store(now_ms());
        } else if (r == PROCESS_THROTTLED) {
            usleep(2000);
        } else if (r == PROCESS_ZMODEM_DOWNLOAD) {
            // No transfer support here: drop the start and carry on with the terminal.
            g_zmodem_offers.fetch_add(1);
            fputs("qxhost: ZMODEM download offered; not supported, skipped\n", stderr);
            api.quillex_push_zmodem_buffer();
        } else if (r == PROCESS_ZMODEM_UPLOAD_READY) {
            api.quillex_clear_zmodem_detected();
        } else if (r == 0 && !api.quillex_is_connected() && api.quillex_data_waiting() == 0) {
            if (!interactive)
                break;
            usleep(20000);
        }
        api.quillex_check_bell();
        channels_poll(api);
        char cmd[4096];
        while (api.quillex_check_audio_command() &&
               api.quillex_get_audio_command(cmd, sizeof cmd) > 0) {
        }
    }
    g_stop.store(true);
}

// The audio thread: pulls the mixer one period of 1024 frames at a time, in real time, as a
// sound card would, and writes the PCM to a file.
void audio_thread(const std::string &path) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        fprintf(stderr, "qxhost: cannot write %s\n", path.c_str());
        return;
    }
    constexpr int PERIOD = 1024;
    int16_t pcm[PERIOD * 2];
    auto next = steady::now();
    while (!g_stop.load()) {
        api.quillex_apc_audio_pull(pcm, PERIOD);
        fwrite(pcm, sizeof pcm, 1, f);
        next += std::chrono::microseconds(int64_t(PERIOD) * 1000000 / 44100);
        std::this_thread::sleep_until(next);
    }
    fclose(f);
}

// The render thread: copies the screen at 60 Hz when it changed; draws it when interactive.
void render_thread(bool interactive) {
    while (!g_stop.load()) {
        if (api.quillex_is_screen_dirty()) {
            auto t0 = steady::now();
            screen_copy s = copy_screen();
            double us = std::chrono::duration<double, std::micro>(steady::now() - t0).count();
            if (interactive && s.width > 0) {
                std::string out = screen_ansi(s);
                fwrite(out.data(), 1, out.size(), stdout);
                fflush(stdout);
            }
            std::lock_guard<std::mutex> guard(g_screen_mutex);
            g_copy_us.push_back(us);
            g_screen = std::move(s);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
}

// The input thread of a replay: sends each scheduled text at its time after connect.
void scripted_input(const std::vector<scheduled_send> &sends, int64_t start) {
    for (const auto &s : sends) {
        while (!g_stop.load() && now_ms() - start < s.after_ms)
            usleep(1000);
        if (g_stop.load())
            return;
        if (s.kind == SEND_MOUSE)
            api.quillex_mouse_event(s.args[0], s.args[1], s.args[2], s.args[3]);
        else if (s.kind == SEND_KEY)
            api.quillex_key_event(s.args[0], s.args[1]);
        else if (s.kind == SEND_RELEASE_ALL)
            api.quillex_key_release_all();
        else
            api.quillex_send_string(s.text.c_str());
    }
}

// The input thread of the interactive mode: the keyboard's bytes go to the remote.
void keyboard_input() {
    while (!g_stop.load()) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        uint8_t buf[256];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0)
            break;
        if (memchr(buf, 0x1D, size_t(n)) != nullptr) // Ctrl-]
            break;
        api.quillex_send_data(buf, int(n));
    }
    g_stop.store(true);
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// The pixel layer as a PAM file (RGB_ALPHA, alpha 0 where nothing was drawn), copied whole
// through the host's pixel export; an empty file when there is no layer.
bool write_pixels(const std::string &path) {
    int w = 0, h = 0;
    api.quillex_get_sixel_dimensions(&w, &h);
    std::string out;
    if (w > 0 && h > 0) {
        std::vector<uint32_t> px(size_t(w) * size_t(h));
        int x, y, cw, ch, lw, lh;
        if (api.quillex_copy_sixel_pixels(px.data(), w, h, w, 1, &x, &y, &cw, &ch, &lw, &lh) > 0) {
            out = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                  "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
            out.reserve(out.size() + px.size() * 4);
            for (uint32_t p : px)
                out += {char(p >> 16), char(p >> 8), char(p), char(p >> 24)};
        }
    }
    return write_file(path, out);
}

double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

int run(const options &o) {
    if (!o.files_dir.empty())
        api.quillex_set_files_dir(o.files_dir.c_str());
    if (!api.quillex_init())
        return 1;
    if (!o.ws_path.empty())
        memcpy(g_websocket_path, o.ws_path.c_str(), o.ws_path.size() + 1);
    api.quillex_set_ssh_blank_login(o.blank_login ? 1 : 0);
    if (o.width > 0)
        api.quillex_set_terminal_size(o.width, o.height);
    channels_setup(api, o.channels);
    if (o.screen_mode >= 0)
        api.quillex_set_screen_mode(o.screen_mode);
    api.quillex_set_emulated_bps(o.bps);
    api.quillex_mouse_set_enabled(o.mouse ? 1 : 0);
    termios saved{};
    const bool raw_tty = o.interactive && isatty(0) && tcgetattr(0, &saved) == 0;
    if (raw_tty) {
        termios raw = saved;
        cfmakeraw(&raw);
        tcsetattr(0, TCSANOW, &raw);
        fputs("\x1b[2J", stdout);
    }
    const int64_t start = now_ms();
    if (!api.quillex_connect(o.host.c_str(), o.port, o.protocol, o.user.c_str(),
                             o.password.c_str())) {
        if (raw_tty)
            tcsetattr(0, TCSANOW, &saved);
        char status[256] = "";
        api.quillex_get_status_info(status, sizeof status);
        fprintf(stderr, "qxhost: could not connect to %s:%d (%s)\n", o.host.c_str(), o.port,
                status);
        api.quillex_destroy();
        return 1;
    }
    g_last_data_ms.store(now_ms());
    std::thread processing(processing_thread, o.interactive);
    std::thread render(render_thread, o.interactive);
    std::thread audio =
        o.audio_out.empty() ? std::thread() : std::thread(audio_thread, o.audio_out);
    std::thread input =
        o.interactive ? std::thread(keyboard_input) : std::thread(scripted_input, o.sends, start);
    while (!g_stop.load()) {
        usleep(5000);
        if (o.interactive)
            continue;
        const int64_t t = now_ms();
        if (t - start > int64_t(o.timeout_s) * 1000)
            g_stop.store(true);
        int last_send = o.sends.empty() ? 0 : o.sends.back().after_ms;
        if (o.idle_exit_ms > 0 && t - start > int64_t(last_send) + o.idle_exit_ms &&
            t - g_last_data_ms.load() > o.idle_exit_ms)
            g_stop.store(true);
        // A quiet spell is no proof that a remote shell has answered (on a loaded machine it may
        // not even have started), so a script can wait for the answer itself.
        if (!o.until.empty()) {
            std::lock_guard<std::mutex> guard(g_screen_mutex);
            if (screen_text(g_screen).find(o.until) != std::string::npos)
                g_stop.store(true);
        }
    }
    processing.join();
    render.join();
    input.join();
    if (audio.joinable())
        audio.join();
    const double elapsed = double(now_ms() - start) / 1000.0;
    if (raw_tty) {
        tcsetattr(0, TCSANOW, &saved);
        fputs("\x1b[0m\r\n", stdout);
    }

    channels_poll(api);
    const std::string modules = channels_finish(o.channels.quarn_wait_s);
    screen_copy s = copy_screen();
    copy_layer(s);
    connection_stats st{};
    api.quillex_get_connection_stats(&st);
    int rc = 0;
    if (!o.text_out.empty() && !write_file(o.text_out, screen_text(s)))
        rc = 1;
    if (!o.cells_out.empty() && !write_file(o.cells_out, screen_cells(s)))
        rc = 1;
    if (!o.png_out.empty() && !write_png(o.png_out.c_str(), s, current_font()))
        rc = 1;
    if (!o.pixels_out.empty() && !write_pixels(o.pixels_out))
        rc = 1;
    if (o.stats) {
        std::lock_guard<std::mutex> guard(g_screen_mutex);
        printf("bytes_received=%llu bytes_sent=%llu elapsed_s=%.3f screen=%dx%d copies=%zu "
               "copy_p50_us=%.1f copy_p99_us=%.1f zmodem_offers=%d%s\n",
               static_cast<unsigned long long>(st.bytes_received),
               static_cast<unsigned long long>(st.bytes_sent), elapsed, s.width, s.height,
               g_copy_us.size(), percentile(g_copy_us, 0.5), percentile(g_copy_us, 0.99),
               g_zmodem_offers.load(), modules.c_str());
    }
    // 0-based cells: "link COL,ROW: URI", or "none".
    for (const auto &[col, row] : o.link_at) {
        char uri[4096];
        const int n = api.quillex_osc_link_at(col, row, -1, uri, sizeof uri, nullptr, nullptr);
        printf("link %d,%d: %s\n", col, row, n > 0 ? uri : "none");
    }
    api.quillex_disconnect();
    api.quillex_destroy();
    return rc;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    if (!load_library(o.lib, o.check_exports))
        return 1;
    return o.check_exports ? 0 : run(o);
}
