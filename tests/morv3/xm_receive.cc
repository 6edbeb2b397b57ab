/*
 * Receives files over the engine's block calls. For YMODEM, fetch_header first gets block 0,
 * switching the mode word to XMODEM if the sender answers with block 1. Each file is then written
 * block by block until EOT, cut to the header's size when one was given. A file that ends any
 * other way is removed, and the loop stops after one XMODEM file or when no header arrives.
 */
#include "xm_receive.h"

#include <cstdio>

namespace {

bool connected(xmodem_state *xm) {
    return xm->is_connected == nullptr || xm->is_connected(xm->cbdata);
}

enum class header { got, fallback, none };

header fetch_header(xmodem_state *xm, long *mode, uint8_t *block, bool after_last) {
    // After the file the header called last, the next header (normally the termination block) gets
    // a single request; otherwise max_errors + 1. With max_errors 10, CRC is dropped after the
    // fourth failed attempt (4 > 10/3), unless streaming.
    unsigned tries = after_last ? 1 : xm->max_errors + 1;
    for (unsigned a = 1; a <= tries; a++) {
        xmodem_put_nak(xm, 0);
        int r = xmodem_get_block(xm, block, 0);
        if (r == 0)
            return header::got;
        if (r == XM_BLOCK_GOT_1_FOR_0) {
            *mode = (*mode & ~XM_YMODEM) | XM_XMODEM | XM_CRC;
            return header::fallback;
        }
        // A streaming request met by silence falls back to plain requests.
        if (r == XM_BLOCK_NOTHING && (*mode & XM_GMODE))
            *mode &= ~XM_GMODE;
        if (a > xm->max_errors / 3 && (*mode & XM_CRC) && !(*mode & XM_GMODE))
            *mode &= ~XM_CRC;
    }
    return header::none;
}

} // namespace

xm_received xm_receive(xmodem_state *xm, long *mode, const std::string &dir,
                       const std::string &xmodem_path) {
    xm_received out;
    bool last = false;
    uint8_t block[XMODEM_MAX_BLOCK];
    while (connected(xm)) {
        std::string dest = xmodem_path;
        int64_t size = 0;
        unsigned remaining = 1;
        bool have_block1 = false;
        if (*mode & XM_YMODEM) {
            header h = fetch_header(xm, mode, block, last);
            if (h == header::none)
                return out;
            if (h == header::fallback) {
                out.fell_back = true;
                have_block1 = true;
                dest = xmodem_path.empty() ? dir + "/XMODEM.DAT" : xmodem_path;
            } else {
                if (!(*mode & XM_GMODE))
                    xmodem_put_ack(xm);
                ymodem_header yh;
                // The all-NUL termination block fails to parse and ends the batch.
                if (!ymodem_parse_header(block, xm->block_size, &yh)) {
                    out.terminated = true;
                    return out;
                }
                // A header whose name reduces to nothing, such as "..", is cancelled.
                if (yh.name[0] == '\0') {
                    xmodem_cancel(xm);
                    return out;
                }
                size = yh.size;
                remaining = yh.files_remaining;
                dest = dir + "/" + yh.name;
            }
        }
        FILE *fp = fopen(dest.c_str(), "wb");
        if (fp == nullptr) {
            xmodem_cancel(xm);
            return out;
        }
        // Block 1 is requested only when the fall-back has not already delivered it.
        if (!have_block1)
            xmodem_put_nak(xm, 1);
        unsigned blockno = 1;
        int64_t written = 0;
        unsigned errors = 0;
        bool ok = false;
        for (;;) {
            int r = have_block1 ? 0 : xmodem_get_block(xm, block, blockno);
            have_block1 = false;
            if (r == 0) {
                if (!(*mode & XM_GMODE))
                    xmodem_put_ack(xm);
                int64_t n = xm->block_size;
                if (size > 0) {
                    if (written >= size)
                        break;
                    if (size - written < n)
                        n = size - written;
                }
                fwrite(block, 1, static_cast<size_t>(n), fp);
                written += n;
                blockno++;
                continue;
            }
            if (r == XM_BLOCK_EOT) {
                xmodem_put_ack(xm);
                ok = true;
                break;
            }
            if (r == XM_BLOCK_CANCELLED)
                break;
            // In streaming mode the first error cancels; otherwise errors are counted up to
            // max_errors, each answered by a NAK.
            if (++errors > xm->max_errors || (*mode & XM_GMODE)) {
                xmodem_cancel(xm);
                break;
            }
            xmodem_put_nak(xm, blockno);
        }
        fclose(fp);
        // Without EOT the partial file is removed.
        if (!ok) {
            remove(dest.c_str());
            return out;
        }
        out.files++;
        out.paths.push_back(dest);
        if (!(*mode & XM_YMODEM))
            return out;
        // remaining 0 or 1 marks this file as the batch's last, so the next header gets one try.
        if (remaining <= 1)
            last = true;
    }
    return out;
}
