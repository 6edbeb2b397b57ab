// The SFTP client: counted strings, the packet being built, the received bytes and their readers,
// file attributes, the name tables and the synchronous client.
#include "quillex/sftp.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quillexcore/xpprintf.h"

namespace {

// Packet buffers are allocated, grown and shrunk in whole multiples of this many bytes.
constexpr size_t k_block = 4096;
// Bytes of bookkeeping ahead of the body. Every size check and allocation counts them, so sz is
// the size of the whole allocation.
constexpr size_t k_tx_header = offsetof(sftp_tx_pkt, body);
// The same for received bytes. data holds each packet's 4-byte length, its type byte and the rest,
// one packet after another.
constexpr size_t k_rx_header = offsetof(sftp_rx_pkt, data);
// The server's replies are small (status, a handle, at most the 1024 bytes a read asks for). A
// packet that says it is longer than this, or a pile of unread bytes this large, is not kept:
// the remote decides these sizes.
constexpr uint32_t k_max_reply = 1u << 20;
constexpr size_t k_max_held = 4u << 20;

// Reads four bytes as a big-endian unsigned value, the byte order of every length, id and number
// on the wire.
uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The inverse of be32: writes v most significant byte first, so 0x00000109 becomes 00 00 01 09.
void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Rounds up to a multiple of k_block: 1 and 4096 give 4096, 4097 gives 8192, and 0 stays 0.
size_t round_up_block(size_t n) { return (n + k_block - 1) / k_block * k_block; }

// Makes room for `extra` more body bytes; false (nothing changed) when it cannot.
bool tx_room(sftp_tx_pkt **pkt, size_t extra) {
    // A null *pkt is allowed, since realloc of a null pointer allocates, so the first append
    // creates the packet. On failure the old block and *pkt are left as they were.
    sftp_tx_pkt *p = *pkt;
    const size_t used = p != nullptr ? p->used : 0;
    const size_t need = k_tx_header + used + extra;
    if (need > UINT32_MAX)
        return false;
    if (p != nullptr && need <= p->sz)
        return true;
    const size_t size = round_up_block(need);
    auto *grown = static_cast<sftp_tx_pkt *>(realloc(p, size));
    if (grown == nullptr)
        return false;
    // A fresh block has undefined contents, so its count starts at zero. A grown block keeps its
    // count and bytes.
    if (p == nullptr)
        grown->used = 0;
    grown->sz = static_cast<uint32_t>(size);
    *pkt = grown;
    return true;
}

bool tx_append(sftp_tx_pkt **pkt, const void *bytes, size_t n) {
    // Once tx_room has reserved the space, the copy and the count update below cannot fail. The
    // copy is skipped when n is 0, so bytes may then be null.
    if (pkt == nullptr || !tx_room(pkt, n))
        return false;
    if (n != 0)
        memcpy((*pkt)->body + (*pkt)->used, bytes, n);
    (*pkt)->used += static_cast<uint32_t>(n);
    return true;
}

// Where the current packet's bytes end: its declared end, or what has arrived of it.
size_t rx_packet_end(const sftp_rx_pkt *pkt) {
    if (pkt == nullptr || pkt->used < 4)
        return 0;
    // Example: a declared length of 9 ends the packet at byte 13, but with only 10 bytes arrived
    // the end is 10, so readers never pass what was received.
    return std::min<size_t>(pkt->used, size_t(4) + be32(pkt->data));
}

// The position of a field of n bytes at the read position, or NULL when it does not lie wholly
// within the current packet's payload.
const uint8_t *rx_field(const sftp_rx_pkt *pkt, size_t n) {
    if (pkt == nullptr)
        return nullptr;
    // The payload starts after the 4-byte length and the type byte, so cur counts from the byte
    // after the type. Example with length 9 and 13 bytes held: cur 0 gives start 5 and a 4-byte
    // field fits, while cur 8 gives start 13 and not even one byte does. The test is written as
    // end - start < n so a large n cannot overflow a sum.
    const size_t start = size_t(5) + pkt->cur;
    const size_t end = rx_packet_end(pkt);
    if (start > end || end - start < n)
        return nullptr;
    return pkt->data + start;
}

struct name_entry {
    uint32_t key;
    const char *name;
};

const char *find_name(const name_entry *table, size_t count, uint32_t key) {
    const name_entry *end = table + count;
    // The binary search needs each table sorted by ascending key. Keys not found, including gaps
    // between keys, yield "<UNKNOWN>".
    const name_entry *it = std::lower_bound(
        table, end, key, [](const name_entry &e, uint32_t k) { return e.key < k; });
    return it != end && it->key == key ? it->name : "<UNKNOWN>";
}

} // namespace

// ---- Strings ----

sftp_str *sftp_alloc_str(uint32_t len) {
    // The header, len bytes and a terminator come in one allocation, so c_str can be passed to C
    // string functions. The size is computed in size_t, so len up to UINT32_MAX does not wrap. The
    // len bytes themselves are left for the caller to fill.
    auto *s = static_cast<sftp_str *>(malloc(offsetof(sftp_str, c_str) + size_t(len) + 1));
    if (s == nullptr)
        return nullptr;
    s->len = len;
    s->c_str[len] = '\0';
    return s;
}

