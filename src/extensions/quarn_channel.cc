// The QUARN channel: the stream filter that cuts module frames out of the received bytes before
// the terminal sees them, the "Vantrel:QUARN;" APC link (capability query and text messages),
// and the queue the host drains with quillex_quarn_poll.
//
// A frame is ESC "_Vantrel:QUARN;Bin;", the payload, ESC "\". In the payload "=" escapes the byte
// after it, which stands for itself minus 64 (so an ESC travels as "=" 0x5B); any other ESC that
// is not followed by "\" aborts the frame. Frames may span any number of batches; the opener's
// bytes are held while they match, and reach the terminal unchanged when they turn out not to
// be an opener.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "extensions/extensions_internal.h"

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr char k_opener[] = "\x1b_Vantrel:QUARN;Bin;";
constexpr size_t OPENER_LEN = sizeof k_opener - 1;
constexpr size_t FRAME_MAX = 66047;
constexpr size_t TEXT_MAX = 8191;
constexpr size_t CAPS_SIZE = 512;
constexpr char k_prefix[] = "Vantrel:QUARN;";
constexpr size_t PREFIX_LEN = sizeof k_prefix - 1;

// Form A: 4096 messages, byte total + length + 2 <= 32 MiB. The capability text shares its lock.
host_msg_queue g_queue(4096, size_t(32) << 20, 2, false);
char g_capabilities[CAPS_SIZE];

// Deframer state: one stream, touched only by the data thread (bridge lock held).
size_t g_match = 0; // opener bytes matched so far
bool g_in_frame = false;
bool g_frame_esc = false;      // the last frame byte was ESC
bool g_frame_unescape = false; // the last frame byte was "="
bool g_frame_overflow = false; // the frame outgrew the buffer: dropped at its end
size_t g_frame_len = 0;
uint8_t *g_frame = nullptr; // FRAME_MAX bytes, allocated at the first frame byte, kept

// The first ESC at or after p that is followed by "_" or ends the data (an opener may start
// there), or end. Sixteen positions at a time: art has an ESC every few bytes, openers are rare.
const uint8_t *find_opener_start(const uint8_t *p, const uint8_t *end) {
#if defined(__SSE2__)
    const __m128i esc = _mm_set1_epi8(char(ESC)), underscore = _mm_set1_epi8('_');
    for (; end - p >= 17; p += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        const int hits = _mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(here, esc), _mm_cmpeq_epi8(next, underscore)));
        if (hits != 0)
            return p + __builtin_ctz(unsigned(hits));
    }
#endif
    for (; p < end; ++p)
        if (*p == ESC && (p + 1 == end || p[1] == '_'))
            return p;
    return end;
}

// The first "=" or ESC at or after p in a frame's payload, or end.
const uint8_t *find_special(const uint8_t *p, const uint8_t *end) {
#if defined(__SSE2__)
    const __m128i esc = _mm_set1_epi8(char(ESC)), equals = _mm_set1_epi8('=');
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const int hits =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, esc), _mm_cmpeq_epi8(v, equals)));
        if (hits != 0)
            return p + __builtin_ctz(unsigned(hits));
    }
#endif
    for (; p < end; ++p)
        if (*p == ESC || *p == '=')
            return p;
    return end;
}

void frame_clear() {
    g_in_frame = g_frame_esc = g_frame_unescape = g_frame_overflow = false;
    g_frame_len = 0;
}

// Stores n payload bytes (already unescaped when n is 1); past the buffer the frame overflows.
inline void frame_store(const uint8_t *b, size_t n) {
    if (g_frame_overflow)
        return;
    if (g_frame == nullptr) {
        g_frame = static_cast<uint8_t *>(malloc(FRAME_MAX));
        if (g_frame == nullptr) {
            g_frame_overflow = true;
            return;
        }
    }
    if (n > FRAME_MAX - g_frame_len) {
        g_frame_overflow = true;
        return;
    }
    memcpy(g_frame + g_frame_len, b, n);
    g_frame_len += n;
}

void frame_end() {
    if (!g_frame_overflow && !g_frame_unescape && g_frame_len > 0) {
        std::lock_guard<std::mutex> guard(g_queue.mutex);
        g_queue.push2_locked(0x01, g_frame, g_frame_len);
    }
    frame_clear();
}

