// ZMODEM file transfer: sending one file (ZRQINIT handshake, ZFILE offer, streaming with a growing
// block size, the receiver's back-channel, repositioning, end of file) and receiving a batch of
// files into a directory (ZRINIT, ZFILE information, resume by CRC, skip rules, repositioning,
// completion checks).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "morv3/morv3_internal.h"
#include "quillexcore/checksums.h"
#include "quillexcore/files.h"

namespace {

int lprintf(zmodem_state *zm, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

int lprintf(zmodem_state *zm, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = zmodem_vlprintf(zm, level, fmt, ap);
    va_end(ap);
    return r;
}

const char *chr(int value) { return zmodem_chr(value); }
const char *frame_desc(int value) { return zmodem_frame_desc(value); }

unsigned long ul(int64_t v) { return static_cast<unsigned long>(v); }

bool connected(zmodem_state *zm) {
    return zm->is_connected == nullptr || zm->is_connected(zm->cbdata);
}

// True when the transfer is to stop: a cancel noticed by the engine itself (a ZCAN header, five
// CANs) since the last poll, or the cancel callback's answer, which is stored as the new flag.
bool cancelled(zmodem_state *zm) {
    bool noticed = zm->cancelled;
    if (zm->is_cancelled != nullptr)
        zm->cancelled = zm->is_cancelled(zm->cbdata);
    return noticed || zm->cancelled;
}

// ZACK and ZCRC headers a receiver may send per ZFILE offer before the offer counts as failed.
constexpr unsigned kMaxOfferReplies = 16;

// ---------------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------------

void normalise_block_sizes(zmodem_state *zm) {
    if (zm->block_size == 0)
        zm->block_size = 1024;
    else if (zm->block_size < 128)
        zm->block_size = 128;
    else if (zm->block_size > ZMODEM_MAX_SUBPACKET)
        zm->block_size = ZMODEM_MAX_SUBPACKET;
    zm->max_block_size =
        std::min(std::max(zm->max_block_size, zm->block_size), ZMODEM_MAX_SUBPACKET);
}

bool handshake(zmodem_state *zm) {
    zm->errors = 0;
    for (uint32_t attempt = 1; attempt <= zm->max_errors + 1; attempt++) {
        if (cancelled(zm) || !connected(zm))
            return false;
        if (attempt == 1)
            lprintf(zm, LL_INFO, "Sending ZRQINIT");
        else
            lprintf(zm, LL_NOTICE, "Sending ZRQINIT (%u of %u)", attempt, zm->max_errors + 1);
        int r = zmodem_get_zrinit(zm);
        if (r == ZRINIT)
            return true;
        lprintf(zm, LL_WARNING, "%s UNEXPECTED %s received instead of ZRINIT", "zmodem_send_file",
                frame_desc(r));
        zm->errors++;
    }
    return false;
}

// Builds the ZFILE information into tx_subpacket and returns its length.
size_t build_zfile_info(zmodem_state *zm, const char *base) {
    size_t name_len = strnlen(base, ZMODEM_MAX_SUBPACKET - 1);
    memcpy(zm->tx_subpacket, base, name_len);
    zm->tx_subpacket[name_len] = 0;
    size_t room = ZMODEM_MAX_SUBPACKET - name_len - 1;
    if (room == 0)
        return name_len + 1;
    char *text = reinterpret_cast<char *>(zm->tx_subpacket + name_len + 1);
    int n = snprintf(text, room, "%ld %lo 0 0 %u %ld 0", static_cast<long>(zm->current_file_size),
                     static_cast<unsigned long>(zm->current_file_time), zm->files_remaining,
                     static_cast<long>(zm->bytes_remaining));
    size_t text_len = n < 0 ? 0 : std::min(static_cast<size_t>(n), room - 1);
    return name_len + 1 + text_len + 1;
}

uint8_t management_option(zmodem_state *zm) {
    if (zm->zfile_protect) {
        lprintf(zm, LL_DEBUG, "protecting destination");
        return 7;
    }
    if (zm->zfile_clobber) {
        lprintf(zm, LL_DEBUG, "overwriting destination");
        return 4;
    }
    if (zm->zfile_newer) {
        lprintf(zm, LL_DEBUG, "overwriting destination if newer");
        return 5;
    }
    return 2;
}

enum class offer_result { data_phase, skipped, failed };

// Offers the file until the receiver asks for data (ZRPOS) or skips it.
offer_result offer_file(zmodem_state *zm, FILE *fp, size_t info_len) {
    uint8_t hdr[5] = {ZFILE, 0, 0, management_option(zm), 1};
    size_t name_len = strnlen(reinterpret_cast<const char *>(zm->tx_subpacket), info_len);
    const char *text = name_len + 1 < info_len
                           ? reinterpret_cast<const char *>(zm->tx_subpacket) + name_len + 1
                           : "";
    for (uint32_t offer = 0; offer < zm->max_errors; offer++) {
        lprintf(zm, LL_DEBUG, "Sending ZFILE frame: '%s'", text);
        int r = zmodem_send_bin_header(zm, hdr);
        if (r != 0) {
            lprintf(zm, LL_DEBUG, "zmodem_send_bin_header returned %d", r);
            continue;
        }
        r = zmodem_send_data_subpkt(zm, ZCRCW, zm->tx_subpacket, info_len);
        if (r != 0) {
            lprintf(zm, LL_DEBUG, "zmodem_send_data_subpkt returned %d", r);
            continue;
        }
        for (unsigned replies = 0; replies < kMaxOfferReplies; replies++) {
            int h = zmodem_recv_header(zm);
            if (cancelled(zm) || !connected(zm))
                return offer_result::failed;
            if (h == ZACK)
                continue;
            if (h == ZCRC) {
                if (zm->crc_request == 0)
                    lprintf(zm, LL_NOTICE, "Receiver requested CRC of entire file");
                else
                    lprintf(zm, LL_NOTICE, "Receiver requested CRC of first %u bytes of file",
                            zm->crc_request);
                uint32_t crc = fcrc32(fp, zm->crc_request);
                zmodem_send_pos_header(zm, ZCRC, static_cast<int32_t>(crc), true);
                continue;
            }
            if (h == ZSKIP) {
                zm->file_skipped = true;
                lprintf(zm, LL_WARNING, "File skipped by receiver");
                return offer_result::skipped;
            }
            if (h == ZRPOS)
                return offer_result::data_phase;
            break;
        }
    }
    return offer_result::failed;
}

// Halves the block after an error: both sizes while they are equal and above 1K, else the block
// alone down to 128.
void shrink_block(zmodem_state *zm) {
    if (zm->block_size == zm->max_block_size && zm->max_block_size > 1024) {
        zm->block_size /= 2;
        zm->max_block_size /= 2;
    } else if (zm->block_size > 128) {
        zm->block_size /= 2;
    }
}

// Frame end of the next subpacket (n subpackets sent in this stream, b bytes since the last
// ZCRCW, k bytes in this one).
uint8_t choose_frame_end(zmodem_state *zm, unsigned n, uint64_t *b, size_t k) {
    if (n == 0)
        return k < zm->block_size ? ZCRCE : ZCRCW;
    if (k < zm->block_size || zm->consecutive_errors != 0)
        return ZCRCE;
    if (!zm->can_overlap_io || zm->no_streaming ||
        (zm->recv_bufsize != 0 && *b + k >= zm->recv_bufsize)) {
        *b = 0;
        return ZCRCW;
    }
    if (zm->can_full_duplex && zm->target_window_size != 0) {
        // A window below four blocks would make the cadence 0: ask for an ACK on every subpacket.
        uint64_t q = static_cast<uint64_t>(zm->target_window_size) / zm->block_size / 4;
        if (q == 0)
            q = 1;
        return n % q == 0 ? ZCRCQ : ZCRCG;
    }
    return ZCRCG;
}

// New window after an asynchronous ZACK, from the rate of acknowledged bytes.
void resize_window(zmodem_state *zm, time_t start) {
    time_t elapsed = time(nullptr) - start;
    uint64_t rate = zm->ack_file_pos / static_cast<uint64_t>(elapsed < 1 ? 1 : elapsed);
    uint64_t window = rate == 0 ? zm->window_seconds : rate * zm->window_seconds;
    if (window > 0xFFFFFFFFu)
        window = (0xFFFFFFFFu / zm->window_seconds) * zm->window_seconds;
    zm->target_window_size = static_cast<int64_t>(window);
    lprintf(zm, LL_DEBUG, "%lu New window size: %lu (%u seconds of data)", ul(zm->current_file_pos),
            ul(zm->target_window_size), zm->window_seconds);
}

enum : int { kBackChannelClear = -100 };

// Reads what the receiver sent while we stream. Returns kBackChannelClear to go on sending, or
// the header (or error) that ends the stream.
int check_back_channel(zmodem_state *zm, unsigned wait, time_t start) {
    while (zm->data_waiting != nullptr && zm->data_waiting(zm->cbdata, wait)) {
        if (cancelled(zm))
            return ZCAN;
        if (!connected(zm))
            break;
        lprintf(zm, LL_DEBUG, "Back-channel traffic detected");
        int c = zmodem_recv_raw(zm);
        if (c < 0) {
            lprintf(zm, LL_ERROR, "Back-channel receive ERROR: %s", chr(c));
            return c;
        }
        if (c != ZPAD) {
            lprintf(zm, LL_INFO, "Unexpected back-channel data received: %s", chr(c));
            continue;
        }
        int h = zmodem_recv_header(zm);
        lprintf(zm, LL_DEBUG, "Received back-channel data: %s", frame_desc(h));
        if (h == ZACK &&
            zmodem_handle_zack(zm, zm->ack_file_pos, static_cast<uint32_t>(zm->current_file_pos))) {
            zm->current_window_size = zm->current_file_pos - zm->ack_file_pos;
            lprintf(zm, LL_DEBUG,
                    "%lu Asynchronous acknowledgment (ZACK) of %lu bytes, new window: %lu",
                    ul(zm->current_file_pos), static_cast<unsigned long>(zm->ack_file_pos),
                    ul(zm->current_window_size));
            if (zm->target_window_size != 0 && zm->window_seconds != 0)
                resize_window(zm, start);
            continue;
        }
        if (h < 0)
            continue;
        if (zm->frame_in_transit)
            zmodem_send_data(zm, ZCRCE, zm->tx_subpacket, 0);
        return h;
    }
    return kBackChannelClear;
}

// After a ZCRCW: waits for the ZACK of exactly the current position.
//
// While the receiver works through the data that was in flight when it asked for a resend, it
// may ask again for the same position before it has seen the data we have just sent from there.
// So during the wait for the first ZACK of a stream that starts at `from`, a ZRPOS for `from` is
// held back for a second (up to max_errors times): when another header follows it was such a
// repeat; when the receiver stays quiet it really lost the subpacket, and the ZRPOS is returned.
int wait_for_zack(zmodem_state *zm, int64_t from, bool first) {
    lprintf(zm, LL_DEBUG, "%lu Waiting for ZACK", ul(zm->current_file_pos));
    unsigned repeats = 0;
    bool held = false;
    while (connected(zm)) {
        uint32_t saved_timeout = zm->recv_timeout;
        if (held)
            zm->recv_timeout = 1;
        int h = zmodem_recv_header(zm);
        zm->recv_timeout = saved_timeout;
        if (held && h == ZM_TIMEOUT) {
            zm->rxd_header[0] = ZRPOS;
            zm->rxd_header_pos = static_cast<uint32_t>(from);
            return ZRPOS;
        }
        held = false;
        if (h == ZRPOS && first && zm->rxd_header_pos == static_cast<uint32_t>(from) &&
            repeats++ < zm->max_errors) {
            lprintf(zm, LL_DEBUG, "%lu Repeated ZRPOS while waiting for ZACK", ul(from));
            held = true;
            continue;
        }
        if (h != ZACK)
            return h;
        if (cancelled(zm))
            return ZCAN;
        if (zm->rxd_header_pos == static_cast<uint32_t>(zm->current_file_pos)) {
            zm->current_window_size = 0;
            return kBackChannelClear;
        }
    }
    return ZM_ABORTED;
}

// ---------------------------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------------------------

// A received name is used as a file name inside the download directory only when it is a plain
// name: not empty, not "." or "..". (Separators are gone already: the name is a base name, and
// control bytes were replaced when it was parsed.)
bool plain_file_name(const char *name) {
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

enum class local_entry { absent, regular, other };

// What the path names, tested literally (no pattern matching) and without following a final
// symbolic link, so a link planted in the download directory is never written through.
local_entry probe_local(const char *path, int64_t *length) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? local_entry::absent : local_entry::other;
    if (!S_ISREG(st.st_mode))
        return local_entry::other;
    *length = st.st_size;
    return local_entry::regular;
}

// Written in 64 KiB pieces: subpackets arrive 1 to 8 KiB at a time, and the stream's default
// buffer would make that one system call per 4 KiB.
constexpr size_t RECEIVE_WRITE_BUFFER = 65536;

// Opens the destination for appending: a new file must not exist yet (never replace one that
// appeared since the check), an existing one is only ever appended to.
FILE *open_for_append(const char *path, bool is_new) {
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (is_new ? O_CREAT | O_EXCL : 0);
    int fd = open(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, "ab");
    if (fp == nullptr) {
        close(fd);
        return nullptr;
    }
    setvbuf(fp, nullptr, _IOFBF, RECEIVE_WRITE_BUFFER);
    return fp;
}

FILE *open_for_reading(const char *path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, "rb");
    if (fp == nullptr)
        close(fd);
    return fp;
}

enum class local_decision { receive_new, resume, skip, rename };

// Compares the existing local file of `length` bytes with the sender's by CRC.
local_decision crc_check(zmodem_state *zm, const char *path, int64_t length) {
    FILE *fp = open_for_reading(path);
    if (fp == nullptr) {
        lprintf(zm, LL_ERROR, "Error %d opening %s", errno, path);
        return local_decision::skip;
    }
    setvbuf(fp, nullptr, _IOFBF, 64 * 1024);
    lprintf(zm, LL_NOTICE, "Requesting CRC of remote file: %s", path);
    if (!zmodem_request_crc(zm, static_cast<int32_t>(length))) {
        lprintf(zm, LL_ERROR, "Failed to request CRC of remote file");
        fclose(fp);
        return local_decision::skip;
    }
    lprintf(zm, LL_NOTICE, "Calculating CRC of: %s", path);
    uint32_t local_crc = fcrc32(fp, static_cast<size_t>(length));
    fclose(fp);
    lprintf(zm, LL_INFO, "CRC of %s (%lu bytes): %08X", path, ul(length), local_crc);
    lprintf(zm, LL_NOTICE, "Waiting for CRC of remote file: %s", path);
    uint32_t remote_crc = 0;
    if (!zmodem_recv_crc(zm, &remote_crc)) {
        lprintf(zm, LL_ERROR, "Failed to get CRC of remote file");
        return local_decision::skip;
    }
    if (remote_crc == local_crc) {
        if (length >= zm->current_file_size) {
            lprintf(zm, LL_INFO, "CRC, length, and filename match.");
            return local_decision::skip;
        }
        lprintf(zm, LL_INFO, "Resuming download of %s", path);
        return local_decision::resume;
    }
    lprintf(zm, LL_WARNING, "Remote file has different CRC value: %08X", remote_crc);
    if (zm->duplicate_filename != nullptr && zm->duplicate_filename(zm->cbdata, zm))
        return local_decision::rename;
    return local_decision::skip;
}

// Decides what to do with the offered file given what exists at `path`.
local_decision decide(zmodem_state *zm, const char *path, int64_t *existing) {
    local_entry entry = probe_local(path, existing);
    if (entry == local_entry::absent)
        return local_decision::receive_new;
    if (entry == local_entry::other) {
        lprintf(zm, LL_WARNING, "%s exists and is not a regular file", path);
        return local_decision::skip;
    }
    lprintf(zm, LL_WARNING, "%s already exists (%ld bytes)", path, static_cast<long>(*existing));
    if (*existing >= zm->current_file_size) {
        lprintf(zm, LL_WARNING, "Local file size >= remote file size (%ld)",
                static_cast<long>(zm->current_file_size));
        if (zm->duplicate_filename == nullptr)
            return local_decision::skip;
        if (*existing > zm->current_file_size)
            return zm->duplicate_filename(zm->cbdata, zm) ? local_decision::rename
                                                          : local_decision::skip;
    }
    return crc_check(zm, path, *existing);
}

// Size of the file behind an open stream, -1 when unknown.
int64_t stream_length(FILE *fp) {
    struct stat st;
    if (fflush(fp) != 0 || fstat(fileno(fp), &st) != 0)
        return -1;
    return st.st_size;
}

} // namespace

