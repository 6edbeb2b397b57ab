// The OSC extensions: window title (OSC 0 and 2), clipboard (OSC 52), hyperlinks (OSC 8) with
// the map of which link covers which screen cell, desktop notifications (OSC 777), and their APC
// links: the remote's requests to open or raise something ("Driftmark:Link;") and its question
// which extensions exist ("Driftmark:Caps;").
//
// Everything here is remote content on its way to the host: every text is bounded and cleaned of
// control bytes before a poll can hand it out, link targets keep to a short list of schemes, and
// nothing the remote sends can add lines to a link request.
//
// Threads: the OSC handler, the cell, region and write-end hooks and the APC link run on the
// processing thread under the bridge lock (the first four also within the engine's console hold,
// so nothing here calls the console); the exports run on host threads. One mutex guards what the
// exports read and is taken inside the bridge lock, never around it. The link table and the map
// are changed only by calls made under the bridge lock, so those calls read them without the mutex
// and take it only to change them: opening the last link again, closing a link, and printing or
// clearing where no link is take no lock at all. The hooks do not change the map's cells as they
// hear of each run: they note the change in a pending list of their own, which goes into the map
// under the mutex once, when the engine's write ends (or the list fills). A scroll of part of the
// width waits in the same way, so that the rows a counted scroll tells one at a time move once;
// the change after it makes it, with what was pending. The host therefore sees the map as of the
// last write that ended, or of the last scroll of part of the width that was made.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "console/halcy_internal.h"
#include "extensions/extensions_internal.h"

