// The bridge's life cycle: init and destroy, connect and disconnect, status text, line-speed
// settings, statistics and the bell flag.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridge/bridge_internal.h"
#include "console/halcy_internal.h"
#include "extensions/extensions_internal.h"
#include "quillex/conn_internal.h"
#include "quillexcore/quillex.h"
#include "quillexcore/runtime_base.h"
#include "runtime/runtime_internal.h"

// The bridge locks are plain mutexes that live as long as the library: they exist before the
// first export runs, so two threads calling quillex_init at once cannot create them twice.
std::mutex g_lock;

std::atomic<int32_t> g_initialized{0};
std::atomic<int32_t> g_connected{0};
halcy_state *g_halcy = nullptr;
screen_cell *g_scrollback = nullptr;
int32_t g_screen_mode = 1;
int32_t g_emulation = 0;
char g_font_name[256] = "Codepage 437 English";
int32_t g_bell_detected = 0;
bool g_size_set_before_init = false;

std::atomic<uint64_t> g_bytes_sent{0};
std::atomic<uint64_t> g_bytes_received{0};
std::atomic<int64_t> g_connect_time_ms{0};
std::atomic<int32_t> g_emulated_bps{0};
std::atomic<int32_t> g_host_bps{0};
std::atomic<int32_t> g_snapshot_waiting{0};
std::atomic<uint64_t> g_process_holds{0};
std::atomic<uint64_t> g_overtaken_max{0};
std::atomic<int32_t> g_key_modes{0};
std::atomic<int32_t> g_engine_font_id{-1};

