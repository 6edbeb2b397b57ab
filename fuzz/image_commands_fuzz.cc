// The image commands' parser and geometry on arbitrary text: loads, Draw options (crop, mirror,
// zoom, inline and file masks), Copy and Paste, drawing into the console's pixel layer. The first
// byte picks the command word; the rest is the text after it. A few small images and masks wait
// in the fuzz cache; every input starts with both slots and the stored mask loaded from them.
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extensions/extensions_internal.h"

namespace {

const char *const k_words[] = {
    "Quillex:C;DrawPPM", "Quillex:C;DrawPPMBlob", "Quillex:P;Paste",   "Quillex:P;Copy",
    "Quillex:C;LoadPPM", "Quillex:C;LoadPPMBlob", "Quillex:C;LoadPBM", "Quillex:C;LoadPBMBlob",
    "Quillex:C;DrawPPM", "Quillex:P;Paste",       "Quillex:C;DrawJXL", "Quillex:C;LoadJXLBlob",
};

std::string g_dir;

int remove_all(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

void store(const char *name, const char *base64) {
    const std::string text = std::string("Quillex:C;S;") + name + ";" + base64;
    apc_cache_store(text.c_str(), text.size());
}

void setup() {
    char tmpl[] = "/tmp/qx_image_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    g_dir = tmpl;
    atexit([] { nftw(g_dir.c_str(), remove_all, 16, FTW_DEPTH | FTW_PHYS); });
    quillex_set_apc_cache_dir((g_dir + "/cache").c_str());
    initvidkit(0);
    store("i", "UDYKMyAyCjI1NQooHsgyHsE8Hro8UMFGULo8UKw="); // P6 3 x 2
    store("m", "UDEgMyAyCjEgMCAxCjAgMSAxCg==");             // P1 3 x 2
    store("s", "UDQgOSAxCv+A");                             // P4 9 x 1
    linux_apc_session_reset(); // reads go to the files, not the store memo
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1)
        return 0;
    std::string text = k_words[data[0] % (sizeof k_words / sizeof *k_words)];
    text.append(reinterpret_cast<const char *>(data + 1), size - 1);
    for (const char *load :
         {"Quillex:C;LoadPPM;i", "Quillex:C;LoadPPM;B=1;i", "Quillex:C;LoadPBM;m"})
        linux_apc_handler(load, strlen(load), nullptr, 0, nullptr);
    linux_apc_handler(text.c_str(), text.size(), nullptr, 0, nullptr);
    image_slots_free();
    return 0;
}
