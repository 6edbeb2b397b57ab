// The APC dispatcher on arbitrary APC text: the host channels (QUARN, WM, Pic, UI) and the
// "Quillex:" commands, with a cache directory of its own. The first input byte picks a command
// prefix so that every family is reached quickly; the rest is the text after it. Stores land in
// the fuzz cache, which is emptied after each input that stored something.
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extensions/extensions_internal.h"

namespace {

const char *const k_prefixes[] = {
    "Quillex:C;S;",   "Quillex:C;L",
    "Quillex:C;L;",   "Quillex:C;LoadPPM",
    "Quillex:Q;",     "Quillex:A;",
    "Quillex:P;Copy", "Vantrel:QUARN;",
    "Driftmark:WM;",  "Vantrel:Pic;Show;",
    "Vantrel:Pic;",   "Driftmark:UI;",
    "Quillex:",       "",
};

std::string g_dir, g_root;

int remove_entry(const char *path, const struct stat *, int, struct FTW *ftw) {
    if (ftw->level > 0)
        remove(path);
    return 0;
}

int remove_all(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

void setup() {
    char tmpl[] = "/tmp/qx_apc_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    g_dir = tmpl;
    g_root = g_dir + "/cache";
    atexit([] { nftw(g_dir.c_str(), remove_all, 16, FTW_DEPTH | FTW_PHYS); });
    quillex_set_apc_cache_dir(g_root.c_str());
    quillex_wm_set_enabled(1);
    quillex_quarn_set_modules("fuzz=1");
    // A few files for the picture, interface and list commands to find.
    for (const char *name : {"a.ppm", "hdr.bin", "sub/x.txt"}) {
        std::string text = std::string("Quillex:C;S;") + name + ";QUJD";
        apc_cache_store(text.c_str(), text.size());
    }
}

void drain(int (*poll)(void *, int)) {
    static std::vector<char> buf(70000);
    while (poll(buf.data(), int(buf.size())) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1)
        return 0;
    const char *prefix = k_prefixes[data[0] % (sizeof k_prefixes / sizeof *k_prefixes)];
    std::string text = prefix;
    text.append(reinterpret_cast<const char *>(data + 1), size - 1);
    // The engine hands a NUL-terminated copy with its length.
    linux_apc_handler(text.c_str(), text.size(), nullptr, 0, nullptr);
    drain(quillex_quarn_poll);
    drain(quillex_wm_poll);
    drain(quillex_pic_poll);
    drain(quillex_ui_poll);
    if (text.compare(0, 12, "Quillex:C;S;") == 0) {
        nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        linux_apc_session_reset(); // the memo holds what was stored
    }
    return 0;
}