// =============================================================================================
// Sending one file
// =============================================================================================

int zmodem_send_file(zmodem_state *zm, const char *path, FILE *fp, bool request_init, time_t *start,
                     uint64_t *sent) {
    normalise_block_sizes(zm);
    if (sent != nullptr)
        *sent = 0;
    if (start != nullptr)
        *start = time(nullptr);
    zm->file_skipped = false;
    if (zm->no_streaming)
        lprintf(zm, LL_WARNING, "Streaming disabled");

    if (request_init && !handshake(zm))
        return 0;

    struct stat st;
    if (fstat(fileno(fp), &st) != 0) {
        lprintf(zm, LL_ERROR, "Error %d getting status of %s", errno, path);
        return 0;
    }
    zm->current_file_size = st.st_size;
    zm->current_file_time = st.st_mtime;
    const char *base = getfname(path);
    snprintf(zm->current_file_name, sizeof zm->current_file_name, "%s", base);
    size_t info_len = build_zfile_info(zm, base);

    offer_result offered = offer_file(zm, fp, info_len);
    if (offered == offer_result::skipped)
        return 1;
    if (offered == offer_result::failed)
        return 0;

    int64_t pos = 0;
    if (!zmodem_handle_zrpos(zm, &pos))
        return 0;
    zm->transfer_start_pos = pos;
    zm->transfer_start_time = time(nullptr);
    if (start != nullptr)
        *start = zm->transfer_start_time;
    rewind(fp);
    zm->errors = 0;
    zm->consecutive_errors = 0;
    lprintf(zm, LL_DEBUG, "%lu Sending %s", ul(pos), zm->current_file_name);

    unsigned repeats = 0;
    for (;;) {
        uint64_t chunk = 0;
        const int64_t from = pos;
        int r = zmodem_send_from(zm, fp, pos, &chunk);
        if (!connected(zm))
            return 0;
        if (r == ZFERR || r == ZABORT || cancelled(zm)) {
            lprintf(zm, LL_WARNING, "Aborting receive");
            lprintf(zm, LL_WARNING, "Transfer failed on receipt of: %s", frame_desc(r));
            return 0;
        }
        if (r == ZSKIP) {
            zm->file_skipped = true;
            lprintf(zm, LL_WARNING, "File skipped by receiver at offset: %lu",
                    ul(pos + static_cast<int64_t>(chunk)));
            zmodem_recv_header(zm);
            return 1;
        }
        if (sent != nullptr)
            *sent += chunk;
        if (r == ZRINIT)
            return 1;

        // A receiver often asks twice for the same position (once for the damaged subpacket, once
        // for what was already in flight). A request for the position we are about to send from,
        // before anything was sent from it, is the same request again: it neither counts as an
        // error nor shrinks the block. A run of them longer than max_errors is treated as errors.
        if (r == ZRPOS && chunk == 0 && zm->rxd_header_pos == static_cast<uint32_t>(from) &&
            ++repeats <= zm->max_errors) {
            lprintf(zm, LL_DEBUG, "%lu Repeated ZRPOS for the same position", ul(from));
            zmodem_recv_purge(zm, 0);
            pos = from;
            continue;
        }
        repeats = 0;

        pos = zm->ack_file_pos;
        if (r == ZACK &&
            zmodem_handle_zack(zm, zm->ack_file_pos, static_cast<uint32_t>(zm->current_file_pos)))
            continue;

        zm->errors++;
        lprintf(zm, LL_ERROR, "%lu ERROR #%d: %s", ul(zm->current_file_pos),
                static_cast<int>(zm->errors), frame_desc(r));
        shrink_block(zm);
        if (++zm->consecutive_errors > zm->max_errors) {
            lprintf(zm, LL_WARNING, "Too many consecutive errors: %u (%u total)",
                    zm->consecutive_errors, zm->errors);
            lprintf(zm, LL_WARNING, "Transfer failed on receipt of: %s", frame_desc(r));
            return 0;
        }
        if (r == ZRPOS && !zmodem_handle_zrpos(zm, &pos)) {
            lprintf(zm, LL_WARNING, "Transfer failed on receipt of: %s", frame_desc(r));
            return 0;
        }
    }
}

