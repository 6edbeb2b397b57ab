// Telnet stream filters and option negotiation.
//
// The receive filter is a resumable state machine over whole chunks: a command, a
// subnegotiation or a carriage return that ends one chunk is carried in telnet_cmd/telnet_cmdlen
// into the next. Between commands the plain data is located with memchr and copied in one piece,
// so a chunk of text costs a scan and a copy, never a per-byte branch.
#include "quillex/telnet_io.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "quillex/conn_internal.h"

using namespace telnet;

extern "C" {
QX_EXPORT uint8_t telnet_local_option[256];
QX_EXPORT uint8_t telnet_remote_option[256];
QX_EXPORT uint8_t telnet_cmd[CMD_MAX];
QX_EXPORT int32_t telnet_cmdlen;
QX_EXPORT uint8_t telnet_no_binary;
QX_EXPORT uint8_t telnet_deferred;
QX_EXPORT int32_t telnet_log_level;
QX_EXPORT char term_name[32];
}

namespace {

// Guards both option tables. The hot paths never take it: they read the two atomic BINARY
// states below, which are written under it together with the tables.
std::mutex option_lock;
std::atomic<bool> remote_binary{false}; // telnet_remote_option[BINARY] == WILL
std::atomic<bool> local_binary{false};  // telnet_local_option[BINARY] == DO

// Send filter: the last byte of the previous call was a CR sent as CR LF (or an LF dropped after
// one), so an LF opening the next call belongs to it. Senders may run on several threads.
std::atomic<bool> last_was_lf{false};

// Inside a subnegotiation: the previous byte was an IAC that is not itself an escaped 0xFF.
// Reader thread only, like telnet_cmd.
bool sb_after_iac = false;

// Negotiation answers are 3 bytes; a window-size report is at most 14 (every size byte doubled).
constexpr size_t ANSWER_MAX = 3 + 14;

// The log of this module: "Telnet LEVEL text" lines in the connection log, when one is open and the
// line's level is within the connection's telnet log level.
__attribute__((format(printf, 2, 3))) void lprintf(int level, const char *format, ...) {
    if (log_fp == nullptr || level > telnet_log_level)
        return;
    va_list args;
    va_start(args, format);
    qx_log::vline_to(log_fp, qx_log::TELNET, level, format, args);
    va_end(args);
}

// Appends b to a subnegotiation being built, doubled when it is IAC so that the peer reads it
// as data and not as the end of the subnegotiation.
size_t put_sb_byte(uint8_t *out, size_t at, uint8_t b) {
    out[at++] = b;
    if (b == IAC)
        out[at++] = IAC;
    return at;
}

// The window-size report IAC SB NAWS w16 h16 IAC SE, with 0xFF size bytes doubled. Returns its
// length.
size_t build_naws(uint8_t *out) {
    int width = 0, height = 0;
    get_halcy_size(&width, &height);
    auto clamp16 = [](int v) { return static_cast<unsigned>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v); };
    const unsigned w = clamp16(width), h = clamp16(height);
    size_t n = 0;
    out[n++] = IAC;
    out[n++] = SB;
    out[n++] = NAWS;
    n = put_sb_byte(out, n, static_cast<uint8_t>(w >> 8));
    n = put_sb_byte(out, n, static_cast<uint8_t>(w & 0xFF));
    n = put_sb_byte(out, n, static_cast<uint8_t>(h >> 8));
    n = put_sb_byte(out, n, static_cast<uint8_t>(h & 0xFF));
    out[n++] = IAC;
    out[n++] = SE;
    lprintf(6, "TX: Window Size is %u x %u", w, h);
    return n;
}

// Recomputes the connection's binary_mode and the filters' copies after a change of a BINARY
// entry. Called with option_lock held.
void binary_changed() {
    const bool remote = telnet_remote_option[BINARY] == WILL;
    const bool local = telnet_local_option[BINARY] == DO;
    remote_binary.store(remote, std::memory_order_relaxed);
    local_binary.store(local, std::memory_order_relaxed);
    conn_set_binary_mode(remote && local);
}

bool accepted(uint32_t mask, uint8_t option) { return option < 32 && (mask >> option & 1u); }

