// APC sound commands ("Quillex:A;"), feature queries ("Quillex:Q;") and clip-end notices.
//
// Stand-ins until the sound commands are built: commands are ignored and no notice is sent. The
// feature query answers "libsndfile" already (whether the library can be loaded, as the sound
// commands will load it); the format query gets no answer yet.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "extensions/extensions_internal.h"

namespace {

std::atomic<bool> g_apc_enabled{false};

// libsndfile.so.1 from the system, else from the library folder; its five entry points resolve.
bool sndfile_available() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    static bool loaded = false;
    pthread_once(&once, [] {
        void *h = dlopen("libsndfile.so.1", RTLD_NOW);
        if (h == nullptr)
            h = apc_dlopen_bundled("libsndfile.so.1");
        if (h == nullptr)
            return;
        for (const char *sym :
             {"sf_open", "sf_open_virtual", "sf_readf_short", "sf_close", "sf_format_check"}) {
            if (dlsym(h, sym) == nullptr) {
                dlclose(h);
                return;
            }
        }
        loaded = true;
    });
    return loaded;
}

} // namespace

void audio_apc_handler(const char *, size_t) {}

void feature_query_handler(const char *text, size_t length) {
    if (text == nullptr || length != 10 || memcmp(text, "libsndfile", 10) != 0)
        return;
    char reply[32];
    int n = snprintf(reply, sizeof reply, "\x1b[=7;%d;%dn", 100,
                     g_apc_enabled.load() && sndfile_available() ? 1 : 0);
    apc_send(reply, size_t(n));
}

void audio_apc_poll() {}

void audio_apc_cleanup() {}

void audio_apc_set_enabled(bool on) { g_apc_enabled.store(on); }