// Streams the file from `offset` until the receiver interrupts, the file ends (ZEOF, then the
// receiver's answer is returned) or the link fails.
//
// Beside the protocol's own steps, two bounds keep this loop from running forever on a peer that
// never answers: a full transmit window is waited for at most recv_timeout seconds, and failed
// sends end the stream after max_errors of them in a row. A failed send also puts the file back to
// the current position, so that the next subpacket never carries the data of the one that was lost.
int zmodem_send_from(zmodem_state *zm, FILE *fp, int64_t offset, uint64_t *sent) {
    time_t start = time(nullptr);
    lprintf(zm, LL_DEBUG, "%lu %s", ul(offset), __func__);
    if (sent != nullptr)
        *sent = 0;
    if (fseeko(fp, offset, SEEK_SET) != 0) {
        lprintf(zm, LL_ERROR, "%s ERROR %d seeking to file offset %lu", __func__, errno,
                ul(offset));
        zmodem_send_pos_header(zm, ZFERR, static_cast<int32_t>(offset), true);
        return ZFERR;
    }
    zm->current_file_pos = offset;
    // A stream starts where the receiver asked for it, and the receiver drops everything that was
    // in flight before: no byte is outstanding. A window still counting those bytes would wait
    // for acknowledgements that never come.
    zm->current_window_size = 0;
    unsigned n = 0;
    uint64_t since_zcrcw = 0;
    unsigned wait = 0;
    unsigned window_waits = 0;
    unsigned send_failures = 0;

    while (connected(zm)) {
        // After an error the back channel is looked at without waiting: a receiver that is
        // waiting for our data would otherwise cost a second per repositioning. Repeated ZRPOS
        // headers are absorbed by zmodem_send_file instead.
        int h = check_back_channel(zm, wait, start);
        if (h != kBackChannelClear)
            return h;
        if (cancelled(zm))
            return ZCAN;

        if (zm->target_window_size != 0 && zm->current_window_size >= zm->target_window_size) {
            lprintf(zm, LL_WARNING, "%lu Transmit-Window management: %lu >= %lu",
                    ul(zm->current_file_pos), ul(zm->current_window_size),
                    ul(zm->target_window_size));
            wait = 1;
            if (++window_waits > zm->recv_timeout) {
                lprintf(zm, LL_WARNING, "%lu %s TIMEOUT (%u seconds)", ul(zm->current_file_pos),
                        __func__, zm->recv_timeout);
                return ZM_TIMEOUT;
            }
            continue;
        }
        window_waits = 0;

        size_t k = fread(zm->tx_subpacket, 1, zm->block_size, fp);
        if (k < zm->block_size && ferror(fp)) {
            // A read error must not look like the end of the file: the receiver would accept a
            // truncated file as complete.
            lprintf(zm, LL_ERROR, "%s ERROR %d reading file at offset %lu", __func__, errno,
                    ul(zm->current_file_pos));
            zmodem_send_pos_header(zm, ZFERR, static_cast<int32_t>(zm->current_file_pos), true);
            return ZFERR;
        }
        if (zm->progress != nullptr)
            zm->progress(zm->cbdata, zm->current_file_pos + static_cast<int64_t>(k));

        uint8_t fe = choose_frame_end(zm, n, &since_zcrcw, k);
        lprintf(zm, LL_DEBUG, "%lu Sending %s data subpacket (%lu bytes) window: %lu / %lu",
                ul(zm->current_file_pos), chr(fe), static_cast<unsigned long>(k),
                ul(zm->current_window_size), ul(zm->target_window_size));
        if (zmodem_send_data(zm, fe, zm->tx_subpacket, k) != 0) {
            zm->consecutive_errors++;
            if (++send_failures > zm->max_errors)
                return ZM_ABORTED;
            if (fseeko(fp, zm->current_file_pos, SEEK_SET) != 0)
                return ZFERR;
            continue;
        }
        send_failures = 0;
        zm->current_window_size += static_cast<int64_t>(k);
        zm->current_file_pos += static_cast<int64_t>(k);
        zm->current_file_size = std::max(zm->current_file_size, zm->current_file_pos);

        if (zmodem_end_of_frame(fe)) {
            lprintf(zm, LL_DEBUG, "%lu Sent end-of-frame (%s subpacket)", ul(zm->current_file_pos),
                    chr(fe));
            if (fe == ZCRCW) {
                h = wait_for_zack(zm, offset, n == 0);
                if (h != kBackChannelClear)
                    return h;
            }
        }
        if (sent != nullptr)
            *sent += k;
        if (k < zm->block_size) {
            lprintf(zm, LL_DEBUG, "%lu End of file (or read error) reached",
                    ul(zm->current_file_pos));
            zmodem_send_zeof(zm);
            return zmodem_recv_header(zm);
        }
        zm->consecutive_errors = 0;
        if (zm->block_size < zm->max_block_size)
            zm->block_size = std::min(zm->block_size * 2, zm->max_block_size);
        n++;
        wait = 0;
        since_zcrcw += k;
    }
    lprintf(zm, LL_WARNING, "%s Returning unexpectedly!", __func__);
    return ZM_ABORTED;
}

