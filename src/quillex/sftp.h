// A small client of the SSH File Transfer Protocol, version 3, over any byte channel: it builds
// request packets and hands them to a send callback; its owner feeds it the channel's received
// bytes with sftpc_recv. Requests are synchronous: the calling thread sends one and sleeps until
// the reply with its request id has arrived. All integers on the wire are big-endian.
#ifndef QX_QUILLEX_SFTP_H
#define QX_QUILLEX_SFTP_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quillexcore/link_list.h"

// ---- Packet types and status codes ----
enum : uint8_t {
    SSH_FXP_INIT = 1,
    SSH_FXP_VERSION = 2,
    SSH_FXP_OPEN = 3,
    SSH_FXP_CLOSE = 4,
    SSH_FXP_READ = 5,
    SSH_FXP_WRITE = 6,
    SSH_FXP_REALPATH = 16,
    SSH_FXP_STATUS = 101,
    SSH_FXP_HANDLE = 102,
    SSH_FXP_DATA = 103,
    SSH_FXP_NAME = 104,
};
enum : uint32_t { SSH_FX_OK = 0, SSH_FX_EOF = 1, SSH_FX_FAILURE = 4 };
// Open flags.
enum : uint32_t {
    SSH_FXF_READ = 0x01,
    SSH_FXF_WRITE = 0x02,
    SSH_FXF_APPEND = 0x04,
    SSH_FXF_CREAT = 0x08,
};
// Attribute flags.
enum : uint32_t {
    SSH_FILEXFER_ATTR_SIZE = 0x00000001,
    SSH_FILEXFER_ATTR_UIDGID = 0x00000002,
    SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004,
    SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008,
    SSH_FILEXFER_ATTR_EXTENDED = 0x80000000,
};

// A counted string: the bytes, then one NUL that is not counted; one heap block.
struct sftp_str {
    uint32_t len;
    char c_str[];
};

// The packet being built: block size, bytes used, then the body (type byte and fields) without
// its length prefix. sftp_prep_tx_packet turns `used` into that prefix in place.
struct sftp_tx_pkt {
    uint32_t sz;
    uint32_t used;
    uint8_t body[];
};

// Received bytes, any number of packets as they came, the first one current. `cur` is the read
// position within the current packet's payload (after its length and type).
struct sftp_rx_pkt {
    uint32_t cur;
    uint32_t sz;
    uint32_t used;
    uint8_t data[];
};

struct sftp_ext_pair {
    sftp_str *type;
    sftp_str *data;
};

// File attributes; each value counts only with its flag set.
struct sftp_fattr {
    uint32_t flags;
    uint64_t size;
    uint32_t uid;
    uint32_t gid;
    uint32_t perm;
    uint32_t atime;
    uint32_t mtime;
    uint32_t extended_count;
    sftp_ext_pair extended[];
};

typedef bool (*sftp_send_fn)(uint8_t *bytes, size_t length, void *cb_data);

// One client. The lock serialises every call and is released only while a request waits for its
// reply, so that sftpc_recv (on the connection's input thread) can add bytes meanwhile.
struct sftpc_state {
    sftp_send_fn send_cb;
    xp_event *recv_event; // manual reset; set while a complete packet is held
    sftp_rx_pkt *rxp;
    sftp_tx_pkt *txp;
    void *cb_data;
    sftp_str *err_msg;
    sftp_str *err_lang;
    pthread_mutex_t mtx;
    uint32_t version;
    std::atomic<uint32_t> running; // public calls in progress
    uint32_t id;
    uint32_t err_code;
    std::atomic<bool> terminating; // finished
};

// ---- Strings ----
sftp_str *sftp_alloc_str(uint32_t len);
sftp_str *sftp_strdup(const char *text);
sftp_str *sftp_asprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
sftp_str *sftp_memdup(const void *bytes, uint32_t len);
void free_sftp_str(sftp_str *s);

// ---- Packet being built (false on allocation failure, the used count unchanged) ----
bool sftp_tx_pkt_reset(sftp_tx_pkt **pkt);
bool sftp_appendbyte(sftp_tx_pkt **pkt, uint8_t value);
bool sftp_append32(sftp_tx_pkt **pkt, uint32_t value);
bool sftp_append64(sftp_tx_pkt **pkt, uint64_t value);
bool sftp_appendstring(sftp_tx_pkt **pkt, const sftp_str *s);
bool sftp_appendcstring(sftp_tx_pkt **pkt, const char *text);
bool sftp_appendfattr(sftp_tx_pkt **pkt, const sftp_fattr *attributes);
// The wire bytes (length prefix and body) and their count; the packet must be reset before reuse.
bool sftp_prep_tx_packet(sftp_tx_pkt *pkt, uint8_t **bytes, size_t *length);
bool sftp_tx_pkt_reclaim(sftp_tx_pkt **pkt);
void sftp_free_tx_pkt(sftp_tx_pkt *pkt);

