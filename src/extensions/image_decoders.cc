// The image decoders: PNM and, through libjxl loaded at run time, JPEG XL.
//
// Stand-in until the decoders are built: apc_image_jxl_supported already finds libjxl as the
// decoder will (the system's libjxl.so, then the versioned names, then the library folder) and
// answers whether its ten required entry points resolve.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>

#include "extensions/extensions_internal.h"

bool apc_image_jxl_supported() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    static bool ok = false;
    pthread_once(&once, [] {
        static const char *const suffixes[] = {"",     ".0.12", ".0.11", ".0.10",
                                               ".0.9", ".0.8",  ".0.7"};
        char name[64];
        void *h = nullptr;
        for (const char *s : suffixes) {
            snprintf(name, sizeof name, "libjxl.so%s", s);
            if ((h = dlopen(name, RTLD_NOW)) != nullptr)
                break;
        }
        for (size_t i = 1; h == nullptr && i < sizeof suffixes / sizeof *suffixes; ++i) {
            snprintf(name, sizeof name, "libjxl.so%s", suffixes[i]);
            h = apc_dlopen_bundled(name);
        }
        if (h == nullptr)
            return;
        for (const char *sym :
             {"JxlDecoderCloseInput", "JxlDecoderCreate", "JxlDecoderDestroy",
              "JxlDecoderGetBasicInfo", "JxlDecoderImageOutBufferSize", "JxlDecoderProcessInput",
              "JxlDecoderReleaseInput", "JxlDecoderSetImageOutBuffer", "JxlDecoderSetInput",
              "JxlDecoderSubscribeEvents"}) {
            if (dlsym(h, sym) == nullptr) {
                dlclose(h);
                return;
            }
        }
        ok = true;
    });
    return ok;
}