sftp_str *sftp_memdup(const void *bytes, uint32_t len) {
    // The copy is skipped for len 0, so bytes may be null for an empty string.
    sftp_str *s = sftp_alloc_str(len);
    if (s != nullptr && len != 0)
        memcpy(s->c_str, bytes, len);
    return s;
}

sftp_str *sftp_strdup(const char *text) {
    if (text == nullptr)
        return nullptr;
    // Lengths of UINT32_MAX or more are refused, and a null text gives null.
    const size_t len = strlen(text);
    if (len > UINT32_MAX - 1)
        return nullptr;
    return sftp_memdup(text, static_cast<uint32_t>(len));
}

sftp_str *sftp_asprintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The formatted text is released with its matching free once it has been copied into a counted
    // string. Any failure gives null.
    char *text = xp_vasprintf(format, args);
    va_end(args);
    if (text == nullptr)
        return nullptr;
    sftp_str *s = sftp_strdup(text);
    xp_asprintf_free(text);
    return s;
}

void free_sftp_str(sftp_str *s) { free(s); }

// ---- Packet being built ----

bool sftp_tx_pkt_reset(sftp_tx_pkt **pkt) {
    // Empties the packet but keeps its allocation for the next request. A null packet stays null
    // until the first append allocates it.
    if (pkt == nullptr)
        return false;
    if (*pkt != nullptr)
        (*pkt)->used = 0;
    return true;
}

bool sftp_appendbyte(sftp_tx_pkt **pkt, uint8_t value) { return tx_append(pkt, &value, 1); }

bool sftp_append32(sftp_tx_pkt **pkt, uint32_t value) {
    uint8_t b[4];
    put_be32(b, value);
    return tx_append(pkt, b, sizeof b);
}

bool sftp_append64(sftp_tx_pkt **pkt, uint64_t value) {
    uint8_t b[8];
    // Eight bytes big-endian, written as two 32-bit halves with the high half first.
    put_be32(b, static_cast<uint32_t>(value >> 32));
    put_be32(b + 4, static_cast<uint32_t>(value));
    return tx_append(pkt, b, sizeof b);
}

// One growth for the length and the bytes, so that a failure leaves nothing half appended.
static bool append_counted(sftp_tx_pkt **pkt, const void *bytes, uint32_t len) {
    // The size is added in size_t, so a len near UINT32_MAX does not wrap and is refused by
    // tx_room instead.
    if (pkt == nullptr || !tx_room(pkt, size_t(4) + len))
        return false;
    uint8_t b[4];
    put_be32(b, len);
    return tx_append(pkt, b, 4) && tx_append(pkt, bytes, len);
}

bool sftp_appendstring(sftp_tx_pkt **pkt, const sftp_str *s) {
    if (s == nullptr)
        return false;
    return append_counted(pkt, s->c_str, s->len);
}

bool sftp_appendcstring(sftp_tx_pkt **pkt, const char *text) {
    if (text == nullptr)
        return false;
    const size_t len = strlen(text);
    if (len > UINT32_MAX - 1)
        return false;
    return append_counted(pkt, text, static_cast<uint32_t>(len));
}