// Handles IAC verb option from the peer. Answers are queued after the tables are updated,
// outside the lock.
void negotiate(uint8_t verb, uint8_t option) {
    lprintf(6, "RX: %s %s", telnet_cmd_desc(verb), telnet_opt_desc(option));
    const bool about_us = verb == DO || verb == DONT;
    uint8_t *table = about_us ? telnet_local_option : telnet_remote_option;
    const uint32_t mask = about_us ? LOCAL_ACCEPT_MASK : REMOTE_ACCEPT_MASK;
    uint8_t answer = 0;
    {
        std::lock_guard<std::mutex> guard(option_lock);
        if (table[option] != verb) {
            if (accepted(mask, option)) {
                table[option] = verb;
                answer = telnet_opt_ack(verb);
                if (option == BINARY)
                    binary_changed();
            } else if (verb == DO || verb == WILL) {
                answer = telnet_opt_nak(verb);
            }
        }
    }
    if (answer != 0)
        send_telnet_cmd(answer, option);
    // Every DO NAWS is answered with the size, also when NAWS was agreed already.
    if (verb == DO && option == NAWS) {
        uint8_t report[ANSWER_MAX];
        putcom(report, build_naws(report));
    }
}

// A complete subnegotiation is in telnet_cmd (IAC SB option ...). Only TTYPE SEND is answered.
void subnegotiation_done() {
    if (telnet_cmdlen < 4 || telnet_cmd[2] != TTYPE || telnet_cmd[3] != SEND)
        return;
    // IAC SB TTYPE IS name IAC SE. The IS byte is 0, so the length is counted, never taken from
    // the text; a 0xFF in the name is doubled.
    uint8_t reply[6 + 2 * sizeof term_name];
    size_t n = 0;
    reply[n++] = IAC;
    reply[n++] = SB;
    reply[n++] = TTYPE;
    reply[n++] = IS;
    for (size_t i = 0; i < sizeof term_name - 1 && term_name[i] != '\0'; i++)
        n = put_sb_byte(reply, n, static_cast<uint8_t>(term_name[i]));
    reply[n++] = IAC;
    reply[n++] = SE;
    putcom(reply, n);
    lprintf(6, "TX: Terminal Type is %s", term_name);
    request_telnet_opt(WILL, NAWS);
}

void reset_command() {
    telnet_cmdlen = 0;
    sb_after_iac = false;
}

void keep_command_byte(uint8_t b) {
    if (telnet_cmdlen < static_cast<int32_t>(CMD_MAX))
        telnet_cmd[telnet_cmdlen++] = b;
}

// Feeds one byte to a pending command or CR (telnet_cmdlen > 0). Returns the new output end.
// `binary` is refreshed by the caller after a negotiation.
uint8_t *command_byte(uint8_t b, uint8_t *o) {
    const uint8_t first = telnet_cmd[0];
    if (first == CR) {
        // CR NUL is a bare CR; CR IAC goes on with the command; CR x is CR and x.
        *o++ = CR;
        reset_command();
        if (b == IAC) {
            telnet_cmd[0] = IAC;
            telnet_cmdlen = 1;
        } else if (b != NUL) {
            *o++ = b;
        }
        return o;
    }
    if (telnet_cmdlen == 1) { // after IAC
        if (b == IAC) {
            *o++ = IAC;
            reset_command();
        } else if (b == SB || (b >= WILL && b <= DONT)) {
            telnet_cmd[telnet_cmdlen++] = b;
            sb_after_iac = false;
        } else {
            reset_command(); // NOP to GA, or a stray byte: dropped
        }
        return o;
    }
    const uint8_t kind = telnet_cmd[1];
    if (kind != SB) { // IAC verb, this is the option
        reset_command();
        negotiate(kind, b);
        return o;
    }
    // Subnegotiation: IAC SE ends it; IAC IAC is an escaped 0xFF inside it.
    if (sb_after_iac) {
        sb_after_iac = false;
        if (b == SE) {
            subnegotiation_done();
            reset_command();
            return o;
        }
    } else if (b == IAC) {
        sb_after_iac = true;
    }
    keep_command_byte(b);
    return o;
}