namespace {

constexpr size_t TITLE_MAX = 128;
constexpr size_t CLIP_B64_MAX = 87388;
constexpr size_t CLIP_MAX = 65536;
constexpr int LINK_SLOTS = 1024; // ids 1..1023; 0 is no link
constexpr size_t URI_MAX = 2048;
constexpr int MAP_ROWS = 256, MAP_COLS = 512;
constexpr size_t MAP_CELLS = size_t(MAP_ROWS) * MAP_COLS;
constexpr int PENDING_MAX = 512;            // changes noted before the map must take them
constexpr size_t PENDING_BYTES_MAX = 16384; // bytes of the runs among them
constexpr int NOTES_MAX = 4;
constexpr size_t NOTE_TITLE_MAX = 64, NOTE_BODY_MAX = 256;
constexpr int LINK_REQS_MAX = 4;
constexpr int LINK_ENTRIES_MAX = 16;
constexpr size_t KEY_MAX = 16, VALUE_MAX = 128, DECODED_MAX = 512;
constexpr size_t TOKEN_LEN = 26;
constexpr size_t INFO_MAX = 256;
constexpr size_t CAPS_REPLY_SIZE = 337;

constexpr char k_link_prefix[] = "Driftmark:Link;";
constexpr char k_caps_prefix[] = "Driftmark:Caps;";
constexpr size_t APC_PREFIX_LEN = sizeof k_link_prefix - 1;
static_assert(sizeof k_link_prefix == sizeof k_caps_prefix, "both prefixes are one length");
constexpr char k_caps_base[] =
    "Driftmark:Caps;Info;v=1;osc8=1;osc52=1;title=1;truecolor=1;pic=1;plat=lin";

struct osc_note {
    char title[NOTE_TITLE_MAX + 1];
    char body[NOTE_BODY_MAX + 1];
};

struct link_entry {
    char key[KEY_MAX + 1];
    char value[VALUE_MAX + 1];
};

struct link_request {
    int verb; // 1 Open, 2 Raise
    int count;
    link_entry entries[LINK_ENTRIES_MAX];
};

std::mutex g_mutex;

char g_title[TITLE_MAX + 1];
bool g_title_pending = false;

uint8_t *g_clip = nullptr;
size_t g_clip_len = 0;
bool g_clip_pending = false;

// Each link takes one of the slots (ids) in turn and a serial number that is never given twice:
// the serial is the number of times the slots have come round, times LINK_SLOTS, plus the id.
// The map's cells hold serials, so a slot given to a new link leaves the cells of its old link
// behind as stale serials that no longer match the slot's, and recycling a slot needs neither a
// walk over the map nor a count of its cells.
char *g_links[LINK_SLOTS];
uint64_t g_serial[LINK_SLOTS]; // the serial of the link in each slot
int g_next_id = 1, g_last_id = 0;
size_t g_last_len = 0; // the length of the URI of the link opened last
uint64_t g_round = 0;  // times the ids have come round since the last reset
uint64_t g_open = 0;   // the open link's serial; 0 is none
int g_active = 0;

uint64_t *g_cell_link = nullptr; // MAP_ROWS x MAP_COLS link serials
uint8_t *g_cell_ch = nullptr;    // the byte written in each of those cells
// Where each screen row of the map is stored: a scroll of whole rows moves these indices, not
// the cells. g_row is the hooks' own, up to date with every change they heard of; g_row_shown
// is what the exports read, the same once the pending changes are in the map. g_max_col is the
// highest column that has been given a link since the map was last emptied; columns beyond it
// carry none. g_row_end is the same bound for each stored row, so that text printed, cleared or
// scrolled where no link is leaves the map alone. Both bounds count the pending changes.
uint16_t g_row[MAP_ROWS];
uint16_t g_row_shown[MAP_ROWS];
bool g_rows_moved = false; // g_row differs from g_row_shown
int g_max_col = 0;
int g_row_end[MAP_ROWS];

// A change of the map's cells not made yet: n cells from index at take a serial and their bytes
// (from g_pending_bytes), or lose their link. Only the hooks and the calls that empty the map
// touch the list, all under the bridge lock.
struct pending_change {
    uint64_t serial;
    uint32_t at, n;
    uint32_t bytes; // offset of the run's bytes; a change without bytes clears
    bool fill;
};
pending_change g_pending[PENDING_MAX];
int g_pending_count = 0;
uint8_t g_pending_bytes[PENDING_BYTES_MAX];
size_t g_pending_bytes_len = 0;

// A scroll of part of the width (inside left or right margins) not made in the map yet, which
// comes after every pending change: columns x1..x2 of screen rows y1..y2 move `rows` rows up (op
// REGION_SCROLL_UP) or down, and the rows they leave lose their links; rows 0: none is held. A
// counted scroll reaches the hooks as that many scrolls of one row, each followed by the clear of
// the row it left: one move of the rectangle by the count makes them all, where a move per row
// cost the rectangle times the count. Only the region hook holds a scroll and adds rows to it;
// every other change of the map makes it first.
struct held_scroll {
    int op, x1, y1, x2, y2;
    int rows;
};
held_scroll g_held{};

// Index of cell (x, y), 1-based, where the hooks stand.
size_t cell_index(int x, int y) { return size_t(g_row[y - 1]) * MAP_COLS + size_t(x - 1); }

// The id of the link a cell's serial names, or 0 when it names none or a link whose slot has
// since been given to another.
int link_of(uint64_t serial) {
    const int id = int(serial % LINK_SLOTS);
    return serial != 0 && g_links[id] != nullptr && g_serial[id] == serial ? id : 0;
}

osc_note g_notes[NOTES_MAX];
int g_note_count = 0;

link_request g_link_reqs[LINK_REQS_MAX];
int g_link_count = 0;

char g_info[INFO_MAX + 1];

// ---- Text helpers ----

bool starts_with(const char *text, size_t length, const char *prefix) {
    const size_t n = strlen(prefix);
    return length >= n && memcmp(text, prefix, n) == 0;
}

const char *find_byte(const char *text, size_t length, char c) {
    return static_cast<const char *>(memchr(text, c, length));
}

// Copies n bytes into dst (room for max bytes and a NUL): TAB becomes a space, other C0 controls,
// DEL and C1 controls written as UTF-8 are dropped, a UTF-8 sequence is never cut where the room
// ends, and the spaces at both ends are trimmed.
void clean_text(char *dst, size_t max, const char *src, size_t n) {
    size_t out = 0;
    size_t i = 0;
    for (; i < n && out < max; ++i) {
        const uint8_t c = uint8_t(src[i]);
        if (c == '\t') {
            dst[out++] = ' ';
        } else if (c < 0x20 || c == 0x7F) {
            continue;
        } else if (c == 0xC2 && i + 1 < n && uint8_t(src[i + 1]) >= 0x80 &&
                   uint8_t(src[i + 1]) <= 0x9F) {
            ++i;
        } else {
            dst[out++] = char(c);
        }
    }
    // Skip what would be dropped anyway, to tell whether text was really left over.
    bool more = false;
    for (; i < n; ++i) {
        const uint8_t c = uint8_t(src[i]);
        if (c >= 0x20 && c != 0x7F) {
            more = true;
            break;
        }
        if (c == '\t') {
            more = true;
            break;
        }
    }
    if (more && out > 0 && uint8_t(dst[out - 1]) >= 0x80) {
        // Drop the last sequence: back to its lead byte (or as far as continuation bytes go).
        while (out > 0 && (uint8_t(dst[out - 1]) & 0xC0) == 0x80)
            --out;
        if (out > 0 && uint8_t(dst[out - 1]) >= 0xC0)
            --out;
    }
    while (out > 0 && dst[out - 1] == ' ')
        --out;
    size_t start = 0;
    while (start < out && dst[start] == ' ')
        ++start;
    if (start > 0)
        memmove(dst, dst + start, out - start);
    dst[out - start] = '\0';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes n bytes into dst (DECODED_MAX bytes room); the decoded length.
size_t percent_decode(char *dst, const char *src, size_t n) {
    size_t out = 0;
    for (size_t i = 0; i < n && out < DECODED_MAX; ++i) {
        if (src[i] == '%' && i + 2 < n && hex_value(src[i + 1]) >= 0 &&
            hex_value(src[i + 2]) >= 0) {
            dst[out++] = char(hex_value(src[i + 1]) * 16 + hex_value(src[i + 2]));
            i += 2;
        } else {
            dst[out++] = src[i];
        }
    }
    return out;
}

bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool all_word_chars(const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!word_char(s[i]))
            return false;
    return true;
}

bool crockford_token(const char *s, size_t n) {
    if (n != TOKEN_LEN)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        const bool digit = c >= '0' && c <= '9';
        const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
        if (!digit && !letter)
            return false;
    }
    return true;
}