// =============================================================================================
// Receiving a batch
// =============================================================================================

int zmodem_recv_init(zmodem_state *zm) {
    int r = ZM_TIMEOUT;
    for (uint32_t attempt = 1; attempt <= zm->max_errors + 1; attempt++) {
        if (cancelled(zm) || !connected(zm))
            break;
        if (attempt == 1)
            lprintf(zm, LL_INFO, "Sending ZRINIT");
        else
            lprintf(zm, LL_NOTICE, "Sending ZRINIT (%u of %u)", attempt, zm->max_errors + 1);
        zmodem_send_zrinit(zm);
        r = zmodem_recv_header(zm);
        if (r == ZM_TIMEOUT)
            continue;
        lprintf(zm, LL_DEBUG, "%s received %s", __func__, frame_desc(r));
        if (r == ZFILE) {
            zmodem_parse_zfile_subpacket(zm);
            return ZFILE;
        }
        if (r == ZFIN) {
            zmodem_send_zfin(zm);
            return ZFIN;
        }
        lprintf(zm, LL_WARNING, "%s received %s instead of ZFILE or ZFIN", __func__, frame_desc(r));
        lprintf(zm, LL_DEBUG, "ZF0=%02X ZF1=%02X ZF2=%02X ZF3=%02X", zm->rxd_header[4],
                zm->rxd_header[3], zm->rxd_header[2], zm->rxd_header[1]);
        if (r == ZCAN || r == ZM_ABORTED)
            break;
    }
    return r;
}

