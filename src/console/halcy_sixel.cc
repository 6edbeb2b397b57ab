// The sixel decoder's entry points from the byte loop.
#include "console/halcy_internal.h"

// The decoder is not built yet: a DCS string is never taken for an image, so the two functions
// below are not reached.
bool sixel_begin(halcy_state *e) {
    (void)e;
    return false;
}

void parse_sixel_string(halcy_state *e) { (void)e; }

void sixel_end(halcy_state *e, bool aborted) {
    (void)aborted;
    e->sixel.sixel_state = 0;
}
