// Queue of OSC 800 audio commands for the host.
#include "bridge/bridge_internal.h"

// The queue is not built yet: commands are dropped.
void linux_audio_command(const char *, size_t) {}