namespace {

int32_t g_hide_status_line = 1; // g_lock
int32_t g_ssh_blank_login = 0;  // g_lock

// A connect is between its checks and the end of conn_connect (written under g_lock, read by a
// disconnect that waits for it without the lock).
std::atomic<bool> g_connecting{false};
// A disconnect or destroy asked the pending connect to give up.
std::atomic<bool> g_connect_abort{false};
// Connects begun (written under g_lock): a disconnect makes the connect pending when it came give
// up, never one that another thread began after that one returned.
std::atomic<uint64_t> g_connects_begun{0};

constexpr uint32_t k_base_palette[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                         0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                         0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

const char *protocol_name(int type) {
    switch (type) {
    case CONN_TYPE_RAW: return "Raw";
    case CONN_TYPE_SSH: return "SSH";
    case CONN_TYPE_TELNETS: return "TelnetS";
    case CONN_TYPE_WEBSOCKET: return "WebSocket";
    case CONN_TYPE_WEBSOCKETS: return "Secure WebSocket";
    default: return "Telnet";
    }
}

// Copies text into a field of `size` bytes; false (nothing written) when it does not fit whole.
// A host name, user name or password cut short would name another host or account.
bool store_text(char *field, size_t size, const char *text) {
    size_t len = strlen(text);
    if (len >= size)
        return false;
    memcpy(field, text, len + 1);
    return true;
}

// Makes a connect pending on another thread give up, and waits until it has (lock released while
// waiting, held again on return). conn_connect clears the connection layer's stop flag when it
// starts, so a flag set just before that would be lost: it is set again every millisecond until
// the connect has returned, and only while that connect is pending: a host thread that connects
// again at once must not find its new connect stopped too, and the one after, for as long as each
// begins within the millisecond. With `every`, connects begun meanwhile are stopped as well, until
// none is pending (destroy, which must not tear down what a connect uses).
void abort_pending_connect(std::unique_lock<std::mutex> &lock, bool every) {
    for (;;) {
        const uint64_t pending = g_connects_begun.load();
        auto still_pending = [pending] {
            return g_connecting.load() && g_connects_begun.load() == pending;
        };
        if (!still_pending())
            return;
        g_connect_abort.store(true);
        lock.unlock();
        while (still_pending()) {
            conn_set_terminate();
            usleep(1000);
        }
        host_relock(lock);
        if (!every)
            return;
    }
}

// Disconnect and destroy: the extension state, key modes and held keys of the session.
void reset_session_state() {
    bridge_drop_held();
    linux_apc_session_reset();
    quarn_session_reset();
    g_key_modes.store(0);
    keyev_clear_pressed();
    bridge_end_log_runs();
}

void set_nodelay() {
    int on = 1;
    int fd = rlogin_sock_load();
    if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        bridge_log(qx_log::WARNING, "setsockopt(TCP_NODELAY) failed: %s\n", strerror(errno));
}

} // namespace

uint64_t bridge_take_overtaken_max() { return g_overtaken_max.exchange(0); }

int64_t bridge_epoch_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t bridge_monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t bridge_monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Every new engine starts on a blank screen: the link map must not keep ids on cells that the
// old engine's text occupied.
halcy_state *bridge_new_engine(screen_cell *scrollback, int width, int height) {
    osc_ext_screen_replaced();
    halcy_state *engine = halcy_init(height, width, 1, 1, SCROLLBACK_ROWS, scrollback_cols(width),
                                     scrollback, g_emulation);
    if (engine != nullptr)
        halcy_start(engine);
    return engine;
}

void bridge_note_engine_font() {
    int id = -1;
    if (g_halcy != nullptr) {
        int slot = g_halcy->font_slots[0];
        if (slot >= 0 && slot <= 255 && conio_fontdata[slot].desc != nullptr)
            id = slot;
    }
    g_engine_font_id.store(id);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

int quillex_init(void) noexcept {
    bridge_log(qx_log::INFO, "quillex_init called\n");
    zeb_debug_log("=== quillex_init: ZEB debug logging active (logpath=%s) ===",
                  zeb_debug_logpath());
    const auto guard = host_lock();
    if (g_initialized.load()) {
        bridge_log(qx_log::INFO, "Already initialized\n");
        return 1;
    }
    bridge_log(qx_log::INFO, "Initializing cryptlib for SSH support\n");
    init_crypt();
    bridge_install_console_hooks();
    if (initvidkit(0) != 0) {
        bridge_log(qx_log::ERR, "Failed to initialize vidkit\n");
        return 0;
    }
    const int width = g_term_width.load(), height = g_term_height.load();
    // A size the host chose before init is the console's size too, so that the engine never
    // draws on a console of another size.
    if (g_size_set_before_init && linux_vidkit_resize(width, height) != 0) {
        bridge_log(qx_log::ERR, "Failed to size the console to %dx%d\n", width, height);
        return 0;
    }
    const size_t cols = size_t(scrollback_cols(width));
    const size_t bytes = cols * SCROLLBACK_ROWS * sizeof(screen_cell);
    if (bytes > SCROLLBACK_MAX_BYTES) {
        bridge_log(qx_log::ERR, "Scrollback buffer too large: %zu bytes (max: %d)\n", bytes,
                   int(SCROLLBACK_MAX_BYTES));
        return 0;
    }
    g_scrollback = static_cast<screen_cell *>(calloc(1, bytes));
    if (g_scrollback == nullptr) {
        bridge_log(qx_log::ERR, "Failed to allocate scrollback buffer\n");
        return 0;
    }
    g_halcy = bridge_new_engine(g_scrollback, width, height);
    if (g_halcy == nullptr) {
        bridge_log(qx_log::ERR, "Failed to initialize halcy\n");
        free(g_scrollback);
        g_scrollback = nullptr;
        return 0;
    }
    bridge_note_engine_font();
    g_initialized.store(1);
    bridge_log(qx_log::INFO, "Terminal initialized: %dx%d\n", width, height);
    return 1;
}

void quillex_destroy(void) noexcept {
    bridge_log(qx_log::INFO, "quillex_destroy called\n");
    auto lock = host_lock();
    abort_pending_connect(lock, true);
    if (g_connected.load()) {
        conn_close();
        g_connected.store(0);
    }
    if (g_halcy != nullptr) {
        halcy_end(g_halcy, 0);
        g_halcy = nullptr;
    }
    bridge_note_engine_font();
    reset_session_state();
    // A mouse mode the old remote asked for must not make the next session send reports.
    mouse_bridge_reset();
    free(g_scrollback);
    g_scrollback = nullptr;
    linux_vidkit_cleanup();
    g_current_font_id = 0;
    safe_snprintf(g_font_name, sizeof g_font_name, "%s", "Codepage 437 English");
    g_bytes_sent.store(0);
    g_bytes_received.store(0);
    g_connect_time_ms.store(0);
    g_bell_detected = 0;
    bridge_reset_zmodem();
    audio_queue_clear();
    session_log_reset();
    g_initialized.store(0);
    g_size_set_before_init = false;
    g_term_width.store(80);
    g_term_height.store(24);
    lock.unlock();
    // The media work the sessions left going is stopped, and its threads end, off the lock.
    linux_apc_shutdown();
    bridge_log(qx_log::INFO, "Cleanup complete\n");
}

// ---------------------------------------------------------------------------------------------
// Connect and disconnect

int quillex_connect(const char *host, int port, int protocol, const char *user,
                    const char *password) noexcept {
    bridge_log(qx_log::INFO, "quillex_connect called (protocol=%d)\n", protocol);
    auto lock = host_lock();
    if (!g_initialized.load()) {
        bridge_log(qx_log::ERR, "Not initialized\n");
        return 0;
    }
    if (g_connected.load()) {
        bridge_log(qx_log::ERR, "Already connected\n");
        return 0;
    }
    if (g_connecting.load()) {
        bridge_log(qx_log::ERR, "A connection attempt is already in progress\n");
        return 0;
    }
    if (host == nullptr) {
        bridge_log(qx_log::ERR, "Host string is NULL\n");
        return 0;
    }
    if (port < 1 || port > 65535) {
        bridge_log(qx_log::ERR, "Invalid port number: %d (must be 1-65535)\n", port);
        return 0;
    }
    const bool ssh = protocol == CONN_TYPE_SSH;
    const bool have_user = ssh && user != nullptr && user[0] != '\0';
    const bool have_password = ssh && password != nullptr && password[0] != '\0';
    if (strlen(host) >= sizeof g_bbs_config.address) {
        bridge_log(qx_log::ERR, "Host name too long: %zu characters (max %zu)\n", strlen(host),
                   sizeof g_bbs_config.address - 1);
        return 0;
    }
    if (have_user && strlen(user) >= sizeof g_bbs_config.user) {
        bridge_log(qx_log::ERR, "SSH username too long: %zu characters (max %zu)\n", strlen(user),
                   sizeof g_bbs_config.user - 1);
        return 0;
    }
    if (have_password && strlen(password) >= sizeof g_bbs_config.password) {
        bridge_log(qx_log::ERR, "SSH password too long: %zu characters (max %zu)\n",
                   strlen(password), sizeof g_bbs_config.password - 1);
        return 0;
    }

    bbs_entry &e = g_bbs_config;
    memset(&e, 0, sizeof e);
    store_text(e.entry_name, sizeof e.entry_name, "Linux Connection");
    store_text(e.address, sizeof e.address, host);
    e.port = uint16_t(port);
    switch (protocol) {
    case CONN_TYPE_SSH:
        e.connection_type = CONN_TYPE_SSH;
        bridge_log(qx_log::INFO, "SSH connection requested\n");
        if (have_user) {
            store_text(e.user, sizeof e.user, user);
            bridge_log(qx_log::INFO, "SSH username set: %s\n", e.user);
        }
        if (have_password) {
            store_text(e.password, sizeof e.password, password);
            bridge_log(qx_log::INFO, "SSH password set (length=%zu)\n", strlen(password));
        }
        ssh_blank_login = g_ssh_blank_login;
        ssh_offer_key = 0;
        if (g_ssh_blank_login)
            bridge_log(qx_log::INFO, "SSH blank login\n");
        break;
    case CONN_TYPE_TELNETS:
        e.connection_type = CONN_TYPE_TELNETS;
        bridge_log(qx_log::INFO, "TelnetS connection requested\n");
        break;
    case CONN_TYPE_RAW:
        e.connection_type = CONN_TYPE_RAW;
        bridge_log(qx_log::INFO, "Raw (no telnet negotiation) connection requested\n");
        break;
    case CONN_TYPE_WEBSOCKET:
    case CONN_TYPE_WEBSOCKETS:
        websocket_log_cb = websocket_bridge_log;
        e.connection_type = protocol;
        bridge_log(qx_log::INFO, "%s connection requested\n", protocol_name(protocol));
        break;
    default: e.connection_type = CONN_TYPE_TELNET; break;
    }
    bridge_prepare_known_host(&e);
    e.hidepopups = 1;
    e.address_family = 0;
    e.screen_mode = g_screen_mode;
    e.nostatus = g_hide_status_line;
    safe_snprintf(e.font, sizeof e.font, "%s", g_font_name);
    memcpy(e.base_palette, k_base_palette, sizeof k_base_palette);

    const int type = e.connection_type;
    bridge_log(qx_log::INFO, "Connecting to %s:%d (type=%d)\n", e.address, port, type);
    ssh_debug_clear_log();
    conn_status_note(nullptr);
    ssh_debug_log("=== SSH Connection Attempt ===\n");
    ssh_debug_log("Host: %s  Port: %d  Protocol: %d (%s)\n", e.address, port, type,
                  protocol_name(type));
    ssh_debug_log("Username: '%s'  Password: %s  Screen: %dx%d\n",
                  user != nullptr ? user : "(none)",
                  password != nullptr && password[0] != '\0' ? "provided" : "none",
                  g_term_width.load(), g_term_height.load());
    // A mouse mode left from an earlier session must not send reports to this remote.
    mouse_bridge_reset();

    g_connect_abort.store(false);
    g_connects_begun.fetch_add(1);
    g_connecting.store(true);
    lock.unlock();
    uint8_t failed = conn_connect(&e);
    host_relock(lock);
    // Authentication is over either way; the password is not kept in memory longer than needed.
    explicit_bzero(e.password, sizeof e.password);
    if (!failed && g_connect_abort.load()) {
        conn_close();
        failed = 1;
    }
    if (failed) {
        g_connecting.store(false);
        bridge_log(qx_log::ERR, "Connection failed (terminated=%d)\n", 1);
        ssh_debug_log("\n=== Connection FAILED ===\n");
        return 0;
    }
    g_connected.store(1);
    g_connecting.store(false);
    g_bytes_sent.store(0);
    g_bytes_received.store(0);
    g_connect_time_ms.store(bridge_epoch_ms());
    g_host_bps.store(0);
    bridge_reset_pacing();
    if (type == CONN_TYPE_TELNET || type == CONN_TYPE_RAW)
        set_nodelay();
    bridge_log(qx_log::INFO, "Connected successfully\n");
    ssh_debug_log("\n=== Connection SUCCEEDED ===\n");
    return 1;
}

void quillex_disconnect(void) noexcept {
    bridge_log(qx_log::INFO, "quillex_disconnect called\n");
    // Set before the lock is taken: a connect running without the lock sees it and gives up.
    g_connect_abort.store(true);
    conn_set_terminate();
    auto lock = host_lock();
    const uint64_t begun = g_connects_begun.load();
    abort_pending_connect(lock, false);
    // A connect that another thread began while this one waited is not this disconnect's.
    if (!g_connected.load() || g_connects_begun.load() != begun)
        return;
    conn_close();
    g_connected.store(0);
    // A note of the session (its server's identity not remembered) ends with it; a failed
    // connect's reason stays until the next connect.
    conn_status_note(nullptr);
    bridge_log(qx_log::INFO, "Disconnected\n");
    reset_session_state();
    mouse_bridge_reset();
}

int quillex_is_connected(void) noexcept {
    const auto guard = host_lock();
    return g_connected.load() && conn_connected() ? 1 : 0;
}

// Taken under g_lock, so the record is never read while a connect fills it.
int quillex_get_status_info(char *buffer, int size) noexcept {
    if (buffer == nullptr || size < 1)
        return 0;
    char text[256];
    {
        const auto guard = host_lock();
        if (!g_initialized.load())
            safe_snprintf(text, sizeof text, "Not initialized");
        else if (g_connected.load())
            safe_snprintf(text, sizeof text, "Connected to %s:%d (%dx%d)", g_bbs_config.address,
                          int(g_bbs_config.port), g_term_width.load(), g_term_height.load());
        else
            safe_snprintf(text, sizeof text, "Disconnected");
    }
    // What the connection had to say: why the last connect failed (a changed server key), or,
    // while connected, that the server's identity could not be remembered.
    char note[256];
    if (conn_status_note_get(note, sizeof note) != 0) {
        char plain[sizeof text];
        memcpy(plain, text, sizeof text);
        if (strcmp(plain, "Disconnected") == 0)
            safe_snprintf(text, sizeof text, "Disconnected: %s", note);
        else if (strncmp(plain, "Connected to ", 13) == 0)
            safe_snprintf(text, sizeof text, "%s; %s", plain, note);
    }
    size_t n = std::min(strlen(text), size_t(size) - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return int(n);
}

void quillex_set_ssh_blank_login(int on) noexcept {
    const auto guard = host_lock();
    g_ssh_blank_login = on != 0;
    bridge_log(qx_log::INFO, "SSH blank login set to: %d\n", g_ssh_blank_login);
}

void quillex_set_hide_status_line(int on) noexcept {
    const auto guard = host_lock();
    g_hide_status_line = on != 0;
    bridge_log(qx_log::INFO, "Hide status line set to: %d\n", g_hide_status_line);
}

void quillex_push_input(const uint8_t *bytes, int length) noexcept {
    if (bytes != nullptr && length > 0)
        linux_vidkit_push_input_buffer(bytes, length);
}

// ---------------------------------------------------------------------------------------------
// Line speed, statistics, bell

void quillex_set_emulated_bps(int bps) noexcept { g_emulated_bps.exchange(bps > 0 ? bps : 0); }

int quillex_get_effective_bps(void) noexcept {
    int emulated = g_emulated_bps.load();
    return emulated > 0 ? emulated : g_host_bps.load();
}

int quillex_get_connection_stats(connection_stats *stats) noexcept {
    if (stats == nullptr)
        return 0;
    stats->bytes_sent = g_bytes_sent.load();
    stats->bytes_received = g_bytes_received.load();
    stats->connect_time_ms = g_connect_time_ms.load();
    stats->now_ms = bridge_epoch_ms();
    return 1;
}

int quillex_check_bell(void) noexcept {
    const auto guard = host_lock();
    int was = g_bell_detected;
    g_bell_detected = 0;
    return was != 0 ? 1 : 0;
}
