// The APC dispatcher's attachment to the engine, its per-batch poll and its session reset.
#include "extensions/extensions_internal.h"

// No APC command family is built yet: the engine keeps its own defaults and nothing is polled.
void linux_apc_attach(halcy_state *) {}

void linux_apc_poll() {}

void linux_apc_session_reset() {}