// First byte in [p, end) that the data state must stop at: IAC, and outside binary CR too.
// next_iac caches the position of the next IAC (end when none; nullptr before the first scan)
// across calls within a chunk.
const uint8_t *find_stop(const uint8_t *p, const uint8_t *end, bool binary,
                         const uint8_t *&next_iac) {
    if (next_iac == nullptr || next_iac < p) {
        const void *hit = std::memchr(p, IAC, static_cast<size_t>(end - p));
        next_iac = hit ? static_cast<const uint8_t *>(hit) : end;
    }
    if (binary || next_iac == p)
        return next_iac;
    const void *cr = std::memchr(p, CR, static_cast<size_t>(next_iac - p));
    return cr ? static_cast<const uint8_t *>(cr) : next_iac;
}

} // namespace

int putcom(const uint8_t *data, size_t length) {
    // Never waits: the filter that answers runs on the thread that processes received data, and a
    // remote that does not read its answers must not stall it. An answer that finds no room is
    // dropped (the connection layer counts the drops and logs each run of them once).
    return conn_queue_answer(data, length) ? static_cast<int>(length) : 0;
}

void send_telnet_cmd(uint8_t cmd, uint8_t option) {
    const uint8_t bytes[3] = {IAC, cmd, option};
    if (cmd > SB) {
        putcom(bytes, 3);
        lprintf(6, "TX: %s %s", telnet_cmd_desc(cmd), telnet_opt_desc(option));
    } else {
        putcom(bytes, 2);
        lprintf(6, "TX: %s", telnet_cmd_desc(cmd));
    }
}

void request_telnet_opt(uint8_t verb, uint8_t option) {
    const uint8_t expected = telnet_opt_ack(verb);
    {
        std::lock_guard<std::mutex> guard(option_lock);
        uint8_t &entry = (verb == DO || verb == DONT) ? telnet_remote_option[option]
                                                      : telnet_local_option[option];
        if (entry == expected)
            return;
        entry = expected;
        if (option == BINARY)
            binary_changed();
    }
    send_telnet_cmd(verb, option);
}

void send_initial_state(void) {
    request_telnet_opt(WILL, SGA);
    request_telnet_opt(DO, SGA);
    if (!telnet_no_binary) {
        request_telnet_opt(WILL, BINARY);
        request_telnet_opt(DO, BINARY);
    }
    request_telnet_opt(DO, ECHO);
    telnet_deferred = 0;
}

const uint8_t *telnet_interpret(const uint8_t *data, size_t length, uint8_t *out,
                                size_t *out_length) {
    if (length == 0) {
        *out_length = 0;
        return data;
    }
    const uint8_t *p = data;
    const uint8_t *const end = data + length;
    const uint8_t *next_iac = nullptr;
    bool binary = remote_binary.load(std::memory_order_relaxed);
    const uint8_t *stop = nullptr; // where the data run starting at p ends, when known
    if (telnet_cmdlen == 0) {
        stop = find_stop(p, end, binary, next_iac);
        if (stop == end) {
            *out_length = length;
            return data;
        }
    }
    uint8_t *o = out;
    while (p < end) {
        if (telnet_cmdlen > 0) {
            const bool negotiation = telnet_cmdlen == 2 && telnet_cmd[1] != SB;
            o = command_byte(*p++, o);
            if (negotiation)
                binary = remote_binary.load(std::memory_order_relaxed);
            continue;
        }
        if (stop == nullptr)
            stop = find_stop(p, end, binary, next_iac);
        std::memcpy(o, p, static_cast<size_t>(stop - p));
        o += stop - p;
        if (stop == end)
            break;
        p = stop + 1;
        // The pairs that make up most escapes, IAC IAC and CR followed by a data byte, are taken
        // here in one step; everything else goes through the command state.
        if (p < end && *stop == IAC && *p == IAC) {
            *o++ = IAC;
            p++;
        } else if (p < end && *stop == CR && *p != IAC) {
            *o++ = CR;
            if (*p != NUL)
                *o++ = *p;
            p++;
        } else {
            telnet_cmd[0] = *stop; // IAC, or CR outside binary
            telnet_cmdlen = 1;
        }
        stop = nullptr;
    }
    *out_length = static_cast<size_t>(o - out);
    return out;
}

uint8_t *telnet_rx_parse_cb(const uint8_t *data, size_t length, size_t *out_length) {
    auto *buffer = static_cast<uint8_t *>(std::malloc(length + 1));
    if (buffer == nullptr)
        return nullptr;
    size_t n = 0;
    if (telnet_interpret(data, length, buffer, &n) == data) {
        if (length > 0)
            std::memcpy(buffer, data, length);
        if (telnet_deferred)
            send_initial_state();
    }
    *out_length = n;
    return buffer;
}

