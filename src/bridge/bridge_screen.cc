// What the host redraws from: the screen as packed 32-bit words with optional RGB arrays, the
// dirty state, cursor and palette, the scrollback ring, the font bitmap and the pixel layer; and
// the settings that rebuild the engine (terminal size, screen mode, clear screen, font).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridge/bridge_internal.h"
#include "console/halcy_internal.h"
#include "quillexcore/quillex.h"
#include "quillexcore/runtime_base.h"

namespace {

// Bit 31 of a cell's fg or bg marks a true colour whose low 24 bits are RGB; without it the value
// is a palette index.
constexpr uint32_t RGB_MARK = 0x80000000u;

// Host screen-mode index -> native screen mode.
constexpr int bridge_to_native_screen_mode[12] = {1, 4, 5, 6, 10, 12, 14, 15, 16, 17, 18, 19};

// Native modes 17 to 19 switch the emulation to EMU_PETSCII and set a console video mode in
// quillex_set_screen_mode; every other native mode uses EMU_ANSI with -1 passed as the video mode.
bool is_commodore_mode(int native) { return native >= 17 && native <= 19; }

// The nearest of the 16 base palette entries to an RGB colour; the lower index wins a tie.
int nearest_index(const uint32_t *pal, uint32_t rgb) {
    // Splits into 8-bit channels: 0x123456 gives r=0x12, g=0x34, b=0x56.
    const int r = int(rgb >> 16 & 0xFF), g = int(rgb >> 8 & 0xFF), b = int(rgb & 0xFF);
    int best = 0;
    // Starts above any possible distance (at most 3*255*255 = 195075), so entry 0 is always taken
    // first.
    int best_d = 0x7FFFFFFF;
    for (int i = 0; i < 16; ++i) {
        const int dr = r - int(pal[i] >> 16 & 0xFF), dg = g - int(pal[i] >> 8 & 0xFF),
                  db = b - int(pal[i] & 0xFF);
        // Squared distance is enough: only the order of distances matters, so no square root is
        // taken.
        const int d = dr * dr + dg * dg + db * db;
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

// The last colour looked up: cells of one run usually share their true colour.
struct nearest_cache {
    // The full 32-bit value is compared, mark bit included, while only its low 24 bits go to the
    // search.
    uint32_t rgb = 0xFFFFFFFF;
    int index = 0;
    int get(const uint32_t *pal, uint32_t c) {
        // Without a palette every true colour maps to index 0 and nothing is cached.
        if (pal == nullptr)
            return 0;
        if (c != rgb) {
            rgb = c;
            index = nearest_index(pal, c & 0xFFFFFF);
        }
        return index;
    }
};

uint32_t palette_rgb(const uint32_t *pal, uint32_t index) {
    // Only the low 24 bits of the entry are returned; with no palette the colour is 0.
    return pal != nullptr ? pal[index & 0xFFFF] & 0xFFFFFF : 0;
}

// Word layout: byte 0 is the character, byte 1 the attribute, byte 2 the fg index with bit 7 as
// underline, byte 3 the bg index. Example: ch 0x41, attr 0x1F, fgi 15 underlined, bgi 1 gives
// 0x018F1F41.
uint32_t pack_word(const screen_cell &c, bool no_blink, int fgi, int bgi) {
    // In a no-blink mode bit 7 of the attribute is dropped from the word; otherwise it is kept.
    const uint32_t attr = no_blink ? c.attr & 0x7Fu : c.attr;
    // Underline uses bit 7 of the fg byte, which both callers leave free because their fg indices
    // are 0 to 15.
    const uint32_t ul = c.flags & CELL_FLAG_UNDERLINE ? 0x80u : 0;
    return uint32_t(c.ch) | attr << 8 | (uint32_t(fgi) | ul) << 16 | uint32_t(bgi) << 24;
}

// Writes the resolved RGB through whichever of fg and bg is non-null.
void fill_rgb(const screen_cell &c, const uint32_t *pal, bool no_blink, uint32_t *fg,
              uint32_t *bg) {
    if (fg != nullptr)
        *fg = c.fg & RGB_MARK ? c.fg & 0xFFFFFF : palette_rgb(pal, c.fg);
    if (bg != nullptr) {
        // A true colour is used as is. A palette colour with attribute bit 7 set, while blink is
        // allowed, keeps only its low 3 bits, so bg 12 shows as entry 4.
        if (c.bg & RGB_MARK)
            *bg = c.bg & 0xFFFFFF;
        else if (!no_blink && (c.attr & 0x80))
            *bg = palette_rgb(pal, c.bg & 7);
        else
            *bg = palette_rgb(pal, c.bg);
    }
}

// With g_lock held: ends the engine and creates a fresh one of the same size on the (zeroed)
// scrollback.
void recreate_halcy_locked() {
    // With no engine or before init there is nothing to rebuild.
    if (g_halcy == nullptr || !g_initialized.load())
        return;
    // Order matters: the old engine ends first, then the ring is zeroed, then a new engine is
    // built on the same buffer.
    halcy_end(g_halcy, 0);
    g_halcy = nullptr;
    const int width = g_term_width.load(), height = g_term_height.load();
    // Same size formula as the allocation in quillex_set_terminal_size; the buffer is zeroed only
    // within SCROLLBACK_MAX_BYTES, the limit that allocation uses.
    const size_t bytes = size_t(scrollback_cols(width)) * SCROLLBACK_ROWS * sizeof(screen_cell);
    if (g_scrollback != nullptr && bytes <= SCROLLBACK_MAX_BYTES)
        memset(g_scrollback, 0, bytes);
    g_halcy = bridge_new_engine(g_scrollback, width, height);
    // Called whether or not creation succeeded, so the mirrored font id follows the new engine or
    // its absence.
    bridge_note_engine_font();
    if (g_halcy == nullptr)
        bridge_log(qx_log::ERR, "Failed to recreate halcy during reset\n");
    else
        bridge_log(qx_log::INFO, "Terminal reset: %dx%d (fresh halcy, emulation %d)\n", width,
                   height, g_emulation);
}

// The font whose glyphs the screen shows: the engine's primary slot, else the console's.
int current_font_locked() {
    // A negative engine font id means none, so the console's g_current_font_id is used instead.
    int id = g_engine_font_id.load();
    return id >= 0 ? id : int(g_current_font_id);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Screen copy

int quillex_get_screen_buffer_rgb(uint32_t *words, uint32_t *fg_rgb, uint32_t *bg_rgb,
                                  int count) noexcept {
    // No output array or no room: nothing is copied and 0 is returned.
    if (words == nullptr || count < 1)
        return 0;
    // Host lock first, then the console lock; the console lock is always released before the guard
    // ends.
    const auto guard = host_lock();
    linux_vidkit_lock();
    const int w = linux_vidkit_get_screen_width(), h = linux_vidkit_get_screen_height();
    // The product is checked in 64 bits so w * h below cannot overflow int; 50000x50000 is
    // rejected.
    if (w < 1 || h < 1 || int64_t(w) * h > 2147483647) {
        linux_vidkit_unlock();
        bridge_log(qx_log::ERR, "Invalid screen dimensions: %dx%d\n", w, h);
        return 0;
    }
    const screen_cell *cells = linux_vidkit_get_screen_buffer();
    if (cells == nullptr) {
        linux_vidkit_unlock();
        return 0;
    }
    const uint32_t *pal = linux_vidkit_get_palette();
    const bool no_blink = linux_vidkit_mode_no_blink() != 0;
    // Cells are copied row-major from the top left; a smaller count yields only that prefix.
    const int n = std::min(w * h, count);
    // One cache per channel, because fg and bg runs change independently; both start fresh on each
    // call, and the palette stays fixed while the console lock is held.
    nearest_cache fg_near, bg_near;
    for (int i = 0; i < n; ++i) {
        const screen_cell &c = cells[i];
        // A palette colour takes its index from the attribute's low nibble (fg) or high nibble
        // (bg), not from c.fg or c.bg; a true colour takes the nearest base entry.
        const int fgi = c.fg & RGB_MARK ? fg_near.get(pal, c.fg) : c.attr & 0x0F;
        const int bgi = c.bg & RGB_MARK ? bg_near.get(pal, c.bg) : c.attr >> 4;
        words[i] = pack_word(c, no_blink, fgi, bgi);
        // The RGB arrays are optional and independent of each other.
        if (fg_rgb != nullptr || bg_rgb != nullptr)
            fill_rgb(c, pal, no_blink, fg_rgb != nullptr ? fg_rgb + i : nullptr,
                     bg_rgb != nullptr ? bg_rgb + i : nullptr);
    }
    // The dirty flag is cleared before the lock is released, so any change after this copy marks
    // the screen dirty again.
    linux_vidkit_clear_dirty();
    linux_vidkit_unlock();
    return n;
}

// Packed words only, without RGB arrays.
int quillex_get_screen_buffer(uint32_t *words, int count) noexcept {
    return quillex_get_screen_buffer_rgb(words, nullptr, nullptr, count);
}

// Read without taking the console lock.
int quillex_is_screen_dirty(void) noexcept { return linux_vidkit_is_dirty(); }

// All four outputs are required; the region is read under the console lock.
int quillex_get_dirty_region(int *x1, int *y1, int *x2, int *y2) noexcept {
    if (x1 == nullptr || y1 == nullptr || x2 == nullptr || y2 == nullptr)
        return 0;
    linux_vidkit_lock();
    int r = linux_vidkit_get_dirty_region(x1, y1, x2, y2);
    linux_vidkit_unlock();
    return r;
}

// Copies the 16 base entries; with no palette out16 is left untouched and 0 is returned.
int quillex_get_palette(uint32_t *out16) noexcept {
    if (out16 == nullptr)
        return 0;
    linux_vidkit_lock();
    const uint32_t *pal = linux_vidkit_get_palette();
    if (pal != nullptr)
        memcpy(out16, pal, 16 * sizeof(uint32_t));
    linux_vidkit_unlock();
    return pal != nullptr ? 1 : 0;
}

// These accessors pass straight to the console without taking its lock.
int quillex_get_screen_width(void) noexcept { return linux_vidkit_get_screen_width(); }
int quillex_get_screen_height(void) noexcept { return linux_vidkit_get_screen_height(); }
int quillex_get_cursor_x(void) noexcept { return linux_vidkit_get_cursor_x(); }
int quillex_get_cursor_y(void) noexcept { return linux_vidkit_get_cursor_y(); }
int quillex_is_cursor_visible(void) noexcept { return linux_vidkit_is_cursor_visible(); }
int quillex_get_cursor_type(void) noexcept { return linux_vidkit_get_cursor_type(); }
int quillex_get_cursor_start(void) noexcept { return linux_vidkit_get_cursor_start(); }
int quillex_get_cursor_end(void) noexcept { return linux_vidkit_get_cursor_end(); }
int quillex_get_cursor_blinks(void) noexcept { return linux_vidkit_get_cursor_blinks(); }
uint32_t quillex_get_vidkit_fg(void) noexcept { return linux_vidkit_get_fg_color(); }

// ---------------------------------------------------------------------------------------------
// Scrollback

int quillex_get_scrollback_info(scrollback_info *info) noexcept {
    // Returns 1 whenever info is given; with no engine or no scrollback all three fields stay
    // zero.
    if (info == nullptr)
        return 0;
    // The host lock keeps g_halcy from being replaced by a resize or reset during the read.
    const auto guard = host_lock();
    *info = {0, 0, 0};
    if (g_halcy != nullptr && g_halcy->scrollback_cells != nullptr) {
        info->lines_filled = uint32_t(g_halcy->scrollback_filled);
        info->capacity = uint32_t(g_halcy->scrollback_lines);
        info->line_width = uint32_t(g_halcy->scrollback_width);
    }
    return 1;
}

int quillex_get_scrollback_buffer_rgb(int first_line, int lines, uint32_t *words, uint32_t *fg_rgb,
                                      uint32_t *bg_rgb, int count) noexcept {
    if (words == nullptr || count < 1)
        return 0;
    const bool no_blink = linux_vidkit_mode_no_blink() != 0;
    const auto guard = host_lock();
    // The engine stays valid for the whole copy, because every replacement of g_halcy in this file
    // takes the host lock.
    const halcy_state *e = g_halcy;
    if (e == nullptr || e->scrollback_cells == nullptr || e->scrollback_lines < 1)
        return 0;
    const int filled = e->scrollback_filled;
    // first_line counts back from the newest line and must lie within the filled lines.
    if (filled < 1 || first_line < 0 || first_line >= filled || lines < 1)
        return 0;
    lines = std::min(lines, filled - first_line);
    const int64_t w = e->scrollback_width, cap = e->scrollback_lines;
    // Both products are bounded to int range, so the ring offsets fit and the int result cannot
    // overflow.
    if (w < 1 || w * lines > 2147483647 || w * cap > 2147483647)
        return 0;
    // A count that ends partway through a line stops the copy there.
    const int64_t total = std::min<int64_t>(count, w * lines);
    // The palette is read for the RGB arrays only; it changes under the console lock, which the
    // scrollback copy does not take (a colour may be one batch old, never out of bounds).
    const uint32_t *pal = linux_vidkit_get_palette();
    int64_t written = 0;
    for (int k = 0; written < total; ++k) {
        // Line 0 is the newest line that left the screen.
        const int64_t row = ((int64_t(e->scrollback_pos) - 1 - (first_line + k)) % cap + cap) % cap;
        const screen_cell *src = e->scrollback_cells + row * w;
        // Only the last line may be partial.
        const int64_t take = std::min(w, total - written);
        for (int64_t x = 0; x < take; ++x, ++written) {
            const screen_cell &c = src[x];
            // A palette colour gives the attribute's nibble, as in the screen copy, so a cell
            // has the same index there and here whichever order its blink bit and colour were
            // set in; a true colour gives its low bits (no nearest-colour search here).
            const int bgi = c.bg & RGB_MARK ? int(c.bg & 0x0F) : c.attr >> 4;
            // The fg index is always the attribute's low nibble, even for a true-colour fg.
            words[written] = pack_word(c, no_blink, c.attr & 0x0F, bgi);
            if (fg_rgb != nullptr || bg_rgb != nullptr)
                fill_rgb(c, pal, no_blink, fg_rgb != nullptr ? fg_rgb + written : nullptr,
                         bg_rgb != nullptr ? bg_rgb + written : nullptr);
        }
    }
    // written is at most total, which the checks above keep within int.
    return int(written);
}

// Packed words only, without RGB arrays.
int quillex_get_scrollback_buffer(int first_line, int lines, uint32_t *words, int count) noexcept {
    return quillex_get_scrollback_buffer_rgb(first_line, lines, words, nullptr, nullptr, count);
}

// ---------------------------------------------------------------------------------------------
// Settings that rebuild the engine

void quillex_set_terminal_size(int width, int height) noexcept {
    // Logged before validation, so rejected sizes appear in the log too.
    bridge_log(qx_log::INFO, "quillex_set_terminal_size: %dx%d\n", width, height);
    if (width < 1 || width > CONSOLE_SIDE_MAX || height < 1 || height > CONSOLE_SIDE_MAX) {
        bridge_log(qx_log::ERR, "Invalid terminal dimensions: %dx%d\n", width, height);
        return;
    }
    const auto guard = host_lock();
    // An unchanged size rebuilds nothing and keeps the scrollback.
    if (width == g_term_width.load() && height == g_term_height.load()) {
        bridge_log(qx_log::INFO, "Terminal size unchanged (%dx%d), skipping resize\n", width,
                   height);
        return;
    }
    // Stored before the init check so quillex_init can pick the size up later.
    g_term_width.store(width);
    g_term_height.store(height);
    if (!g_initialized.load()) {
        // The console does not exist yet; quillex_init gives it this size with the engine.
        g_size_set_before_init = true;
        return;
    }
    // The console is resized even when no engine exists to rebuild.
    linux_vidkit_resize(width, height);
    if (g_halcy == nullptr)
        return;
    halcy_end(g_halcy, 0);
    g_halcy = nullptr;
    // The new ring is sized for the new width; the old buffer stays until the new one exists.
    const size_t bytes = size_t(scrollback_cols(width)) * SCROLLBACK_ROWS * sizeof(screen_cell);
    auto *fresh =
        bytes <= SCROLLBACK_MAX_BYTES ? static_cast<screen_cell *>(calloc(1, bytes)) : nullptr;
    // On failure the engine stays null and the old scrollback is kept; the font note makes the
    // mirrored id follow the missing engine.
    if (fresh == nullptr) {
        bridge_log(qx_log::ERR, "Failed to allocate scrollback buffer during resize\n");
        bridge_note_engine_font();
        return;
    }
    // The old buffer is freed only after its engine has ended and its replacement is allocated.
    free(g_scrollback);
    g_scrollback = fresh;
    g_halcy = bridge_new_engine(g_scrollback, width, height);
    bridge_note_engine_font();
    if (g_halcy == nullptr)
        bridge_log(qx_log::ERR, "Failed to reinitialize halcy after resize\n");
}

void quillex_set_screen_mode(int index) noexcept {
    const auto guard = host_lock();
    // An out-of-range index falls back to entry 0 of the table.
    if (index < 0 || index > 11)
        index = 0;
    const int native = bridge_to_native_screen_mode[index];
    g_screen_mode = native;
    bridge_log(qx_log::INFO, "Screen mode set to: %d -> native %d\n", index, native);
    g_emulation = is_commodore_mode(native) ? EMU_PETSCII : EMU_ANSI;
    linux_vidkit_set_video_mode(is_commodore_mode(native) ? native + 130 : -1);
    // The engine is rebuilt so the new emulation takes effect, and this also clears the
    // scrollback.
    recreate_halcy_locked();
}

void quillex_clear_screen(void) noexcept {
    // Clearing the screen means a fresh engine of the same size and an emptied scrollback ring.
    const auto guard = host_lock();
    recreate_halcy_locked();
}

// ---------------------------------------------------------------------------------------------
// Fonts

int quillex_set_font(const char *description) noexcept {
    bridge_log(qx_log::INFO, "quillex_set_font called\n");
    // Checked before the lock is taken.
    if (!g_initialized.load()) {
        bridge_log(qx_log::ERR, "Not initialized\n");
        return 0;
    }
    if (description == nullptr) {
        bridge_log(qx_log::ERR, "Font name is NULL\n");
        return 0;
    }
    const auto guard = host_lock();
    int id = -1;
    // The first matching description among the 256 slots wins; empty slots are skipped.
    for (int i = 0; i < 256; ++i) {
        if (conio_fontdata[i].desc != nullptr && strcmp(conio_fontdata[i].desc, description) == 0) {
            id = i;
            break;
        }
    }
    if (id < 0) {
        bridge_log(qx_log::ERR, "Font not found: %s\n", description);
        return 0;
    }
    // Both names are recorded before vidkit_setfont runs, so they change even when it returns 0.
    safe_snprintf(g_font_name, sizeof g_font_name, "%s", description);
    safe_snprintf(g_bbs_config.font, sizeof g_bbs_config.font, "%s", description);
    int r = vidkit_setfont(id, 1, 0);
    bridge_log(qx_log::INFO, "setfont: '%s' (id=%d) result=%d\n", description, id, r);
    // Only a nonzero result moves the engine's primary slot to the new font.
    if (r != 0 && g_halcy != nullptr)
        g_halcy->font_slots[0] = id;
    bridge_note_engine_font();
    return r;
}

int quillex_set_font_by_id(int id) noexcept {
    // Same 0 to 255 range that quillex_set_font searches.
    if (id < 0 || id >= 256)
        return 0;
    const auto guard = host_lock();
    int r = vidkit_setfont(id, 1, 0);
    bridge_log(qx_log::INFO, "setfont by id: %d result=%d\n", id, r);
    if (r != 0 && g_halcy != nullptr)
        g_halcy->font_slots[0] = id;
    bridge_note_engine_font();
    return r;
}

// No lock: the engine's primary font is mirrored into an atomic under g_lock, so a concurrent
// resize or reset that replaces the engine is never read.
int quillex_get_current_font_id(void) noexcept {
    int id = g_engine_font_id.load();
    return id >= 0 ? id : int(g_current_font_id);
}

int quillex_get_font_bitmap(uint8_t *buffer, int size) noexcept {
    // The buffer must be larger than the 2-byte header.
    if (buffer == nullptr || size <= 2)
        return 0;
    const auto guard = host_lock();
    const int id = current_font_locked();
    bridge_log(qx_log::INFO, "quillex_get_font_bitmap: font_id=%d (altfont-resolved)\n", id);
    const uint8_t *glyphs = nullptr;
    int h = 0;
    if (id >= 0 && id <= 255) {
        const font_entry &f = conio_fontdata[id];
        bridge_log(qx_log::INFO, "Font %d desc: %s\n", id, f.desc != nullptr ? f.desc : "(null)");
        bridge_log(qx_log::INFO, "Font %d 8x16: %p, 8x14: %p, 8x8: %p\n", id,
                   static_cast<void *>(f.eight_by_sixteen),
                   static_cast<void *>(f.eight_by_fourteen), static_cast<void *>(f.eight_by_eight));
        // The 8x8 glyphs are taken first only when the mode's cells are 8 pixels high; otherwise
        // the order is 16, 14, then 8.
        if (linux_vidkit_get_mode_char_height() == 8 && f.eight_by_eight != nullptr) {
            glyphs = f.eight_by_eight, h = 8;
            bridge_log(qx_log::INFO, "Using 8x8 font from font %d (mode native)\n", id);
        } else if (f.eight_by_sixteen != nullptr) {
            glyphs = f.eight_by_sixteen, h = 16;
            bridge_log(qx_log::INFO, "Using 8x16 font from font %d\n", id);
        } else if (f.eight_by_fourteen != nullptr) {
            glyphs = f.eight_by_fourteen, h = 14;
            bridge_log(qx_log::INFO, "Using 8x14 font from font %d\n", id);
        } else if (f.eight_by_eight != nullptr) {
            glyphs = f.eight_by_eight, h = 8;
            bridge_log(qx_log::INFO, "Using 8x8 font from font %d\n", id);
        }
    }
    // The only fallback is font 0's 8x16 set; without it nothing is returned.
    if (glyphs == nullptr) {
        bridge_log(qx_log::INFO, "Trying fallback to font 0\n");
        bridge_log(qx_log::INFO, "Font 0 8x16: %p\n",
                   static_cast<void *>(conio_fontdata[0].eight_by_sixteen));
        if (conio_fontdata[0].eight_by_sixteen == nullptr) {
            bridge_log(qx_log::ERR, "No font bitmap data available!\n");
            return 0;
        }
        glyphs = conio_fontdata[0].eight_by_sixteen, h = 16;
        bridge_log(qx_log::INFO, "Using fallback 8x16 font from font 0\n");
    }
    bridge_log(qx_log::INFO, "Got font bitmap data, height=%d\n", h);
    // The console is told the chosen height even when the size check below then fails.
    linux_vidkit_set_char_pixel_height(h);
    // Header byte 0 is the glyph width 8, byte 1 the height, then 256 glyphs of h bytes each; for
    // h=16 that is 2 + 4096 = 4098 bytes.
    const int need = 2 + 256 * h;
    if (size < need) {
        bridge_log(qx_log::ERR, "Font bitmap buffer too small: need %d, have %d\n", need, size);
        return 0;
    }
    buffer[0] = 8;
    buffer[1] = uint8_t(h);
    memcpy(buffer + 2, glyphs, size_t(256 * h));
    return need;
}

// ---------------------------------------------------------------------------------------------
// Pixel layer

int quillex_has_sixel_data(void) noexcept { return linux_vidkit_has_sixel_data(); }

int quillex_is_sixel_dirty(void) noexcept { return linux_vidkit_is_pixel_dirty(); }

// The sizes are read without the console lock.
int quillex_get_sixel_dimensions(int *width, int *height) noexcept {
    if (width == nullptr || height == nullptr)
        return 0;
    *width = linux_vidkit_get_pixel_width();
    *height = linux_vidkit_get_pixel_height();
    return 1;
}

int quillex_get_sixel_buffer(uint32_t *pixels, int count) noexcept {
    if (pixels == nullptr || count < 1)
        return 0;
    linux_vidkit_lock();
    const int w = linux_vidkit_get_pixel_width(), h = linux_vidkit_get_pixel_height();
    int n = 0;
    // Copies only when the layer has data, its first row exists and both sides are positive.
    if (linux_vidkit_has_sixel_data() && vdk_layer_row(0) != nullptr && w > 0 && h > 0) {
        // Capped by count: a 640x480 layer with count 100000 copies 100000 pixels.
        n = int(std::min<int64_t>(count, int64_t(w) * h));
        // Row by row as the console stores them, rather than through the whole block put in
        // order (linux_vidkit_get_pixel_buffer), which would rearrange the console's storage.
        vdk_copy_layer_pixels(pixels, size_t(n));
        // The pixel dirty flag is cleared only when pixels were copied.
        linux_vidkit_clear_pixel_dirty();
    }
    linux_vidkit_unlock();
    return n;
}

int quillex_copy_sixel_pixels(uint32_t *pixels, int width, int height, int stride, int full,
                              int *out_x, int *out_y, int *out_w, int *out_h, int *out_layer_w,
                              int *out_layer_h) noexcept {
    // All six outputs are required; everything else is passed to the console's dirty-pixel copy as
    // given.
    if (out_x == nullptr || out_y == nullptr || out_w == nullptr || out_h == nullptr ||
        out_layer_w == nullptr || out_layer_h == nullptr)
        return 0;
    return linux_vidkit_copy_dirty_pixels(pixels, width, height, stride, full, out_x, out_y, out_w,
                                          out_h, out_layer_w, out_layer_h);
}

int quillex_debug_dump_screen(const char *path, int rows) noexcept {
    if (path == nullptr || rows < 1)
        return 0;
    // The file is opened before the console lock, so a failed open returns 0 without locking
    // anything.
    FILE *f = fopen(path, "w");
    if (f == nullptr)
        return 0;
    linux_vidkit_lock();
    const int w = linux_vidkit_get_screen_width(), h = linux_vidkit_get_screen_height();
    fprintf(f, "Screen: %dx%d\n", w, h);
    if (const uint32_t *pal = linux_vidkit_get_palette()) {
        fputs("Palette[0..15]:", f);
        for (int i = 0; i < 16; ++i)
            fprintf(f, " %06X", pal[i]);
        fputs("\n\n", f);
    }
    if (const screen_cell *cells = linux_vidkit_get_screen_buffer()) {
        // rows caps the number of rows written; each row lists every cell with its raw fields.
        for (int y = 0; y < std::min(h, rows); ++y) {
            fprintf(f, "Row %d:\n", y);
            for (int x = 0; x < w; ++x) {
                const screen_cell &c = cells[size_t(y) * size_t(w) + size_t(x)];
                fprintf(f, "  [%02d] ch=0x%02X attr=0x%02X fg=0x%08X bg=0x%08X flags=0x%02X\n", x,
                        c.ch, c.attr, c.fg, c.bg, c.flags);
            }
        }
    }
    linux_vidkit_unlock();
    // The cursor is read after the console lock is released.
    fprintf(f, "\nCursor: type=%d visible=%d x=%d y=%d\n", linux_vidkit_get_cursor_type(),
            linux_vidkit_is_cursor_visible(), linux_vidkit_get_cursor_x(),
            linux_vidkit_get_cursor_y());
    fclose(f);
    // Returns 1 even when the console had no cells to dump.
    return 1;
}