bool has_control(const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (uint8_t(s[i]) < 0x20 || uint8_t(s[i]) == 0x7F)
            return true;
    return false;
}

// ---- OSC 52: clipboard ----

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Strict Base64 into a new buffer; NULL when the text is not acceptable.
uint8_t *b64_decode_strict(const char *s, size_t n, size_t *out_len) {
    size_t pad = 0;
    while (pad < n && s[n - 1 - pad] == '=')
        ++pad;
    if (pad > 2)
        return nullptr;
    const size_t chars = n - pad;
    if (chars % 4 == 1)
        return nullptr;
    const size_t length = chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
    if (length == 0 || length > CLIP_MAX)
        return nullptr;
    uint8_t *out = static_cast<uint8_t *>(malloc(length));
    if (out == nullptr)
        return nullptr;
    size_t o = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < chars; ++i) {
        const int v = b64_value(s[i]);
        if (v < 0) {
            free(out);
            return nullptr;
        }
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = uint8_t(acc >> bits);
        }
    }
    *out_len = o;
    return out;
}

// The clipboard keeps line breaks and tabs; NUL and the other control bytes (which a paste into
// a terminal would run as commands) are removed.
bool clip_byte_kept(uint8_t c) {
    return c >= 0x20 ? c != 0x7F : c == '\t' || c == '\n' || c == '\r';
}

void osc_clipboard(const char *text, size_t length) {
    const char *sel_end = find_byte(text, length, ';');
    if (sel_end == nullptr)
        return;
    const char *data = sel_end + 1;
    const size_t n = size_t(text + length - data);
    if (n == 0 || n > CLIP_B64_MAX || find_byte(data, n, '?') != nullptr)
        return;
    size_t decoded_len = 0;
    uint8_t *decoded = b64_decode_strict(data, n, &decoded_len);
    if (decoded == nullptr)
        return;
    size_t kept = 0;
    for (size_t i = 0; i < decoded_len; ++i)
        if (clip_byte_kept(decoded[i]))
            decoded[kept++] = decoded[i];
    if (kept == 0) {
        free(decoded);
        return;
    }
    free(g_clip);
    g_clip = decoded;
    g_clip_len = kept;
    g_clip_pending = true;
}

// ---- OSC 8: links and the cell map ----

bool uri_acceptable(const char *uri, size_t n) {
    if (n < 1 || n > URI_MAX)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (uri[i] < '!' || uri[i] > '~')
            return false;
    static const char *const schemes[] = {"http://", "https://", "telnet://", "ssh://", "mailto:"};
    for (const char *scheme : schemes) {
        size_t s = 0;
        // The schemes are lower case; an ASCII letter of the URI matches in either case.
        while (scheme[s] != '\0' && s < n && (uri[s] | 0x20) == scheme[s])
            ++s;
        if (scheme[s] == '\0' && n > s)
            return true;
    }
    return false;
}

void free_map() {
    free(g_cell_link);
    free(g_cell_ch);
    g_cell_link = nullptr;
    g_cell_ch = nullptr;
}

void clear_cells(uint64_t *first, size_t n) { memset(first, 0, n * sizeof(uint64_t)); }

// Gives n cells from first one serial: a row's worth of text reaches the map in one call.
void fill_cells(uint64_t *first, size_t n, uint64_t serial) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i two = _mm_set1_epi64x(int64_t(serial));
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(first + i), two);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(first + i + 2), two);
    }
#endif
    for (; i < n; ++i)
        first[i] = serial;
}

// Makes the held scroll in the map (g_mutex held): each row that stays in the rectangle moves
// once, by all the rows held, and the rows left behind lose their links (their bytes count only
// under a link). What it moves and clears is charged to the console's work, as the console's own
// scroll of the same cells is.
void make_held_scroll_locked() {
    const held_scroll s = g_held;
    g_held.rows = 0;
    const size_t cols = size_t(s.x2 - s.x1 + 1);
    const int k = s.rows;
    // No two screen rows are stored in one row of the map: the rows copied never overlap.
    const auto move_row = [&](int to, int from) {
        memcpy(g_cell_link + cell_index(s.x1, to), g_cell_link + cell_index(s.x1, from),
               cols * sizeof(uint64_t));
        memcpy(g_cell_ch + cell_index(s.x1, to), g_cell_ch + cell_index(s.x1, from), cols);
    };
    if (s.op == REGION_SCROLL_UP) {
        for (int y = s.y1; y + k <= s.y2; ++y)
            move_row(y, y + k);
        for (int y = std::max(s.y1, s.y2 - k + 1); y <= s.y2; ++y)
            clear_cells(g_cell_link + cell_index(s.x1, y), cols);
    } else {
        for (int y = s.y2; y - k >= s.y1; --y)
            move_row(y, y - k);
        for (int y = s.y1; y <= std::min(s.y2, s.y1 + k - 1); ++y)
            clear_cells(g_cell_link + cell_index(s.x1, y), cols);
    }
    console_charge(uint64_t(s.y2 - s.y1 + 1) * cols);
}

