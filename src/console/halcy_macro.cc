// The macro parser's entry points from the byte loop and the dispatcher.
#include "console/halcy_internal.h"

// The macro definitions are not built yet: the text of a definition is collected and dropped,
// and no slot ever holds a macro, so an invocation replays nothing.
void parse_macro_string(halcy_state *e) { (void)e; }

void macro_string_end(halcy_state *e) { e->macro_state = 0; }

void macro_invoke(halcy_state *e, uint64_t n) {
    (void)e;
    (void)n;
}
