// Key-event reports: the pressed-key bitmap and the engine's key-mode callback.
#include <cstring>
#include <mutex>

#include "bridge/bridge_internal.h"

namespace {

std::mutex g_pk_lock;        // the bitmap below; taken alone or inside g_lock
uint8_t g_pressed[1024 / 8]; // bit k: key code k is held

} // namespace

void keyev_clear_pressed() {
    std::lock_guard<std::mutex> guard(g_pk_lock);
    memset(g_pressed, 0, sizeof g_pressed);
}

// The remote switched key-event reporting on or off: held keys are forgotten without sending.
void keyev_mode_change(int, void *) { keyev_clear_pressed(); }