bool sftp_appendfattr(sftp_tx_pkt **pkt, const sftp_fattr *a) {
    if (pkt == nullptr || a == nullptr)
        return false;
    // The count before the record is remembered, so any failed append below rolls the packet back
    // to it.
    const uint32_t before = *pkt != nullptr ? (*pkt)->used : 0;
    bool ok = sftp_append32(pkt, a->flags);
    // Fields follow in a fixed order, each only when its flag bit is set, and sftp_getfattr reads
    // them in the same order. Example: flags SIZE|PERMISSIONS write 4 + 8 + 4 = 16 bytes.
    if (ok && (a->flags & SSH_FILEXFER_ATTR_SIZE) != 0)
        ok = sftp_append64(pkt, a->size);
    if (ok && (a->flags & SSH_FILEXFER_ATTR_UIDGID) != 0)
        ok = sftp_append32(pkt, a->uid) && sftp_append32(pkt, a->gid);
    if (ok && (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0)
        ok = sftp_append32(pkt, a->perm);
    if (ok && (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) != 0)
        ok = sftp_append32(pkt, a->atime) && sftp_append32(pkt, a->mtime);
    if (ok && (a->flags & SSH_FILEXFER_ATTR_EXTENDED) != 0) {
        ok = sftp_append32(pkt, a->extended_count);
        // Each extension is a type string, then a data string, both with a length prefix.
        for (uint32_t i = 0; ok && i < a->extended_count; ++i)
            ok = sftp_appendstring(pkt, a->extended[i].type) &&
                 sftp_appendstring(pkt, a->extended[i].data);
    }
    if (!ok && *pkt != nullptr)
        (*pkt)->used = before;
    return ok;
}

bool sftp_prep_tx_packet(sftp_tx_pkt *pkt, uint8_t **bytes, size_t *length) {
    if (pkt == nullptr || bytes == nullptr || length == nullptr)
        return false;
    const uint32_t used = pkt->used;
    // The wire run starts at the used field and is used + 4 bytes long, so the count field itself
    // becomes the big-endian length prefix. Afterwards used no longer holds the body count, and
    // the packet must be reset before it is appended to again.
    auto *prefix = reinterpret_cast<uint8_t *>(&pkt->used);
    put_be32(prefix, used);
    *bytes = prefix;
    *length = size_t(used) + 4;
    return true;
}

// Shrinks a block of `header` + `used` bytes by whole blocks while more than a block is free,
// never below one block.
template <class P> static bool reclaim(P **pkt, size_t header) {
    if (pkt == nullptr)
        return false;
    P *p = *pkt;
    if (p == nullptr)
        return true;
    // Both sizes are whole blocks, so a block larger than `keep` has more than 4095 bytes free.
    const size_t keep = std::max(k_block, round_up_block(header + p->used));
    if (p->sz <= keep)
        return true;
    auto *shrunk = static_cast<P *>(realloc(p, keep));
    if (shrunk == nullptr)
        return false;
    shrunk->sz = static_cast<uint32_t>(keep);
    *pkt = shrunk;
    return true;
}

bool sftp_tx_pkt_reclaim(sftp_tx_pkt **pkt) { return reclaim(pkt, k_tx_header); }

void sftp_free_tx_pkt(sftp_tx_pkt *pkt) { free(pkt); }

// ---- Received bytes ----

bool sftp_rx_pkt_append(sftp_rx_pkt **pkt, const void *bytes, size_t length) {
    if (pkt == nullptr)
        return false;
    sftp_rx_pkt *p = *pkt;
    const size_t used = p != nullptr ? p->used : 0;
    const size_t need = k_rx_header + used + length;
    // On any failure here the whole buffer is freed and *pkt is set to null, discarding every byte
    // received so far. tx_room instead leaves its packet untouched.
    if (need > UINT32_MAX) {
        free(p);
        *pkt = nullptr;
        return false;
    }
    if (p == nullptr || need > p->sz) {
        const size_t size = round_up_block(need);
        auto *grown = static_cast<sftp_rx_pkt *>(realloc(p, size));
        if (grown == nullptr) {
            free(p);
            *pkt = nullptr;
            return false;
        }
        // Only a newly allocated buffer needs its counters zeroed. A grown one keeps cur, used and
        // its bytes.
        if (p == nullptr) {
            grown->cur = 0;
            grown->used = 0;
        }
        grown->sz = static_cast<uint32_t>(size);
        p = grown;
        *pkt = p;
    }
    if (length != 0)
        memcpy(p->data + p->used, bytes, length);
    p->used += static_cast<uint32_t>(length);
    return true;
}

bool sftp_have_pkt_sz(const sftp_rx_pkt *pkt) { return pkt != nullptr && pkt->used >= 4; }

bool sftp_have_pkt_type(const sftp_rx_pkt *pkt) { return pkt != nullptr && pkt->used >= 5; }

uint32_t sftp_pkt_sz(const sftp_rx_pkt *pkt) { return sftp_have_pkt_sz(pkt) ? be32(pkt->data) : 0; }

uint8_t sftp_pkt_type(const sftp_rx_pkt *pkt) {
    // A packet of length 0 has no type byte: the byte after it belongs to the next one.
    if (!sftp_have_pkt_type(pkt) || be32(pkt->data) == 0)
        return 0;
    return pkt->data[4];
}

bool sftp_have_full_pkt(const sftp_rx_pkt *pkt) {
    // A packet is complete once 4 + its declared length bytes have arrived. Because at least 5
    // bytes are also required, a zero-length packet counts as complete only when a byte after it
    // is present.
    return sftp_have_pkt_type(pkt) && size_t(pkt->used) >= size_t(4) + be32(pkt->data);
}

void sftp_remove_packet(sftp_rx_pkt *pkt) {
    if (pkt == nullptr)
        return;
    // Drops the front packet's 4 + length bytes and slides any following bytes to the start. With
    // fewer than 4 bytes held, everything is dropped. Example: 20 bytes held with a declared
    // length of 9 drop 13, leaving 7.
    size_t drop = sftp_have_pkt_sz(pkt) ? size_t(4) + be32(pkt->data) : pkt->used;
    drop = std::min<size_t>(drop, pkt->used);
    memmove(pkt->data, pkt->data + drop, pkt->used - drop);
    pkt->used -= static_cast<uint32_t>(drop);
    pkt->cur = 0;
}

uint8_t sftp_getbyte(sftp_rx_pkt *pkt) {
    // Each reader returns 0 without moving cur when the field would run past the packet, so a
    // short packet reads as zeros rather than as a failure.
    const uint8_t *p = rx_field(pkt, 1);
    if (p == nullptr)
        return 0;
    pkt->cur += 1;
    return *p;
}

uint32_t sftp_get32(sftp_rx_pkt *pkt) {
    const uint8_t *p = rx_field(pkt, 4);
    if (p == nullptr)
        return 0;
    pkt->cur += 4;
    return be32(p);
}

uint64_t sftp_get64(sftp_rx_pkt *pkt) {
    const uint8_t *p = rx_field(pkt, 8);
    if (p == nullptr)
        return 0;
    pkt->cur += 8;
    return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4);
}

