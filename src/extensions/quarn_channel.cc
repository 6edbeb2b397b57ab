// The QUARN stream filter and its session state.
#include "extensions/extensions_internal.h"

// No frame is recognised yet: the whole batch is terminal bytes.
void quarn_stream_feed(const uint8_t *data, size_t length, stream_feed_fn fn, void *ctx) {
    if (length != 0)
        fn(data, length, ctx);
}

void quarn_session_reset() {}
