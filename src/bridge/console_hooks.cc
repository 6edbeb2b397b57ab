// What the console calls outside itself, as the bridge answers it: the picture channel hears of
// every clear screen, OSC 800 goes to the audio-command queue, and the tone interface and
// downloaded fonts, which the host does not take yet, are logged (the tones a run at a time).
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "bridge/bridge_internal.h"
#include "console/console_host.h"
#include "extensions/extensions_internal.h"
#include "quillex/conn_internal.h"

namespace {

void screen_cleared(void *) { pic_screen_cleared(); }

// The tone device is not there, so a note is only logged, and not every note: a remote can send
// notes by the million. Of each run of notes (notes less than RUN_GAP apart) the first
// NOTES_SHOWN are logged; the rest are counted, and the count is logged when the run ends (at the
// next note after a pause, or when the music thread closes the device) and, for a run that goes
// on, each time it doubles from 1024 on.
class tone_log {
  public:
    // device: the note came through xptone (else through xpbeep).
    void note(bool device, double frequency, unsigned long duration_ms, unsigned shape) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (notes_ > 0 && now - last_ > RUN_GAP)
            end_run_locked();
        last_ = now;
        ++notes_;
        if (notes_ <= NOTES_SHOWN) {
            if (device)
                stub_log(qx_log::INFO, "xptone: freq=%.2f dur=%lu vol=%u (not implemented)\n",
                         frequency, duration_ms, shape);
            else
                stub_log(qx_log::INFO, "xpbeep (not implemented)\n");
        } else if (notes_ >= 1024 && (notes_ & (notes_ - 1)) == 0) {
            stub_log(qx_log::INFO, "tones (not implemented): %lu in this run so far\n", notes_);
            reported_ = notes_;
        }
    }
    void end_run() {
        std::lock_guard<std::mutex> guard(mutex_);
        end_run_locked();
    }

  private:
    static constexpr unsigned long NOTES_SHOWN = 4;
    static constexpr std::chrono::seconds RUN_GAP{1};
    void end_run_locked() {
        if (notes_ > NOTES_SHOWN && notes_ != reported_)
            stub_log(qx_log::INFO, "tones (not implemented): %lu in the run, %lu not logged\n",
                     notes_, notes_ - NOTES_SHOWN);
        notes_ = reported_ = 0;
    }
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_;
    unsigned long notes_ = 0, reported_ = 0;
};

tone_log g_tone_log;

bool tone_open(void *) { return false; }

bool tone(void *, double frequency, unsigned long duration_ms, unsigned shape) {
    g_tone_log.note(true, frequency, duration_ms, shape);
    return false;
}

void beep(void *, double frequency, unsigned long duration_ms) {
    g_tone_log.note(false, frequency, duration_ms, 0);
}

bool tone_close(void *) {
    g_tone_log.end_run();
    return false;
}

bool tone_complete(void *) { return true; }

// The console does not take downloaded fonts yet. The name and the glyphs were handed over, so
// they are freed here; keeping them would leak one font per download.
void replace_font(void *, int, char *name, uint8_t *data, int) {
    stub_log(qx_log::INFO, "vidkit_replace_font called (not implemented)\n");
    free(name);
    free(data);
}

void audio_command(void *, const char *text, size_t length) {
    char shown[128 * 4 + 1];
    if (text != nullptr)
        stub_escape_text(text, length < 128 ? length : 128, shown, sizeof shown);
    stub_log(qx_log::INFO, "android_audio_command CALLED: len=%zu cmd='%s'\n", length,
             text != nullptr ? shown : "(null)");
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