// Takes frame bytes from d[i..n); returns where the terminal's bytes resume: after the closing
// ESC "\", at the byte that aborted the frame (to be read again as terminal data), or n.
size_t frame_consume(const uint8_t *d, size_t i, size_t n) {
    while (i < n) {
        const uint8_t b = d[i];
        if (g_frame_esc) {
            g_frame_esc = false;
            if (b == '\\') {
                frame_end();
                return i + 1;
            }
            frame_clear(); // ESC and anything but "\": the frame is dropped, the ESC lost
            return i;
        }
        if (b == ESC) {
            g_frame_esc = true;
            ++i;
        } else if (g_frame_unescape) {
            g_frame_unescape = false;
            const uint8_t v = uint8_t(b - 64);
            frame_store(&v, 1);
            ++i;
        } else if (b == '=') {
            g_frame_unescape = true;
            ++i;
        } else {
            const size_t j = size_t(find_special(d + i + 1, d + n) - d);
            frame_store(d + i, j - i);
            i = j;
        }
    }
    return n;
}

} // namespace

// Terminal runs are handed to fn in place. A near-opener that fails within this batch stays part
// of the surrounding run, so text full of escape sequences costs one fn call per batch; only
// opener bytes held over from an earlier batch are handed on from a copy of the opener.
void quarn_stream_feed(const uint8_t *data, size_t length, stream_feed_fn fn, void *ctx) {
    size_t pending = 0;      // start of the run not yet handed on
    bool match_here = false; // the match in progress began in this batch ...
    size_t match_start = 0;  // ... at this index
    size_t i = 0;
    while (i < length) {
        if (g_in_frame) {
            i = frame_consume(data, i, length);
            pending = i;
            continue;
        }
        if (g_match > 0) {
            if (data[i] != uint8_t(k_opener[g_match])) {
                // Not an opener: the held bytes are terminal data after all, and this byte is
                // read again. Bytes held from an earlier batch go out first, in order; the ones
                // of this batch are still part of the pending run.
                if (!match_here)
                    fn(reinterpret_cast<const uint8_t *>(k_opener), g_match - i, ctx);
                g_match = 0;
                continue;
            }
            ++i;
            if (++g_match < OPENER_LEN)
                continue;
            if (match_here && match_start > pending)
                fn(data + pending, match_start - pending, ctx);
            g_match = 0;
            frame_clear();
            g_in_frame = true;
            pending = i;
            continue;
        }
        const uint8_t *start = find_opener_start(data + i, data + length);
        if (start == data + length)
            break;
        const size_t e = size_t(start - data);
        i = e + 1;
        match_here = true;
        match_start = e;
        g_match = 1;
    }
    if (g_in_frame)
        return;
    if (g_match > 0) {
        if (match_here && match_start > pending)
            fn(data + pending, match_start - pending, ctx);
        return;
    }
    if (length > pending)
        fn(data + pending, length - pending, ctx);
}

bool quarn_apc_handler(const char *text, size_t length) {
    if (text == nullptr || length < PREFIX_LEN || memcmp(text, k_prefix, PREFIX_LEN) != 0)
        return false;
    const char *body = text + PREFIX_LEN;
    const size_t n = length - PREFIX_LEN;
    if (n >= 5 && memcmp(body, "Query", 5) == 0 && (n == 5 || body[5] == ';')) {
        char reply[700];
        int len = 0;
        {
            std::lock_guard<std::mutex> guard(g_queue.mutex);
            if (g_capabilities[0] != '\0')
                len = snprintf(reply, sizeof reply, "\x1b_Vantrel:QUARN;Info;v=%d;%s\x1b\\", 1,
                               g_capabilities);
        }
        if (len > 0)
            apc_send(reply, size_t(len) < sizeof reply ? size_t(len) : sizeof reply - 1);
        return true;
    }
    if (n >= 1 && n <= TEXT_MAX)
        g_queue.push(body, n);
    return true;
}

void quillex_quarn_set_modules(const char *caps) noexcept {
    std::lock_guard<std::mutex> guard(g_queue.mutex);
    snprintf(g_capabilities, sizeof g_capabilities, "%s", caps != nullptr ? caps : "");
}

int quillex_quarn_poll(void *dst, int size) noexcept { return g_queue.poll(dst, size); }

void quarn_session_reset() {
    g_queue.clear();
    frame_clear();
    g_match = 0;
    wm_session_reset();
}
