// The picture channel to the host.
#include "extensions/extensions_internal.h"

// Called by the console on every clear screen (through its host hooks), with the console lock
// held. The channel is not built yet, so there are no pictures to drop.
void pic_screen_cleared() {}