// ---- Received bytes ----
// False on allocation failure, which frees the whole block and sets the pointer to NULL.
bool sftp_rx_pkt_append(sftp_rx_pkt **pkt, const void *bytes, size_t length);
bool sftp_have_pkt_sz(const sftp_rx_pkt *pkt);
bool sftp_have_pkt_type(const sftp_rx_pkt *pkt);
uint32_t sftp_pkt_sz(const sftp_rx_pkt *pkt);
uint8_t sftp_pkt_type(const sftp_rx_pkt *pkt);
bool sftp_have_full_pkt(const sftp_rx_pkt *pkt);
void sftp_remove_packet(sftp_rx_pkt *pkt);
// Readers of the current packet's payload; a field that does not lie wholly within the packet is
// not read (0 or NULL: the packet is to be abandoned).
uint8_t sftp_getbyte(sftp_rx_pkt *pkt);
uint32_t sftp_get32(sftp_rx_pkt *pkt);
uint64_t sftp_get64(sftp_rx_pkt *pkt);
sftp_str *sftp_getstring(sftp_rx_pkt *pkt);
bool sftp_rx_pkt_reclaim(sftp_rx_pkt **pkt);
void sftp_free_rx_pkt(sftp_rx_pkt *pkt);

// ---- Attributes ----
sftp_fattr *sftp_fattr_alloc(void);
void sftp_fattr_free(sftp_fattr *attributes);
void sftp_fattr_set_size(sftp_fattr *attributes, uint64_t value);
void sftp_fattr_set_uid_gid(sftp_fattr *attributes, uint32_t uid, uint32_t gid);
void sftp_fattr_set_permissions(sftp_fattr *attributes, uint32_t value);
void sftp_fattr_set_times(sftp_fattr *attributes, uint32_t atime, uint32_t mtime);
bool sftp_fattr_get_size(const sftp_fattr *attributes, uint64_t *value);
bool sftp_fattr_get_uid(const sftp_fattr *attributes, uint32_t *value);
bool sftp_fattr_get_gid(const sftp_fattr *attributes, uint32_t *value);
bool sftp_fattr_get_permissions(const sftp_fattr *attributes, uint32_t *value);
bool sftp_fattr_get_atime(const sftp_fattr *attributes, uint32_t *value);
bool sftp_fattr_get_mtime(const sftp_fattr *attributes, uint32_t *value);
bool sftp_fattr_add_ext(sftp_fattr **attributes, const sftp_str *type, const sftp_str *data);
sftp_str *sftp_fattr_get_ext_type(const sftp_fattr *attributes, uint32_t index);
sftp_str *sftp_fattr_get_ext_data(const sftp_fattr *attributes, uint32_t index);
sftp_str *sftp_fattr_get_ext_by_type(const sftp_fattr *attributes, const char *type);
uint32_t sftp_fattr_get_ext_count(const sftp_fattr *attributes);
sftp_fattr *sftp_getfattr(sftp_rx_pkt *pkt);

// ---- Names for logs ("<UNKNOWN>" for anything else) ----
const char *sftp_get_type_name(uint8_t type);
const char *sftp_get_errcode_name(uint32_t code);

// ---- Client ----
sftpc_state *sftpc_begin(sftp_send_fn send, void *cb_data);
// After sftpc_finish; NULL is ignored.
void sftpc_end(sftpc_state *state);
bool sftpc_init(sftpc_state *state);
bool sftpc_recv(sftpc_state *state, const void *bytes, size_t length);
bool sftpc_realpath(sftpc_state *state, const char *path, sftp_str **name);
bool sftpc_open(sftpc_state *state, const char *path, uint32_t flags, const sftp_fattr *attributes,
                sftp_str **handle);
bool sftpc_read(sftpc_state *state, const sftp_str *handle, uint64_t offset, uint32_t length,
                sftp_str **data);
bool sftpc_write(sftpc_state *state, const sftp_str *handle, uint64_t offset, const sftp_str *data);
bool sftpc_close(sftpc_state *state, sftp_str **handle);
uint32_t sftpc_get_err(sftpc_state *state);
bool sftpc_reclaim(sftpc_state *state);
// Marks the client finished (once), makes every waiting request fail, waits until every call in
// progress has left, and frees both packets.
void sftpc_finish(sftpc_state *state);

#endif