// Makes the pending changes in the map (g_mutex held), then the held scroll that came after
// them, and shows the rows where they now are.
void apply_pending_locked() {
    for (int i = 0; i < g_pending_count; ++i) {
        const pending_change &c = g_pending[i];
        if (c.fill) {
            fill_cells(g_cell_link + c.at, c.n, c.serial);
            memcpy(g_cell_ch + c.at, g_pending_bytes + c.bytes, c.n);
        } else {
            clear_cells(g_cell_link + c.at, c.n);
        }
    }
    g_pending_count = 0;
    g_pending_bytes_len = 0;
    if (g_held.rows != 0)
        make_held_scroll_locked();
    if (g_rows_moved) {
        memcpy(g_row_shown, g_row, sizeof g_row);
        g_rows_moved = false;
    }
}

void apply_pending() {
    if (g_pending_count == 0 && !g_rows_moved && g_held.rows == 0)
        return;
    std::lock_guard<std::mutex> guard(g_mutex);
    apply_pending_locked();
}

// A change other than a scroll added to the held one comes after it: the held scroll is made
// first.
void make_held_scroll() {
    if (g_held.rows != 0)
        apply_pending();
}

// The map is emptied or freed: what was pending for it is dropped.
void drop_pending() {
    g_pending_count = 0;
    g_pending_bytes_len = 0;
    g_held.rows = 0;
    memcpy(g_row_shown, g_row, sizeof g_row);
    g_rows_moved = false;
}

// Notes that n cells from index at take serial and the bytes (serial non-zero), or lose their
// link (bytes null). A run that goes on where the change before it ended, with the same serial,
// lengthens that change (whose bytes are the last ones noted): a line printed in pieces is one
// change.
void note_change(size_t at, size_t n, uint64_t serial, const uint8_t *bytes) {
    const bool fill = bytes != nullptr;
    if (fill && g_pending_bytes_len + n > PENDING_BYTES_MAX)
        apply_pending();
    if (g_pending_count > 0) {
        pending_change &last = g_pending[g_pending_count - 1];
        if (last.fill == fill && last.serial == serial && size_t(last.at) + last.n == at) {
            if (fill) {
                memcpy(g_pending_bytes + g_pending_bytes_len, bytes, n);
                g_pending_bytes_len += n;
            }
            last.n += uint32_t(n);
            return;
        }
    }
    if (g_pending_count == PENDING_MAX)
        apply_pending();
    pending_change &c = g_pending[g_pending_count++];
    c.serial = serial;
    c.at = uint32_t(at);
    c.n = uint32_t(n);
    c.bytes = uint32_t(g_pending_bytes_len);
    c.fill = fill;
    if (fill) {
        memcpy(g_pending_bytes + g_pending_bytes_len, bytes, n);
        g_pending_bytes_len += n;
    }
}

// Whether any of rows y1..y2 may hold a link at column x1 or right of it.
bool links_in_rows(int x1, int y1, int y2) {
    for (int y = y1; y <= y2; ++y)
        if (g_row_end[g_row[y - 1]] >= x1)
            return true;
    return false;
}

void cell_hook(halcy_state *engine, int x, int y, const uint8_t *bytes, size_t count);
void region_hook(halcy_state *engine, int op, int x1, int y1, int x2, int y2);
void write_end_hook(halcy_state *) { apply_pending(); }

void install_cell_hooks(halcy_state *engine) {
    engine->cell_hooks_enabled = 1;
    engine->region_cb = region_hook;
    engine->cell_cb = cell_hook;
    engine->write_end_cb = write_end_hook;
}

// A hook called outside a write (the engine's own calls, not the remote's bytes) has no write's
// end to wait for.
void end_of_change(const halcy_state *engine) {
    if (engine->call == nullptr)
        apply_pending();
}

// Whether the URI is that of the link opened last. URIs that differ mostly differ in length or
// at their end (a path's last part), which is looked at before the rest.
bool same_as_last(const char *uri, size_t n) {
    if (g_last_len != n || n == 0 || g_last_id == 0)
        return false;
    const char *last = g_links[g_last_id];
    return last != nullptr && last[n - 1] == uri[n - 1] && memcmp(last, uri, n - 1) == 0;
}