// The information is read only within the received length: a subpacket without the NULs it
// should carry never lets the name or the numbers run into what an earlier subpacket left in the
// buffer. Control bytes in the name become '_' (the name reaches the file system and the log).
unsigned zmodem_parse_zfile_subpacket(zmodem_state *zm) {
    unsigned len = std::min(zm->rx_subpacket_len, ZMODEM_MAX_SUBPACKET - 1);
    zm->rx_subpacket[len] = 0;
    const char *name = reinterpret_cast<const char *>(zm->rx_subpacket);
    size_t name_len = strlen(name);

    snprintf(zm->current_file_name, sizeof zm->current_file_name, "%s", getfname(name));
    for (char *p = zm->current_file_name; *p != '\0'; p++) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (ch < 0x20 || ch == 0x7F)
            *p = '_';
    }

    long size = 0;
    unsigned long mtime = 0, serial = 0;
    unsigned mode = 0, files_remaining = 0;
    long bytes_remaining = 0;
    const char *text = "";
    int fields = 0;
    if (name_len + 1 < ZMODEM_MAX_SUBPACKET - 1 && name_len < len) {
        text = name + name_len + 1;
        fields = sscanf(text, "%ld %lo %o %lo %u %ld", &size, &mtime, &mode, &serial,
                        &files_remaining, &bytes_remaining);
        if (fields < 0)
            fields = 0;
    }
    zm->current_file_size = size;
    zm->current_file_time = static_cast<time_t>(mtime);
    zm->files_remaining = files_remaining;
    zm->bytes_remaining = bytes_remaining;
    if (zm->files_remaining == 0)
        zm->files_remaining = 1;
    if (zm->bytes_remaining == 0)
        zm->bytes_remaining = zm->current_file_size;
    if (zm->total_files == 0)
        zm->total_files = zm->files_remaining;
    if (zm->total_bytes == 0)
        zm->total_bytes = zm->bytes_remaining;
    lprintf(zm, LL_DEBUG, "ZMODEM file (ZFILE) data (%u fields): %s", static_cast<unsigned>(fields),
            text);
    return static_cast<unsigned>(fields);
}

