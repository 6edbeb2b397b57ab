// What the console calls outside itself, as the bridge answers it: the picture channel hears of
// every clear screen, OSC 800 goes to the audio-command queue, and the tone interface and
// downloaded fonts, which the host does not take yet, are logged (a run at a time, as is OSC 800).
#include <cstdlib>

#include "bridge/bridge_internal.h"
#include "console/console_host.h"
#include "extensions/extensions_internal.h"
#include "quillex/conn_internal.h"

namespace {

void screen_cleared(void *) { pic_screen_cleared(); }

// The tone device is not there, so a note is only logged, and not every note: a remote can send
// notes by the million. A run of notes is logged by its first few and a count (the run ends at
// a pause, or when the music thread closes the device).
qx_log::run_log g_tone_log(qx_log::STUBS, qx_log::INFO, "tones (not implemented)");

// Downloaded fonts and OSC 800 audio commands come from a few bytes of the remote's each, so
// their lines are logged a run at a time too (a session's end ends the run).
qx_log::run_log g_font_log(qx_log::STUBS, qx_log::INFO, "font downloads (not implemented)");
qx_log::run_log g_audio_log(qx_log::STUBS, qx_log::INFO, "android_audio_command calls");

bool tone_open(void *) { return false; }

bool tone(void *, double frequency, unsigned long duration_ms, unsigned shape) {
    if (g_tone_log.admit())
        stub_log(qx_log::INFO, "xptone: freq=%.2f dur=%lu vol=%u (not implemented)\n", frequency,
                 duration_ms, shape);
    return false;
}

void beep(void *, double, unsigned long) {
    if (g_tone_log.admit())
        stub_log(qx_log::INFO, "xpbeep (not implemented)\n");
}

bool tone_close(void *) {
    g_tone_log.end_run();
    return false;
}

bool tone_complete(void *) { return true; }

// The console does not take downloaded fonts yet. The name and the glyphs were handed over, so
// they are freed here; keeping them would leak one font per download.
void replace_font(void *, int, char *name, uint8_t *data, int) {
    if (g_font_log.admit())
        stub_log(qx_log::INFO, "vidkit_replace_font called (not implemented)\n");
    free(name);
    free(data);
}

void audio_command(void *, const char *text, size_t length) {
    if (g_audio_log.admit()) {
        char shown[128 * 4 + 1];
        if (text != nullptr)
            stub_escape_text(text, length < 128 ? length : 128, shown, sizeof shown);
        stub_log(qx_log::INFO, "android_audio_command CALLED: len=%zu cmd='%s'\n", length,
                 text != nullptr ? shown : "(null)");
    }
    linux_audio_command(text, length);
}

// A write waiting for the remote's foreground notes stops waiting once the connection ends.
bool wait_cancelled(void *) { return conn_terminating(); }

const console_host_hooks k_console_hooks = {
    screen_cleared, tone_open,    tone,          beep,           tone_close,
    tone_complete,  replace_font, audio_command, wait_cancelled,
};

} // namespace

void bridge_install_console_hooks() { console_set_host_hooks(&k_console_hooks, nullptr); }

void bridge_end_log_runs() {
    g_font_log.end_run();
    g_audio_log.end_run();
    audio_queue_end_drop_run();
}