// The map for the first link: false, with the map left out, when there is no room for it.
__attribute__((noinline)) bool allocate_map(halcy_state *engine) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_cell_link = static_cast<uint64_t *>(calloc(MAP_CELLS, sizeof(uint64_t)));
    g_cell_ch = static_cast<uint8_t *>(calloc(MAP_CELLS, 1));
    for (int y = 0; y < MAP_ROWS; ++y)
        g_row[y] = uint16_t(y);
    drop_pending();
    g_max_col = 0;
    memset(g_row_end, 0, sizeof g_row_end);
    if (g_cell_link == nullptr || g_cell_ch == nullptr) {
        free_map();
        if (g_open != 0 && engine != nullptr)
            install_cell_hooks(engine);
        return false;
    }
    return true;
}

// A URI other than the last one takes the next slot; false when it cannot be kept.
__attribute__((noinline)) bool new_link(const char *uri, size_t n) {
    std::lock_guard<std::mutex> guard(g_mutex);
    const int id = g_next_id;
    const uint64_t serial = g_round * LINK_SLOTS + uint64_t(id);
    if (g_next_id >= LINK_SLOTS - 1) {
        g_next_id = 1;
        ++g_round;
    } else {
        ++g_next_id;
    }
    // The cells the slot's old link still covers keep its serial, which no longer matches.
    free(g_links[id]);
    g_links[id] = nullptr;
    g_serial[id] = 0;
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy == nullptr) {
        g_open = 0;
        return false;
    }
    memcpy(copy, uri, n);
    copy[n] = '\0';
    g_links[id] = copy;
    g_serial[id] = serial;
    g_open = serial;
    g_last_id = id;
    g_last_len = n;
    g_active = 1;
    return true;
}

// same: the URI is that of the link opened last (same_as_last).
void open_link(halcy_state *engine, const char *uri, size_t n, bool same) {
    if (g_cell_link == nullptr && !allocate_map(engine))
        return;
    if (same)
        g_open = g_serial[g_last_id];
    else if (!new_link(uri, n))
        return;
    if (engine != nullptr)
        install_cell_hooks(engine);
}

void osc_link(halcy_state *engine, const char *text, size_t length) {
    // The close (no parameters, no URI) is as common as the opening.
    if (length == 1 && text[0] == ';') {
        g_open = 0;
        return;
    }
    // The parameters are mostly empty or short: looked through here rather than by a call.
    const char *params_end = text;
    const char *const end = text + length;
    while (params_end != end && *params_end != ';')
        ++params_end;
    if (params_end == end)
        return;
    const char *uri = params_end + 1;
    const size_t n = size_t(end - uri);
    // The link opened last was acceptable when it came.
    const bool same = same_as_last(uri, n);
    if (same || uri_acceptable(uri, n))
        open_link(engine, uri, n, same);
    else
        g_open = 0;
}

// A run of bytes printed from cell (x, y) rightwards: each cell of the map that it covers takes
// the open link's serial and its byte.
void cell_hook(halcy_state *engine, int x, int y, const uint8_t *bytes, size_t count) {
    if (bytes == nullptr || y < 1 || y > MAP_ROWS || x > MAP_COLS)
        return;
    // The part left of the map (x below 1) and right of it is not recorded. Capping the count
    // keeps the sum in range and cuts nothing that could reach the map.
    const int64_t first = std::max(x, 1);
    int64_t last = std::min<int64_t>(
        int64_t(x) + int64_t(std::min<size_t>(count, size_t{1} << 33)) - 1, MAP_COLS);
    if (first > last)
        return;
    bytes += first - x;
    if (g_cell_link == nullptr)
        return;
    const uint64_t serial = g_open;
    const uint16_t row = g_row[y - 1];
    const size_t at = size_t(row) * MAP_COLS + size_t(first - 1);
    if (serial != 0) {
        g_max_col = std::max(g_max_col, int(last));
        g_row_end[row] = std::max(g_row_end[row], int(last));
        make_held_scroll();
        note_change(at, size_t(last - first + 1), serial, bytes);
    } else {
        // Text without a link takes the links off the cells it covers, and changes nothing else
        // that can be read: a cell's byte counts only while a link covers it, and every link
        // comes with its bytes. Right of the row's bound no cell has a link to lose.
        last = std::min<int64_t>(last, g_row_end[row]);
        if (first > last)
            return;
        make_held_scroll();
        note_change(at, size_t(last - first + 1), 0, nullptr);
    }
    end_of_change(engine);
}

// A clear of columns x1..x2 of rows y1..y2: only up to each row's bound is there a link to take
// off.
__attribute__((noinline)) void clear_region(int x1, int y1, int x2, int y2) {
    for (int y = y1; y <= y2; ++y) {
        int &end = g_row_end[g_row[y - 1]];
        if (end < x1)
            continue;
        note_change(cell_index(x1, y), size_t(std::min(end, x2) - x1 + 1), 0, nullptr);
        if (end <= x2)
            end = x1 - 1;
    }
}

// A scroll of part of the width is held (see g_held), after the rows' bounds are made to count
// its moves: cells move between rows, so each of the rows may now hold what any of them held.
void hold_scroll(int op, int x1, int y1, int x2, int y2) {
    int end = 0;
    for (int y = y1; y <= y2; ++y)
        end = std::max(end, g_row_end[g_row[y - 1]]);
    for (int y = y1; y <= y2; ++y)
        g_row_end[g_row[y - 1]] = end;
    g_held = {op, x1, y1, x2, y2, 1};
}

