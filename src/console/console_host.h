// What the console calls outside itself. The console names nobody above it: the bridge fills one
// table of hooks at init (the picture channel's clear, the tone device, the font store, the OSC 800
// queue), and the console calls through it. A missing table or entry does the quiet default that
// a console without a host would: no tones, no picture layer, downloaded fonts freed.
#ifndef QX_CONSOLE_CONSOLE_HOST_H
#define QX_CONSOLE_CONSOLE_HOST_H

#include <cstddef>
#include <cstdint>

struct console_host_hooks {
    // The screen was cleared (called with the console lock held).
    void (*screen_cleared)(void *user);
    // The tone interface of the music thread.
    bool (*tone_open)(void *user);
    bool (*tone)(void *user, double frequency, unsigned long duration_ms, unsigned shape);
    void (*beep)(void *user, double frequency, unsigned long duration_ms);
    bool (*tone_close)(void *user);
    bool (*tone_complete)(void *user);
    // A font the remote downloaded into `slot`. The hook owns `name` and `data` (both malloc'd)
    // and frees what it does not keep.
    void (*replace_font)(void *user, int slot, char *name, uint8_t *data, int size);
    // OSC 800: the text after "800;" and its length.
    void (*audio_command)(void *user, const char *text, size_t length);
    // Asked while a write waits for its foreground notes to be played: true when the wait is to
    // end now (the connection is going away).
    bool (*wait_cancelled)(void *user);
};

// Installs the table (which must outlive its use; NULL removes it) and the pointer handed to every
// hook. Set before the engines that use it start.
void console_set_host_hooks(const console_host_hooks *hooks, void *user);

#endif