bool zmodem_waits_for_ack(int frame_end) { return frame_end == ZCRCW; }

int zmodem_recv_file_frame(zmodem_state *zm, FILE *fp, int *frame_end) {
    *frame_end = ZM_INVALID_SUBPKT;
    int64_t pos = ftello(fp);
    for (uint32_t headers = 0; headers < zm->max_errors; headers++) {
        int r = zmodem_recv_header(zm);
        if (r == ZFIN)
            return ZFIN;
        if (r == ZEOF) {
            if (zm->rxd_header_pos == static_cast<uint32_t>(pos))
                return ZEOF;
            lprintf(zm, LL_WARNING, "Ignoring ZEOF as all bytes (%u) have not been received",
                    zm->rxd_header_pos);
            continue;
        }
        if (r == ZM_TIMEOUT)
            return ZM_TIMEOUT;
        if (r == ZCAN || r == ZM_ABORTED || cancelled(zm) || !connected(zm))
            return ZCAN;
        if (r != ZDATA) {
            lprintf(zm, LL_WARNING, "%lu Received %s instead of ZDATA frame", ul(pos),
                    frame_desc(r));
            continue;
        }
        if (zm->rxd_header_pos != static_cast<uint32_t>(pos)) {
            lprintf(zm, LL_WARNING, "%lu Received ZDATA frame with invalid position: %lu", ul(pos),
                    static_cast<unsigned long>(zm->rxd_header_pos));
            return 0;
        }
        for (;;) {
            unsigned count = 0;
            int s = zmodem_recv_data(zm, zm->rx_subpacket, sizeof zm->rx_subpacket, &count, true,
                                     frame_end);
            if (s != 1 && s != 2)
                return s;
            if (fwrite(zm->rx_subpacket, 1, count, fp) != count) {
                lprintf(zm, LL_ERROR, "ERROR %d writing %u bytes at file offset %lu", errno, count,
                        ul(pos));
                zmodem_send_pos_header(zm, ZFERR, static_cast<int32_t>(pos), true);
                return 0;
            }
            pos += count;
            if (s == 1)
                zm->block_size = count;
            if (zm->progress != nullptr)
                zm->progress(zm->cbdata, pos);
            if (cancelled(zm))
                return ZCAN;
            if (s == 2)
                return 2;
        }
    }
    return ZM_TIMEOUT;
}