// Whether the held scroll takes in a region notice: the same scroll once more (a row more; from
// the rectangle's height on, every row of it is left blank, which more rows do not change), or
// a clear within the rows it leaves behind, which lose their links anyway.
bool adds_to_held(int op, int x1, int y1, int x2, int y2) {
    held_scroll &s = g_held;
    if (op == s.op && x1 == s.x1 && y1 == s.y1 && x2 == s.x2 && y2 == s.y2) {
        s.rows = std::min(s.rows + 1, s.y2 - s.y1 + 1);
        return true;
    }
    if (op != REGION_CLEAR || x1 < s.x1 || x2 > s.x2)
        return false;
    const bool up = s.op == REGION_SCROLL_UP;
    return up ? y1 > s.y2 - s.rows && y2 <= s.y2 : y1 >= s.y1 && y2 < s.y1 + s.rows;
}

void region_hook(halcy_state *engine, int op, int x1, int y1, int x2, int y2) {
    if (g_cell_link == nullptr)
        return;
    y2 = std::min(y2, MAP_ROWS);
    y1 = std::max(y1, 1);
    x2 = std::min(x2, MAP_COLS);
    x1 = std::max(x1, 1);
    if (x1 > x2 || y1 > y2)
        return;
    if (g_held.rows != 0 && adds_to_held(op, x1, y1, x2, y2)) {
        end_of_change(engine);
        return;
    }
    if (!links_in_rows(x1, y1, y2))
        return;
    make_held_scroll();
    if (op != REGION_SCROLL_UP && op != REGION_SCROLL_DOWN) {
        clear_region(x1, y1, x2, y2);
    } else if (x1 == 1 && x2 >= g_max_col && y1 < y2) {
        // Whole rows scroll by moving their indices: the row scrolled out takes the freed place.
        const int lost_y = op == 1 ? y1 : y2;
        const uint16_t lost = g_row[lost_y - 1];
        if (op == 1)
            memmove(g_row + y1 - 1, g_row + y1, size_t(y2 - y1) * sizeof(uint16_t));
        else
            memmove(g_row + y1, g_row + y1 - 1, size_t(y2 - y1) * sizeof(uint16_t));
        g_row[(op == 1 ? y2 : y1) - 1] = lost;
        g_rows_moved = true;
        // Right of its bound the row holds no serial (nothing but a link's text raises it).
        const size_t n = std::min(size_t(x2), size_t(std::max(g_row_end[lost], 0)));
        if (n > 0)
            note_change(size_t(lost) * MAP_COLS, n, 0, nullptr);
        g_row_end[lost] = 0;
    } else {
        hold_scroll(op, x1, y1, x2, y2);
    }
    end_of_change(engine);
}

// ---- OSC 777: notifications ----

void osc_notify(const char *text, size_t length) {
    const char *title = text;
    const char *sep = find_byte(text, length, ';');
    const size_t title_len = sep != nullptr ? size_t(sep - text) : length;
    osc_note note;
    clean_text(note.title, NOTE_TITLE_MAX, title, title_len);
    if (sep != nullptr)
        clean_text(note.body, NOTE_BODY_MAX, sep + 1, size_t(text + length - sep - 1));
    else
        note.body[0] = '\0';
    if (note.title[0] == '\0' && note.body[0] == '\0')
        return;
    if (g_note_count == NOTES_MAX) {
        memmove(g_notes, g_notes + 1, sizeof(osc_note) * (NOTES_MAX - 1));
        --g_note_count;
    }
    g_notes[g_note_count++] = note;
}

// ---- Driftmark:Link; and Driftmark:Caps; ----

link_entry *find_entry(link_request &r, const char *key) {
    for (int i = 0; i < r.count; ++i)
        if (strcmp(r.entries[i].key, key) == 0)
            return &r.entries[i];
    return nullptr;
}

