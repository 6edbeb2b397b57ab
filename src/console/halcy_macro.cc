// Macros: the remote stores up to 64 byte strings (DCS Pn ; Pd ; Pe ! z body ST, the body plain
// text or hexadecimal pairs with repeat groups) and has one played back as received bytes
// (CSI Pn * z).
//
// A replay reads the slot's own block while its bytes act, and those bytes may free the slot (a
// reset, a definition of the same slot, a delete-all definition): the block of a slot being
// replayed is then only taken out of the slot, and freed when its replay ends. Replays nested in
// one another share one budget of bytes per top-level write, so macros that invoke each other
// cannot fan out without end. A write that stops inside a replay keeps what is left of its
// budget for the calls that go on with it (see halcy_state::replay_left): a fresh budget at
// each of them would let a macro of invocations replay a megabyte per invocation, and three
// levels of such macros for days.
//
// What a replay does is bounded by the work of one stretch under the lock, not by its bytes: a
// few bytes of macro can stand for a megabyte of counted sequences. In a write that may stop
// (halcy_write_some), a macro invoked from the write's own bytes or from a replay of that kind is
// not fed at once: it goes on the engine's replay stack, whose top runs step by step before the
// bytes after the invocation, so the write can end between two steps and the next write goes on
// from there, in order. Anywhere else (the exported halcy_write, bytes that a hook feeds again) it
// is fed through in one go as before.
#include <stdlib.h>
#include <string.h>

#include "console/halcy_internal.h"

