// The terminal extensions' entry points that the bridge calls around every batch of received
// bytes, and the stream filter that cuts QUARN frames out of that batch.
//
// File map (src/extensions/):
//   extensions_internal.h  this header
//   apc_dispatch.cc        APC handler attachment, the per-batch poll and the session reset
//   quarn_channel.cc       QUARN stream filter and its session reset
//   pic_channel.cc         the picture channel's clear-screen notice
#ifndef QX_EXTENSIONS_INTERNAL_H
#define QX_EXTENSIONS_INTERNAL_H

#include <cstddef>
#include <cstdint>

struct halcy_state;

// Receives one run of terminal bytes, in order; ctx is the caller's.
typedef void (*stream_feed_fn)(const uint8_t *data, size_t length, void *ctx);

// Before every batch, with the bridge lock held: installs the extension hooks into the engine.
void linux_apc_attach(halcy_state *engine);
// After every batch that was not cut by a ZMODEM header, bridge lock held.
void linux_apc_poll();
// Disconnect and destroy, bridge lock held: forgets the session's extension state.
void linux_apc_session_reset();

// The console cleared its screen (console lock held): the pictures on it are gone.
void pic_screen_cleared();

// Passes every run of `data` that is not part of a QUARN frame, in order, to fn.
void quarn_stream_feed(const uint8_t *data, size_t length, stream_feed_fn fn, void *ctx);
// Disconnect and destroy, bridge lock held: forgets a partial frame and the queued messages.
void quarn_session_reset();

#endif