// Parses a Link body; false when the request is dropped.
bool parse_link(const char *body, size_t n, link_request &r) {
    const char *end = body + n;
    const char *item_end = find_byte(body, n, ';');
    if (item_end == nullptr)
        item_end = end;
    const size_t verb_len = size_t(item_end - body);
    if (verb_len == 4 && memcmp(body, "Open", 4) == 0)
        r.verb = 1;
    else if (verb_len == 5 && memcmp(body, "Raise", 5) == 0)
        r.verb = 2;
    else
        return false;
    r.count = 0;
    const char *p = item_end;
    while (p < end) {
        const char *item = p + 1;
        const char *next = find_byte(item, size_t(end - item), ';');
        if (next == nullptr)
            next = end;
        p = next;
        const char *eq = find_byte(item, size_t(next - item), '=');
        if (eq == nullptr)
            continue;
        const size_t key_len = size_t(eq - item);
        if (key_len == 0 || key_len > KEY_MAX || !all_word_chars(item, key_len))
            continue;
        char key[KEY_MAX + 1];
        memcpy(key, item, key_len);
        key[key_len] = '\0';
        char decoded[DECODED_MAX];
        const size_t dlen = percent_decode(decoded, eq + 1, size_t(next - eq - 1));
        char value[VALUE_MAX + 1];
        if (strcmp(key, "kind") == 0) {
            if (dlen < 1 || dlen > KEY_MAX || !all_word_chars(decoded, dlen))
                return false;
            memcpy(value, decoded, dlen);
            value[dlen] = '\0';
        } else if (strcmp(key, "token") == 0) {
            // A token is handed to the host as it came; one holding a line break or another
            // control byte could add lines of its own to the request, so it is refused.
            if (dlen != TOKEN_LEN || has_control(decoded, dlen))
                return false;
            memcpy(value, decoded, dlen);
            value[dlen] = '\0';
        } else {
            clean_text(value, strcmp(key, "title") == 0 ? NOTE_TITLE_MAX : VALUE_MAX, decoded,
                       dlen);
        }
        link_entry *entry = find_entry(r, key);
        if (entry == nullptr) {
            if (r.count == LINK_ENTRIES_MAX)
                continue;
            entry = &r.entries[r.count++];
            memcpy(entry->key, key, key_len + 1);
        }
        memcpy(entry->value, value, strlen(value) + 1);
    }
    if (find_entry(r, "kind") == nullptr)
        return false;
    if (r.verb == 1) {
        const link_entry *token = find_entry(r, "token");
        if (token == nullptr || !crockford_token(token->value, strlen(token->value)))
            return false;
    }
    return true;
}

void caps_reply(const char *body, size_t n) {
    if (n != 5 || memcmp(body, "Query", 5) != 0)
        return;
    char reply[CAPS_REPLY_SIZE];
    int length;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        const bool info = g_info[0] != '\0';
        length = snprintf(reply, sizeof reply, "\x1b_%s%s%s\x1b\\", k_caps_base, info ? ";" : "",
                          g_info);
    }
    if (length > 0 && size_t(length) < sizeof reply)
        apc_send(reply, size_t(length));
}

bool info_item_ok(const char *s, size_t n) {
    if (n < 3)
        return false;
    const char *eq = find_byte(s, n, '=');
    if (eq == nullptr || eq == s || eq == s + n - 1 ||
        find_byte(eq + 1, size_t(s + n - eq - 1), '=') != nullptr)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-' || c == '.' ||
                        c == '/' || c == '=';
        if (!ok)
            return false;
    }
    return true;
}

void reset_locked() {
    free_map();
    drop_pending();
    for (char *&uri : g_links) {
        free(uri);
        uri = nullptr;
    }
    memset(g_serial, 0, sizeof g_serial);
    g_next_id = 1;
    g_round = 0;
    g_open = 0;
    g_last_id = 0;
    g_active = 0;
    g_title[0] = '\0';
    g_title_pending = false;
    free(g_clip);
    g_clip = nullptr;
    g_clip_len = 0;
    g_clip_pending = false;
    g_note_count = 0;
    g_link_count = 0;
}

} // namespace

namespace {

// The OSC strings other than a link's: each one changes what the exports read.
__attribute__((noinline)) void osc_other(const char *text, size_t length) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (starts_with(text, length, "0;") || starts_with(text, length, "2;")) {
        clean_text(g_title, TITLE_MAX, text + 2, length - 2);
        g_title_pending = true;
    } else if (starts_with(text, length, "52;")) {
        osc_clipboard(text + 3, length - 3);
    } else if (starts_with(text, length, "777;notify;")) {
        osc_notify(text + 11, length - 11);
    }
}

} // namespace

void osc_ext_handle_osc(halcy_state *engine, const char *text, size_t length) {
    if (text == nullptr || length < 2)
        return;
    if (text[0] == '8' && text[1] == ';')
        osc_link(engine, text + 2, length - 2); // takes the mutex only where it changes the table
    else
        osc_other(text, length);
}

void osc_ext_attach(halcy_state *engine) {
    if (engine == nullptr)
        return;
    if (engine->osc_cb != osc_ext_handle_osc)
        engine->osc_cb = osc_ext_handle_osc;
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_active != 0 && engine->cell_hooks_enabled == 0)
        install_cell_hooks(engine);
}

bool osc_ext_apc_handler(const char *text, size_t length) {
    if (text == nullptr || length < APC_PREFIX_LEN)
        return false;
    const char *body = text + APC_PREFIX_LEN;
    const size_t n = length - APC_PREFIX_LEN;
    if (memcmp(text, k_caps_prefix, APC_PREFIX_LEN) == 0) {
        caps_reply(body, n);
        return true;
    }
    if (memcmp(text, k_link_prefix, APC_PREFIX_LEN) != 0)
        return false;
    link_request r;
    if (!parse_link(body, n, r))
        return true;
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_link_count == LINK_REQS_MAX) {
        memmove(g_link_reqs, g_link_reqs + 1, sizeof(link_request) * (LINK_REQS_MAX - 1));
        --g_link_count;
    }
    g_link_reqs[g_link_count++] = r;
    return true;
}