namespace {

constexpr uint64_t MACRO_LIMIT = 0xFFFFF;

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = uint8_t(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool is_hex(uint8_t c) { return hex_value(c) >= 0; }

// Empties slot n. The block of a macro being replayed is left to the replay, which frees it when
// it ends; a later block in the same slot is not the one being read and is freed at once.
void free_slot(halcy_state *e, int n) {
    const uint64_t bit = uint64_t(1) << n;
    if (e->macros[n]) {
        if ((e->macro_running & bit) && !(e->macro_orphaned & bit))
            e->macro_orphaned |= bit;
        else
            free(e->macros[n]);
    }
    e->macros[n] = nullptr;
    e->macro_lengths[n] = 0;
}

// Decodes hexadecimal digit pairs from text up to last (exclusive), stopping at the first pair
// that is not two hexadecimal digits or that would pass last; one byte per pair goes to out.
// Returns the number of bytes written.
size_t get_hexstr(const uint8_t *text, const uint8_t *last, uint8_t *out) {
    size_t n = 0;
    while (last - text >= 2 && is_hex(text[0]) && is_hex(text[1])) {
        out[n++] = uint8_t(hex_value(text[0]) << 4 | hex_value(text[1]));
        text += 2;
    }
    return n;
}

// One item of a hexadecimal body: a run of digit pairs [run, run_end) written count times.
struct hex_item {
    const uint8_t *run, *run_end;
    uint64_t count;
};

// Reads the item at *p (before end); false when the body is malformed or passes a limit.
bool next_hex_item(const uint8_t **p, const uint8_t *end, hex_item *item) {
    const uint8_t *q = *p;
    item->count = 1;
    const bool group = *q == '!';
    if (group) {
        ++q;
        if (q == end)
            return false; // '!' at the very end
        uint64_t count = 0;
        bool digits = false;
        while (q < end && *q >= '0' && *q <= '9') {
            count = count * 10 + uint64_t(*q - '0');
            if (count > MACRO_LIMIT)
                return false;
            digits = true;
            ++q;
        }
        if (q == end || *q != ';')
            return false; // a count without its ';'
        ++q;
        item->count = digits ? count : 1;
    }
    item->run = q;
    while (q < end && is_hex(*q))
        ++q;
    item->run_end = q;
    const uint64_t digits = uint64_t(q - item->run);
    if (digits % 2 != 0 || digits / 2 > MACRO_LIMIT)
        return false;
    if (group) {
        // The group's closing ';', which the body's very end may stand for.
        if (q < end) {
            if (*q != ';')
                return false;
            ++q;
        }
    } else if (digits == 0) {
        return false; // neither a run nor a group: a stray ';'
    }
    *p = q;
    return true;
}

// The hexadecimal body: a first pass checks the grammar and adds up the decoded size, the second
// decodes. NULL (length 0) when malformed, empty, past a limit or out of memory.
char *decode_hex(const uint8_t *body, size_t length, uint64_t *decoded) {
    const uint8_t *const end = body + length;
    uint64_t size = 0;
    hex_item item;
    for (const uint8_t *p = body; p < end;) {
        if (!next_hex_item(&p, end, &item))
            return nullptr;
        size += item.count * uint64_t(item.run_end - item.run) / 2;
        if (size > MACRO_LIMIT)
            return nullptr;
    }
    if (size == 0)
        return nullptr;
    auto *out = static_cast<uint8_t *>(malloc(size_t(size) + 1));
    if (!out)
        return nullptr;
    uint64_t at = 0;
    for (const uint8_t *p = body; p < end;) {
        next_hex_item(&p, end, &item);
        for (uint64_t k = 0; k < item.count; ++k) {
            const size_t want = size_t(item.run_end - item.run) / 2;
            if (get_hexstr(item.run, item.run_end, out + at) != want) {
                free(out);
                return nullptr;
            }
            at += want;
        }
    }
    out[size] = 0;
    *decoded = size;
    return reinterpret_cast<char *>(out);
}

} // namespace

void macro_free_all(halcy_state *e) {
    for (int n = 0; n < MACRO_SLOTS; ++n)
        free_slot(e, n);
}

void parse_macro_string(halcy_state *e) {
    if (!e->ctrl_string || e->ctrl_string_len == 0)
        return;
    const uint8_t b = e->ctrl_string[e->ctrl_string_len - 1];
    const bool drop = b >= 0x08 && b <= 0x0D; // line breaks and their kin are not part of it
    const bool ok = drop || (e->macro_def[2] == 0 ? (b >= 0x20 && b <= 0x7E) || b >= 0xA0
                                                  : is_hex(b) || b == '!' || b == ';');
    if (!ok) {
        e->macro_state = 0;
        return;
    }
    // A body past the limit keeps one byte beyond it and no more: enough to know at the end that
    // it was too long.
    if (drop || e->ctrl_string_len > MACRO_LIMIT + 1)
        e->ctrl_string[--e->ctrl_string_len] = 0;
}

void macro_string_end(halcy_state *e) {
    const int slot = int(e->macro_def[0]);
    if (e->macro_def[1] == 1)
        macro_free_all(e);
    else
        free_slot(e, slot);
    const uint8_t *body = e->ctrl_string;
    const size_t length = body ? size_t(e->ctrl_string_len) : 0;
    e->macro_state = 0;
    if (length == 0 || length > MACRO_LIMIT)
        return;
    if (e->macro_def[2] == 0) {
        auto *copy = static_cast<char *>(malloc(length + 1));
        if (!copy)
            return;
        memcpy(copy, body, length);
        copy[length] = 0;
        e->macros[slot] = copy;
        e->macro_lengths[slot] = length;
        return;
    }
    uint64_t decoded = 0;
    // Decoding writes the whole body out, however short its text.
    if (char *block = decode_hex(body, length, &decoded)) {
        console_charge(decoded);
        e->macros[slot] = block;
        e->macro_lengths[slot] = decoded;
    }
}

namespace {

// The replay of slot n ended: its block is freed when the slot let go of it meanwhile.
void replay_ended(halcy_state *e, uint64_t n, char *block) {
    const uint64_t bit = uint64_t(1) << n;
    e->macro_running &= ~bit;
    if (e->macro_orphaned & bit) {
        e->macro_orphaned &= ~bit;
        free(block);
    }
}

} // namespace

bool macro_frame_done(halcy_state *e) {
    const macro_frame &f = e->replay_stack[e->replay_depth - 1];
    if (f.pos < f.length)
        return false;
    --e->replay_depth;
    replay_ended(e, f.slot, const_cast<char *>(reinterpret_cast<const char *>(f.block)));
    return true;
}

void macro_replay_drop(halcy_state *e) {
    while (e->replay_depth > 0) {
        macro_frame &f = e->replay_stack[e->replay_depth - 1];
        f.pos = f.length;
        macro_frame_done(e);
    }
}

void macro_invoke(halcy_state *e, uint64_t n, uint8_t last_char) {
    if (n >= MACRO_SLOTS || !e->call)
        return;
    const uint64_t bit = uint64_t(1) << n;
    char *const block = e->macros[n];
    const uint64_t length = e->macro_lengths[n];
    if (!block || (e->macro_running & bit) || length > e->call->replay_left)
        return;
    e->call->replay_left -= length;
    e->macro_running |= bit;
    if (e->call->may_stop && e->call->nested == e->call->frame_level &&
        e->replay_depth < MACRO_SLOTS) {
        // Run by the stoppable loop, before the bytes after this invocation.
        e->replay_stack[e->replay_depth++] = {
            reinterpret_cast<const uint8_t *>(block), length, 0, uint32_t(n), last_char, false};
        return;
    }
    halcy_feed(e, reinterpret_cast<const uint8_t *>(block), size_t(length));
    replay_ended(e, n, block);
}