size_t telnet_rx_filter_in_place(uint8_t *buf, size_t length) {
    const uint8_t *next_iac = nullptr;
    const bool binary = remote_binary.load(std::memory_order_relaxed);
    size_t n = length;
    // The test of telnet_interpret's own first step, without an output buffer to hand it.
    if (length == 0 ||
        (telnet_cmdlen == 0 && find_stop(buf, buf + length, binary, next_iac) == buf + length)) {
        if (telnet_deferred)
            send_initial_state();
        return n;
    }
    std::vector<uint8_t> out(length + 1);
    if (telnet_interpret(buf, length, out.data(), &n) == buf) {
        if (telnet_deferred)
            send_initial_state();
        return n;
    }
    std::memcpy(buf, out.data(), n);
    return n;
}

uint8_t *telnet_tx_parse_cb(const uint8_t *data, size_t length, size_t *out_length) {
    auto *buffer = static_cast<uint8_t *>(std::malloc(length > 0 ? 2 * length : 1));
    if (buffer == nullptr)
        return nullptr;
    const uint8_t *p = data;
    const uint8_t *const end = data + length;
    const bool binary = local_binary.load(std::memory_order_relaxed);
    if (last_was_lf.exchange(false, std::memory_order_relaxed) && p < end && *p == LF)
        p++;
    uint8_t *o = buffer;
    const uint8_t *next_iac = nullptr;
    bool after_cr = false; // the last byte handled was an expanded CR or an LF dropped after it
    while (p < end) {
        const uint8_t *stop = find_stop(p, end, binary, next_iac);
        if (stop != p) {
            std::memcpy(o, p, static_cast<size_t>(stop - p));
            o += stop - p;
            after_cr = false;
        }
        if (stop == end)
            break;
        p = stop + 1;
        if (*stop == IAC) {
            *o++ = IAC;
            *o++ = IAC;
            after_cr = false;
        } else {
            *o++ = CR;
            *o++ = LF;
            while (p < end && *p == LF)
                p++;
            after_cr = true;
        }
    }
    if (after_cr)
        last_was_lf.store(true, std::memory_order_relaxed);
    *out_length = static_cast<size_t>(o - buffer);
    return buffer;
}

void telnet_session_start(const bbs_entry *entry) {
    {
        std::lock_guard<std::mutex> guard(option_lock);
        std::memset(telnet_local_option, 0, sizeof telnet_local_option);
        std::memset(telnet_remote_option, 0, sizeof telnet_remote_option);
        binary_changed();
    }
    // Nothing of an earlier connection's stream may reach this one: a command or CR cut off when
    // it ended would otherwise swallow or alter the first bytes received now.
    reset_command();
    last_was_lf.store(false, std::memory_order_relaxed);
    conn_api.rx_parse_cb = telnet_rx_parse_cb;
    conn_api.tx_parse_cb = telnet_tx_parse_cb;
    telnet_deferred = entry->defer_telnet_negotiation ? 1 : 0;
    telnet_no_binary = entry->no_telnet_binary ? 1 : 0;
    const char *type = get_emulation_str(entry);
    std::snprintf(term_name, sizeof term_name, "%s", type != nullptr ? type : "");
}

extern "C" QX_EXPORT size_t telnet_expand(const uint8_t *in, size_t length, uint8_t *out,
                                          size_t out_size, bool expand_cr,
                                          const uint8_t **result) noexcept {
    if (length == 0) {
        *result = in;
        return 0;
    }
    const bool needs = std::memchr(in, IAC, length) != nullptr ||
                       (expand_cr && std::memchr(in, CR, length) != nullptr);
    if (!needs) {
        *result = in;
        return length;
    }
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        const uint8_t b = in[i];
        const bool pair = b == IAC || (expand_cr && b == CR);
        // A pair is written whole or not at all: half of one would change the meaning of what
        // follows.
        if (n + (pair ? 2 : 1) > out_size)
            break;
        out[n++] = b;
        if (b == IAC)
            out[n++] = IAC;
        else if (pair)
            out[n++] = LF;
    }
    *result = out;
    return n;
}