void osc_ext_session_reset() {
    std::lock_guard<std::mutex> guard(g_mutex);
    reset_locked();
}

void osc_ext_screen_replaced() {
    std::lock_guard<std::mutex> guard(g_mutex);
    drop_pending();
    if (g_cell_link != nullptr)
        clear_cells(g_cell_link, MAP_CELLS);
    g_max_col = 0;
    memset(g_row_end, 0, sizeof g_row_end);
}

int quillex_osc_poll_title(char *dst, int size) noexcept {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_title_pending || dst == nullptr || size <= 0)
        return -1;
    size_t n = strlen(g_title);
    if (n > size_t(size) - 1)
        n = size_t(size) - 1;
    memcpy(dst, g_title, n);
    dst[n] = '\0';
    g_title_pending = false;
    return int(n);
}

int quillex_osc_poll_clipboard(char *dst, int size) noexcept {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_clip_pending)
        return 0;
    if (dst == nullptr || size <= 0 || g_clip_len >= size_t(size))
        return -1;
    memcpy(dst, g_clip, g_clip_len);
    dst[g_clip_len] = '\0';
    const int n = int(g_clip_len);
    free(g_clip);
    g_clip = nullptr;
    g_clip_len = 0;
    g_clip_pending = false;
    return n;
}

int quillex_osc_link_at(int col, int row, int ch, char *dst, int size, int *start,
                        int *end) noexcept {
    if (col < 0 || col >= MAP_COLS || row < 0 || row >= MAP_ROWS)
        return 0;
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_cell_link == nullptr)
        return 0;
    const size_t line = size_t(g_row_shown[row]) * MAP_COLS;
    const uint64_t serial = g_cell_link[line + size_t(col)];
    const int id = link_of(serial);
    if (id == 0)
        return 0;
    if (ch >= 0 && g_cell_ch[line + size_t(col)] != uint8_t(ch))
        return 0;
    int first = col, last = col;
    while (first > 0 && g_cell_link[line + size_t(first - 1)] == serial)
        --first;
    while (last < MAP_COLS - 1 && g_cell_link[line + size_t(last + 1)] == serial)
        ++last;
    if (start != nullptr)
        *start = first;
    if (end != nullptr)
        *end = last;
    const size_t n = strlen(g_links[id]);
    if (dst == nullptr || size <= 0 || n >= size_t(size))
        return -1;
    memcpy(dst, g_links[id], n + 1);
    return int(n);
}

int quillex_osc_links_active(void) noexcept {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_active;
}

void quillex_osc_set_info(const char *items) noexcept {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_info[0] = '\0';
    if (items == nullptr)
        return;
    size_t total = 0;
    const char *p = items;
    while (true) {
        const char *sep = strchr(p, ';');
        const size_t n = sep != nullptr ? size_t(sep - p) : strlen(p);
        if (info_item_ok(p, n)) {
            const size_t need = n + (total > 0 ? 1 : 0);
            if (total + need <= INFO_MAX) {
                if (total > 0)
                    g_info[total++] = ';';
                memcpy(g_info + total, p, n);
                total += n;
                g_info[total] = '\0';
            }
        }
        if (sep == nullptr)
            break;
        p = sep + 1;
    }
}

int quillex_osc_poll_notify(char *title, int title_size, char *body, int body_size) noexcept {
    if (title == nullptr || body == nullptr || title_size <= 0 || body_size <= 0)
        return 0;
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_note_count == 0)
        return 0;
    snprintf(title, size_t(title_size), "%s", g_notes[0].title);
    snprintf(body, size_t(body_size), "%s", g_notes[0].body);
    memmove(g_notes, g_notes + 1, sizeof(osc_note) * size_t(NOTES_MAX - 1));
    --g_note_count;
    return 1;
}

// A request that does not fit stays queued, as every other host queue keeps its message, so
// that the host can poll again with a larger buffer.
int quillex_osc_poll_link(char *dst, int size) noexcept {
    if (dst == nullptr || size < 1)
        return 0;
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_link_count == 0)
        return 0;
    const link_request &r = g_link_reqs[0];
    size_t need = 1;
    for (int i = 0; i < r.count; ++i)
        need += strlen(r.entries[i].key) + 1 + strlen(r.entries[i].value) + (i > 0 ? 1 : 0);
    if (need > size_t(size))
        return -1;
    size_t out = 0;
    for (int i = 0; i < r.count; ++i) {
        out += size_t(snprintf(dst + out, size_t(size) - out, "%s%s=%s", i > 0 ? "\n" : "",
                               r.entries[i].key, r.entries[i].value));
    }
    dst[out] = '\0';
    const int verb = r.verb;
    memmove(g_link_reqs, g_link_reqs + 1, sizeof(link_request) * size_t(LINK_REQS_MAX - 1));
    --g_link_count;
    return verb;
}