sftp_str *sftp_getstring(sftp_rx_pkt *pkt) {
    const uint8_t *p = rx_field(pkt, 4);
    if (p == nullptr)
        return nullptr;
    const uint32_t len = be32(p);
    pkt->cur += 4;
    // The string body is checked only after its length has been taken. On any failure cur is put
    // back, so a failed read leaves the position where it was.
    const uint8_t *bytes = rx_field(pkt, len);
    if (bytes == nullptr) {
        pkt->cur -= 4;
        return nullptr;
    }
    sftp_str *s = sftp_memdup(bytes, len);
    if (s != nullptr)
        pkt->cur += len;
    else
        pkt->cur -= 4;
    return s;
}

bool sftp_rx_pkt_reclaim(sftp_rx_pkt **pkt) { return reclaim(pkt, k_rx_header); }

void sftp_free_rx_pkt(sftp_rx_pkt *pkt) { free(pkt); }

// ---- Attributes ----

sftp_fattr *sftp_fattr_alloc(void) {
    // The record is zeroed, so no flag is set and the extension count is 0.
    return static_cast<sftp_fattr *>(calloc(1, sizeof(sftp_fattr)));
}

void sftp_fattr_free(sftp_fattr *a) {
    if (a == nullptr)
        return;
    // The record owns its extension strings and frees them along with itself.
    for (uint32_t i = 0; i < a->extended_count; ++i) {
        free_sftp_str(a->extended[i].type);
        free_sftp_str(a->extended[i].data);
    }
    free(a);
}

void sftp_fattr_set_size(sftp_fattr *a, uint64_t value) {
    // The setters store the value and set its flag bit. Unlike the getters, they do not accept a
    // null record.
    a->size = value;
    a->flags |= SSH_FILEXFER_ATTR_SIZE;
}

void sftp_fattr_set_uid_gid(sftp_fattr *a, uint32_t uid, uint32_t gid) {
    a->uid = uid;
    a->gid = gid;
    a->flags |= SSH_FILEXFER_ATTR_UIDGID;
}

void sftp_fattr_set_permissions(sftp_fattr *a, uint32_t value) {
    a->perm = value;
    a->flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
}

void sftp_fattr_set_times(sftp_fattr *a, uint32_t atime, uint32_t mtime) {
    a->atime = atime;
    a->mtime = mtime;
    a->flags |= SSH_FILEXFER_ATTR_ACMODTIME;
}

template <class T> static bool get_flagged(const sftp_fattr *a, uint32_t flag, T value, T *out) {
    // out is written only when the flag is set, so a null out just tests the flag.
    if (a == nullptr || (a->flags & flag) == 0)
        return false;
    if (out != nullptr)
        *out = value;
    return true;
}

bool sftp_fattr_get_size(const sftp_fattr *a, uint64_t *value) {
    // The null test comes first because a->size is read as an argument before get_flagged runs.
    return a != nullptr && get_flagged(a, SSH_FILEXFER_ATTR_SIZE, a->size, value);
}
bool sftp_fattr_get_uid(const sftp_fattr *a, uint32_t *value) {
    return a != nullptr && get_flagged(a, SSH_FILEXFER_ATTR_UIDGID, a->uid, value);
}
bool sftp_fattr_get_gid(const sftp_fattr *a, uint32_t *value) {
    return a != nullptr && get_flagged(a, SSH_FILEXFER_ATTR_UIDGID, a->gid, value);
}
bool sftp_fattr_get_permissions(const sftp_fattr *a, uint32_t *value) {
    return a != nullptr && get_flagged(a, SSH_FILEXFER_ATTR_PERMISSIONS, a->perm, value);
}
bool sftp_fattr_get_atime(const sftp_fattr *a, uint32_t *value) {
    return a != nullptr && get_flagged(a, SSH_FILEXFER_ATTR_ACMODTIME, a->atime, value);
}
bool sftp_fattr_get_mtime(const sftp_fattr *a, uint32_t *value) {
    return a != nullptr && get_flagged(a, SSH_FILEXFER_ATTR_ACMODTIME, a->mtime, value);
}

bool sftp_fattr_add_ext(sftp_fattr **attributes, const sftp_str *type, const sftp_str *data) {
    if (attributes == nullptr || *attributes == nullptr || type == nullptr || data == nullptr)
        return false;
    sftp_fattr *a = *attributes;
    if (a->extended_count == UINT32_MAX)
        return false;
    // The caller's strings stay with the caller; the record keeps copies. realloc may move the
    // record, so *attributes is updated only on success. On any failure the record is unchanged
    // and the copies are freed.
    sftp_str *t = sftp_memdup(type->c_str, type->len);
    sftp_str *d = sftp_memdup(data->c_str, data->len);
    auto *grown =
        t != nullptr && d != nullptr
            ? static_cast<sftp_fattr *>(realloc(
                  a, sizeof(sftp_fattr) + (size_t(a->extended_count) + 1) * sizeof(sftp_ext_pair)))
            : nullptr;
    if (grown == nullptr) {
        free_sftp_str(t);
        free_sftp_str(d);
        return false;
    }
    grown->extended[grown->extended_count].type = t;
    grown->extended[grown->extended_count].data = d;
    grown->extended_count++;
    grown->flags |= SSH_FILEXFER_ATTR_EXTENDED;
    *attributes = grown;
    return true;
}

