// The OSC extensions (title, clipboard, hyperlinks, notifications) and their APC links
// ("Driftmark:Link;", "Driftmark:Caps;").
//
// Stand-ins until the OSC extensions are built: no OSC hook is installed, no APC text is taken,
// and there is nothing to reset.
#include "extensions/extensions_internal.h"

void osc_ext_attach(halcy_state *) {}

bool osc_ext_apc_handler(const char *, size_t) { return false; }

void osc_ext_session_reset() {}