unsigned zmodem_recv_file_data(zmodem_state *zm, FILE *fp, int64_t offset) {
    zm->transfer_start_pos = offset;
    zm->transfer_start_time = time(nullptr);
    zm->file_eof_received = false;
    if (fseeko(fp, offset, SEEK_SET) != 0) {
        lprintf(zm, LL_ERROR, "%s ERROR %d seeking to file offset %ld", __func__, errno,
                static_cast<long>(offset));
        zmodem_send_pos_header(zm, ZFERR, static_cast<int32_t>(offset), true);
        return 1;
    }
    zmodem_send_pos_header(zm, ZRPOS, static_cast<int32_t>(offset), true);
    unsigned errors = 0;
    while (connected(zm) && !cancelled(zm)) {
        zm->current_file_size = std::max(zm->current_file_size, offset);
        if (zm->max_file_size != 0 && offset >= zm->max_file_size) {
            lprintf(zm, LL_ERROR, "%lu Specified maximum file size (%ld bytes) reached", ul(offset),
                    static_cast<long>(zm->max_file_size));
            zmodem_send_pos_header(zm, ZFERR, static_cast<int32_t>(offset), true);
            return errors + 1;
        }
        int frame_end = ZM_INVALID_SUBPKT;
        int r = zmodem_recv_file_frame(zm, fp, &frame_end);
        offset = ftello(fp);
        if (r == 2) {
            lprintf(zm, LL_DEBUG, "%lu Complete data frame received (type: %s)", ul(offset),
                    chr(frame_end));
            continue;
        }
        if (r == ZFIN || r == ZEOF) {
            lprintf(zm, LL_INFO, "%lu Received: %s", ul(offset), frame_desc(r));
            zm->file_eof_received = (r == ZEOF);
            return errors;
        }
        lprintf(zm, LL_WARNING, "%lu ERROR #%d: %s (type: %s)", ul(offset),
                static_cast<int>(errors + 1), frame_desc(r), chr(frame_end));
        if (errors + 1 > zm->max_errors) {
            lprintf(zm, LL_ERROR, "%lu Maximum errors (%u) exceeded", ul(offset), zm->max_errors);
            return errors + 1;
        }
        if (zmodem_waits_for_ack(frame_end))
            zmodem_recv_purge(zm, 1);
        lprintf(zm, LL_NOTICE, "%lu Repositioning sender (sending ZRPOS)", ul(offset));
        zmodem_send_pos_header(zm, ZRPOS, static_cast<int32_t>(offset), true);
        errors++;
    }
    return errors;
}

