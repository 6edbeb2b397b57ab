// The macro parser's entry point from the byte loop.
#include "console/halcy_internal.h"

// The macro definitions are not built yet: the text of a definition is collected and dropped.
void parse_macro_string(halcy_state *e) { (void)e; }