sftp_str *sftp_fattr_get_ext_type(const sftp_fattr *a, uint32_t index) {
    return a != nullptr && index < a->extended_count ? a->extended[index].type : nullptr;
}

sftp_str *sftp_fattr_get_ext_data(const sftp_fattr *a, uint32_t index) {
    return a != nullptr && index < a->extended_count ? a->extended[index].data : nullptr;
}

sftp_str *sftp_fattr_get_ext_by_type(const sftp_fattr *a, const char *type) {
    if (a == nullptr || type == nullptr)
        return nullptr;
    const size_t len = strlen(type);
    for (uint32_t i = 0; i < a->extended_count; ++i) {
        const sftp_str *t = a->extended[i].type;
        // Returns the data of the first pair whose type matches by length and bytes. The returned
        // string stays owned by the record.
        if (t->len == len && memcmp(t->c_str, type, len) == 0)
            return a->extended[i].data;
    }
    return nullptr;
}

uint32_t sftp_fattr_get_ext_count(const sftp_fattr *a) {
    return a != nullptr ? a->extended_count : 0;
}

sftp_fattr *sftp_getfattr(sftp_rx_pkt *pkt) {
    // The fixed fields must all be there; the readers alone would give zeros for a cut record.
    if (rx_field(pkt, 4) == nullptr)
        return nullptr;
    sftp_fattr *a = sftp_fattr_alloc();
    if (a == nullptr)
        return nullptr;
    const uint32_t flags = sftp_get32(pkt);
    // The fixed-size fields the flags announce are totalled and checked in one go before anything
    // is read. Example: SIZE|ACMODTIME needs 16 bytes after the flags word.
    size_t fixed = 0;
    if ((flags & SSH_FILEXFER_ATTR_SIZE) != 0)
        fixed += 8;
    if ((flags & SSH_FILEXFER_ATTR_UIDGID) != 0)
        fixed += 8;
    if ((flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0)
        fixed += 4;
    if ((flags & SSH_FILEXFER_ATTR_ACMODTIME) != 0)
        fixed += 8;
    if ((flags & SSH_FILEXFER_ATTR_EXTENDED) != 0)
        fixed += 4;
    if (rx_field(pkt, fixed) == nullptr) {
        sftp_fattr_free(a);
        return nullptr;
    }
    a->flags = flags & ~SSH_FILEXFER_ATTR_EXTENDED;
    if ((flags & SSH_FILEXFER_ATTR_SIZE) != 0)
        a->size = sftp_get64(pkt);
    if ((flags & SSH_FILEXFER_ATTR_UIDGID) != 0) {
        a->uid = sftp_get32(pkt);
        a->gid = sftp_get32(pkt);
    }
    if ((flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0)
        a->perm = sftp_get32(pkt);
    if ((flags & SSH_FILEXFER_ATTR_ACMODTIME) != 0) {
        a->atime = sftp_get32(pkt);
        a->mtime = sftp_get32(pkt);
    }
    if ((flags & SSH_FILEXFER_ATTR_EXTENDED) != 0) {
        a->flags |= SSH_FILEXFER_ATTR_EXTENDED;
        const uint32_t count = sftp_get32(pkt) % (1u << 30);
        // Each pair takes at least 8 bytes of the packet, so the count cannot make this loop
        // outlast the packet.
        for (uint32_t i = 0; i < count; ++i) {
            // sftp_fattr_add_ext copies both strings, so the ones read here are freed every time.
            // Any failure frees the whole record, so a partial one is never returned.
            sftp_str *type = sftp_getstring(pkt);
            sftp_str *data = type != nullptr ? sftp_getstring(pkt) : nullptr;
            bool added = data != nullptr && sftp_fattr_add_ext(&a, type, data);
            free_sftp_str(type);
            free_sftp_str(data);
            if (!added) {
                sftp_fattr_free(a);
                return nullptr;
            }
        }
    }
    return a;
}

// ---- Names ----

const char *sftp_get_type_name(uint8_t type) {
    // Keys must stay in ascending order for find_name's binary search.
    static const name_entry names[] = {
        {1, "INIT"},      {2, "VERSION"},    {3, "OPEN"},
        {4, "CLOSE"},     {5, "READ"},       {6, "WRITE"},
        {7, "LSTAT"},     {8, "FSTAT"},      {9, "SETSTAT"},
        {10, "FSETSTAT"}, {11, "OPENDIR"},   {12, "READDIR"},
        {13, "REMOVE"},   {14, "MKDIR"},     {15, "RMDIR"},
        {16, "REALPATH"}, {17, "STAT"},      {18, "RENAME"},
        {19, "READLINK"}, {20, "SYMLINK"},   {101, "STATUS"},
        {102, "HANDLE"},  {103, "DATA"},     {104, "NAME"},
        {105, "ATTRS"},   {200, "EXTENDED"}, {201, "EXTENDED REPLY"},
    };
    return find_name(names, std::size(names), type);
}

const char *sftp_get_errcode_name(uint32_t code) {
    // Also in ascending order. Codes outside this table give "<UNKNOWN>".
    static const name_entry names[] = {
        {0, "OK"},
        {1, "End Of File"},
        {2, "No Such File"},
        {3, "Permission Denied"},
        {4, "General Failure"},
        {5, "Bad Message"},
        {6, "No Connection"},
        {7, "Connection Lost"},
        {8, "Operation Unsupported"},
    };
    return find_name(names, std::size(names), code);
}

// ---- Client ----

namespace {

// A public call: the client locked and counted busy, or nothing when it is finished.
class client_call {
  public:
    // The lock is taken before terminating is checked and is held for the whole call; only
    // exchange lets go of it while waiting. running counts calls between here and the destructor,
    // so sftpc_finish can wait for them. A null state or a finished client leaves the call failed
    // with nothing held.
    explicit client_call(sftpc_state *state) : state_(state) {
        if (state_ == nullptr)
            return;
        pthread_mutex_lock(&state_->mtx);
        if (state_->terminating.load()) {
            pthread_mutex_unlock(&state_->mtx);
            return;
        }
        state_->running.fetch_add(1);
        ok_ = true;
    }
    ~client_call() {
        if (!ok_)
            return;
        // The count is lowered while the lock is still held, and only by calls that raised it.
        state_->running.fetch_sub(1);
        pthread_mutex_unlock(&state_->mtx);
    }
    client_call(const client_call &) = delete;
    client_call &operator=(const client_call &) = delete;
    explicit operator bool() const { return ok_; }

  private:
    sftpc_state *state_;
    bool ok_ = false;
};

// Clears the last status and starts a new request packet of `type` with the next id.
bool start_request(sftpc_state *state, uint8_t type) {
    // Each request starts with no status recorded, so err_code reflects only this request's reply.
    // Ids rise by one per request; sftpc_init resets them to 0, so the first request after it gets
    // id 1.
    free_sftp_str(state->err_msg);
    free_sftp_str(state->err_lang);
    state->err_msg = nullptr;
    state->err_lang = nullptr;
    state->err_code = SSH_FX_OK;
    state->id++;
    return sftp_tx_pkt_reset(&state->txp) && sftp_appendbyte(&state->txp, type) &&
           sftp_append32(&state->txp, state->id);
}

// After the packet at the front was removed: the event stays set only while another complete
// packet waits.
void after_remove(sftpc_state *state) {
    // The event is cleared explicitly here and in discard_all, so it tracks whether a complete
    // packet is waiting.
    if (!sftp_have_full_pkt(state->rxp))
        ResetEvent(state->recv_event);
}

void discard_all(sftpc_state *state) {
    // Drops every byte held, including any packets that follow, but keeps the buffer.
    if (state->rxp != nullptr) {
        state->rxp->used = 0;
        state->rxp->cur = 0;
    }
    ResetEvent(state->recv_event);
}

// Sends the request being built and waits for its reply, which is then the current packet with
// the read position after its id (VERSION has no id). Called with the lock held.
bool exchange(sftpc_state *state) {
    uint8_t *bytes = nullptr;
    size_t length = 0;
    // Sending happens with the lock held, and a send failure returns before any wait.
    if (!sftp_prep_tx_packet(state->txp, &bytes, &length) ||
        !state->send_cb(bytes, length, state->cb_data))
        return false;
    // The lock is released during the wait so that sftpc_recv, which takes the same lock, can
    // append the reply and set the event. It is retaken before shared state is touched.
    pthread_mutex_unlock(&state->mtx);
    const int waited = WaitForEvent(state->recv_event, event_wait_forever);
    pthread_mutex_lock(&state->mtx);
    // A wake from sftpc_finish is told apart by terminating and fails the call.
    if (waited != event_signalled || state->terminating.load())
        return false;
    if (!sftp_have_full_pkt(state->rxp))
        return false;
    // Reading restarts at the payload. For every type but VERSION, the first field is the request
    // id.
    state->rxp->cur = 0;
    if (sftp_pkt_type(state->rxp) == SSH_FXP_VERSION)
        return true;
    // A reply whose id is not the last one sent clears all buffered bytes, not just that packet.
    if (sftp_get32(state->rxp) != state->id) {
        discard_all(state);
        return false;
    }
    return true;
}

// A reply of another type than the one asked for: a STATUS is recorded; removed either way.
void handle_other_reply(sftpc_state *state) {
    // Replies that are not STATUS leave err_code at the OK that start_request set. The message and
    // language strings are read only for versions above 2, and if the message cannot be read, both
    // stay null.
    if (sftp_pkt_type(state->rxp) == SSH_FXP_STATUS) {
        state->err_code = sftp_get32(state->rxp);
        if (state->version > 2) {
            sftp_str *msg = sftp_getstring(state->rxp);
            sftp_str *lang = msg != nullptr ? sftp_getstring(state->rxp) : nullptr;
            free_sftp_str(state->err_msg);
            free_sftp_str(state->err_lang);
            state->err_msg = msg;
            state->err_lang = lang;
        }
    }
    sftp_remove_packet(state->rxp);
    after_remove(state);
}

// Takes the reply if it has the expected type: true and the packet left current for reading;
// otherwise the reply is handled as above and false.
bool reply_is(sftpc_state *state, uint8_t type) {
    // On true the caller reads the packet, then must call done_with_reply to remove it and update
    // the event.
    if (sftp_pkt_type(state->rxp) == type)
        return true;
    handle_other_reply(state);
    return false;
}

void done_with_reply(sftpc_state *state) {
    sftp_remove_packet(state->rxp);
    after_remove(state);
}

} // namespace

sftpc_state *sftpc_begin(sftp_send_fn send, void *cb_data) {
    // The state is zeroed, so ids, version, status strings and both packets start empty. The
    // atomics are then constructed in place in that memory.
    auto *state = static_cast<sftpc_state *>(calloc(1, sizeof(sftpc_state)));
    if (state == nullptr)
        return nullptr;
    state->recv_event = CreateEvent(nullptr, true, false, nullptr);
    // On failure, whatever was already created is undone and null is returned.
    if (state->recv_event == nullptr || pthread_mutex_init(&state->mtx, nullptr) != 0) {
        if (state->recv_event != nullptr)
            CloseEvent(state->recv_event);
        free(state);
        return nullptr;
    }
    new (&state->running) std::atomic<uint32_t>(0);
    new (&state->terminating) std::atomic<bool>(false);
    state->send_cb = send;
    state->cb_data = cb_data;
    return state;
}

void sftpc_end(sftpc_state *state) {
    if (state == nullptr)
        return;
    // Taking and releasing the lock waits for any holder to leave before the mutex is destroyed.
    // recv_event is checked for null, so this may follow sftpc_finish, which clears the field when
    // closing succeeds.
    pthread_mutex_lock(&state->mtx);
    pthread_mutex_unlock(&state->mtx);
    pthread_mutex_destroy(&state->mtx);
    if (state->recv_event != nullptr)
        CloseEvent(state->recv_event);
    sftp_free_rx_pkt(state->rxp);
    sftp_free_tx_pkt(state->txp);
    free_sftp_str(state->err_msg);
    free_sftp_str(state->err_lang);
    free(state);
}

bool sftpc_init(sftpc_state *state) {
    // INIT is built here by hand: unlike start_request, it writes the client's protocol version 3
    // where a request id would go.
    client_call call(state);
    if (!call)
        return false;
    free_sftp_str(state->err_msg);
    free_sftp_str(state->err_lang);
    state->err_msg = nullptr;
    state->err_lang = nullptr;
    state->err_code = SSH_FX_OK;
    state->id++;
    if (!sftp_tx_pkt_reset(&state->txp) || !sftp_appendbyte(&state->txp, SSH_FXP_INIT) ||
        !sftp_append32(&state->txp, 3) || !exchange(state))
        return false;
    if (!reply_is(state, SSH_FXP_VERSION))
        return false;
    // A server version above 3 fails init. Otherwise it is kept and later decides whether STATUS
    // replies carry message strings. Ids then restart at 0.
    const uint32_t version = sftp_get32(state->rxp);
    done_with_reply(state);
    if (version > 3)
        return false;
    state->version = version;
    state->id = 0;
    return true;
}

bool sftpc_recv(sftpc_state *state, const void *bytes, size_t length) {
    client_call call(state);
    if (!call)
        return false;
    // Bytes may arrive split in any way. A failed append has already freed every buffered byte.
    if (!sftp_rx_pkt_append(&state->rxp, bytes, length))
        return false;
    // A reply that claims to be enormous, or a pile of bytes nobody asked for, ends the client.
    if (sftp_pkt_sz(state->rxp) > k_max_reply || state->rxp->used > k_max_held) {
        discard_all(state);
        return false;
    }
    // The event is set once the front packet is complete, and the request waiting in exchange then
    // reads it.
    if (sftp_have_full_pkt(state->rxp))
        SetEvent(state->recv_event);
    return true;
}

bool sftpc_realpath(sftpc_state *state, const char *path, sftp_str **name) {
    // *name must start null. It receives the path only when the NAME reply has exactly one entry;
    // the rest of that entry is dropped with the packet.
    if (path == nullptr || name == nullptr || *name != nullptr)
        return false;
    client_call call(state);
    if (!call || !start_request(state, SSH_FXP_REALPATH) ||
        !sftp_appendcstring(&state->txp, path) || !exchange(state))
        return false;
    if (!reply_is(state, SSH_FXP_NAME))
        return false;
    if (sftp_get32(state->rxp) == 1)
        *name = sftp_getstring(state->rxp);
    done_with_reply(state);
    return *name != nullptr;
}

bool sftpc_open(sftpc_state *state, const char *path, uint32_t flags, const sftp_fattr *attributes,
                sftp_str **handle) {
    // *handle must start null and receives the server's handle string, owned by the caller until
    // sftpc_close.
    if (path == nullptr || handle == nullptr || *handle != nullptr)
        return false;
    client_call call(state);
    if (!call || !start_request(state, SSH_FXP_OPEN) || !sftp_appendcstring(&state->txp, path) ||
        !sftp_append32(&state->txp, flags))
        return false;
    // Without attributes, an empty record is sent: flags 0 and nothing else, 4 bytes.
    const sftp_fattr empty{};
    if (!sftp_appendfattr(&state->txp, attributes != nullptr ? attributes : &empty) ||
        !exchange(state))
        return false;
    if (!reply_is(state, SSH_FXP_HANDLE))
        return false;
    *handle = sftp_getstring(state->rxp);
    done_with_reply(state);
    return *handle != nullptr;
}

bool sftpc_read(sftpc_state *state, const sftp_str *handle, uint64_t offset, uint32_t length,
                sftp_str **data) {
    // *data must start null. On success it holds whatever the DATA reply carries, which is not
    // compared with length. A STATUS reply instead is recorded for sftpc_get_err, and the call
    // fails.
    if (handle == nullptr || data == nullptr || *data != nullptr)
        return false;
    client_call call(state);
    if (!call || !start_request(state, SSH_FXP_READ) || !sftp_appendstring(&state->txp, handle) ||
        !sftp_append64(&state->txp, offset) || !sftp_append32(&state->txp, length) ||
        !exchange(state))
        return false;
    if (!reply_is(state, SSH_FXP_DATA))
        return false;
    *data = sftp_getstring(state->rxp);
    done_with_reply(state);
    return *data != nullptr;
}

bool sftpc_write(sftpc_state *state, const sftp_str *handle, uint64_t offset,
                 const sftp_str *data) {
    if (handle == nullptr || data == nullptr)
        return false;
    client_call call(state);
    if (!call || !start_request(state, SSH_FXP_WRITE) || !sftp_appendstring(&state->txp, handle) ||
        !sftp_append64(&state->txp, offset) || !sftp_appendstring(&state->txp, data) ||
        !exchange(state))
        return false;
    // WRITE expects a STATUS reply, and success needs its code to be SSH_FX_OK. Any other reply
    // type is dropped and fails the call with err_code still OK.
    const bool status = sftp_pkt_type(state->rxp) == SSH_FXP_STATUS;
    handle_other_reply(state);
    return status && state->err_code == SSH_FX_OK;
}

bool sftpc_close(sftpc_state *state, sftp_str **handle) {
    // If building, sending or waiting fails, the call returns early and the handle is kept.
    if (handle == nullptr || *handle == nullptr)
        return false;
    client_call call(state);
    if (!call || !start_request(state, SSH_FXP_CLOSE) || !sftp_appendstring(&state->txp, *handle) ||
        !exchange(state))
        return false;
    // Any reply ends the handle.
    const bool status = sftp_pkt_type(state->rxp) == SSH_FXP_STATUS;
    handle_other_reply(state);
    free_sftp_str(*handle);
    *handle = nullptr;
    return status && state->err_code == SSH_FX_OK;
}

uint32_t sftpc_get_err(sftpc_state *state) {
    // A null or finished client reports SSH_FX_FAILURE. Otherwise the result is the code from the
    // last request's STATUS reply, or SSH_FX_OK.
    if (state == nullptr)
        return SSH_FX_FAILURE;
    client_call call(state);
    if (!call)
        return SSH_FX_FAILURE;
    return state->err_code;
}

bool sftpc_reclaim(sftpc_state *state) {
    client_call call(state);
    if (!call)
        return false;
    // The last request's packet was turned into wire form; it is done with.
    sftp_tx_pkt_reset(&state->txp);
    // Both reclaims run even if the first fails. After the reset, the tx packet shrinks to one
    // block.
    const bool tx = sftp_tx_pkt_reclaim(&state->txp);
    const bool rx = sftp_rx_pkt_reclaim(&state->rxp);
    return tx && rx;
}

void sftpc_finish(sftpc_state *state) {
    if (state == nullptr)
        return;
    pthread_mutex_lock(&state->mtx);
    // exchange lets only the first caller go on; later calls return at once.
    if (state->terminating.exchange(true)) {
        pthread_mutex_unlock(&state->mtx);
        return;
    }
    pthread_mutex_unlock(&state->mtx);
    // Wakes every waiting request (it then sees the client finished and fails) until the last
    // call in progress has left. Only then is the event closed: a request between releasing the
    // lock and starting its wait must still find the event there, and set.
    while (state->running.load() != 0) {
        SetEvent(state->recv_event);
        usleep(1000);
    }
    pthread_mutex_lock(&state->mtx);
    // recv_event is cleared only if closing succeeds, so sftpc_end will not close it again. The
    // packets are freed and nulled under the lock, but the state stays allocated until sftpc_end.
    if (state->recv_event != nullptr && CloseEvent(state->recv_event))
        state->recv_event = nullptr;
    sftp_free_rx_pkt(state->rxp);
    state->rxp = nullptr;
    sftp_free_tx_pkt(state->txp);
    state->txp = nullptr;
    pthread_mutex_unlock(&state->mtx);
}