namespace {

enum class file_outcome { received, skipped, batch_over };

// Receives the file just offered. `bytes` gets the bytes written this time.
file_outcome receive_offered_file(zmodem_state *zm, const char *dir, uint64_t *bytes) {
    // The receive raises current_file_size as data arrives; completion is judged by the offer.
    const int64_t announced = zm->current_file_size;
    lprintf(zm, LL_INFO, "Downloading %s (%ld KBytes) via ZMODEM", zm->current_file_name,
            static_cast<long>(zm->current_file_size / 1024));
    if (!plain_file_name(zm->current_file_name)) {
        lprintf(zm, LL_WARNING, "Refusing file name '%s'", zm->current_file_name);
        return file_outcome::skipped;
    }
    char path[2 * ZMODEM_MAX_NAME + 2];
    int64_t existing = 0;
    local_decision decision = local_decision::skip;
    // A duplicate_filename callback may rename the file; each rename is checked afresh.
    for (int renames = 0; renames <= 1000; renames++) {
        snprintf(path, sizeof path, "%s/%s", dir, zm->current_file_name);
        lprintf(zm, LL_DEBUG, "fpath=%s", path);
        if (!plain_file_name(zm->current_file_name) ||
            strchr(zm->current_file_name, '/') != nullptr) {
            decision = local_decision::skip;
            break;
        }
        decision = decide(zm, path, &existing);
        if (decision != local_decision::rename)
            break;
    }
    if (decision == local_decision::skip || decision == local_decision::rename)
        return file_outcome::skipped;

    bool is_new = decision == local_decision::receive_new;
    FILE *fp = open_for_append(path, is_new);
    if (fp == nullptr) {
        lprintf(zm, LL_ERROR, "Error %d opening/creating/appending %s", errno, path);
        return file_outcome::skipped;
    }
    int64_t start = stream_length(fp);
    if (start < 0) {
        lprintf(zm, LL_ERROR, "Invalid file length %ld: %s", static_cast<long>(start), path);
        fclose(fp);
        return file_outcome::skipped;
    }
    unsigned errors = zmodem_recv_file_data(zm, fp, start);
    int64_t length = stream_length(fp);
    fclose(fp);
    if (errors > 0) {
        lprintf(zm, LL_WARNING, "%u errors occurred while receiving file: %s", errors, path);
        if (length == 0) {
            if (unlink(path) == 0)
                lprintf(zm, LL_INFO, "Deleted 0-byte file %s", path);
            else
                lprintf(zm, LL_ERROR, "Error %d removing %s", errno, path);
            return file_outcome::batch_over;
        }
    }
    // A sender that gave no size cannot be checked by length: its file is complete when it ended
    // with a ZEOF at the received length.
    bool complete = announced > 0 ? length == announced : zm->file_eof_received;
    if (!complete) {
        lprintf(zm, LL_WARNING, "Incomplete download (%ld bytes received, expected %ld)",
                static_cast<long>(length), static_cast<long>(announced));
        return file_outcome::batch_over;
    }
    uint64_t got = static_cast<uint64_t>(length - start);
    time_t secs = time(nullptr) - zm->transfer_start_time;
    uint64_t cps = got / static_cast<uint64_t>(secs < 1 ? 1 : secs);
    lprintf(zm, LL_INFO, "Received %lu bytes successfully (%u CPS)",
            static_cast<unsigned long>(got), static_cast<unsigned>(cps == 0 ? 1 : cps));
    *bytes = got;
    if (zm->current_file_time != 0)
        setfdate(path, zm->current_file_time);
    return file_outcome::received;
}

} // namespace

int zmodem_recv_files(zmodem_state *zm, const char *download_dir, uint64_t *bytes_received) {
    if (bytes_received != nullptr)
        *bytes_received = 0;
    int files = 0;
    zm->current_file_num = 1;
    zm->download_dir = download_dir;
    for (;;) {
        // Each offer is judged by its own information.
        zm->current_file_size = 0;
        zm->current_file_time = 0;
        if (zmodem_recv_init(zm) != ZFILE)
            break;
        uint64_t bytes = 0;
        file_outcome outcome = receive_offered_file(zm, download_dir, &bytes);
        if (outcome == file_outcome::batch_over) {
            zm->download_dir = nullptr;
            return files;
        }
        if (outcome == file_outcome::received) {
            if (bytes_received != nullptr)
                *bytes_received += bytes;
            files++;
        } else {
            lprintf(zm, LL_WARNING, "Skipping file");
            zmodem_send_zskip(zm);
        }
        zm->current_file_num++;
    }
    uint32_t saved = zm->recv_timeout;
    zm->recv_timeout = 2;
    if (zmodem_rx(zm) == 'O')
        zmodem_rx(zm);
    zm->recv_timeout = saved;
    zm->download_dir = nullptr;
    return files;
}

char *zmodem_ver(char *buf) {
    memcpy(buf, "2.1", 4);
    return buf;
}

const char *zmodem_source(void) { return __FILE__; }
