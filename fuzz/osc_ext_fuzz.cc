// The OSC extensions on arbitrary remote text: OSC strings (title, clipboard, links,
// notifications) printed through an engine so that the link map and its hooks run, the Link and
// Caps APC strings, and the host's polls and lookups after each input. The first byte picks a
// prefix so that every family is reached quickly; the rest is the text after it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/halcy_internal.h"
#include "extensions/extensions_internal.h"
#include "quillexcore/quillex.h"
#include "quillexcore/vidkit.h"

namespace {

const char *const k_prefixes[] = {
    "0;",
    "2;",
    "52;c;",
    "8;;",
    "8;id=1;http://",
    "777;notify;",
    "Driftmark:Link;Open;",
    "Driftmark:Link;Raise;",
    "Driftmark:Caps;",
    "",
};
constexpr size_t PREFIXES = sizeof k_prefixes / sizeof k_prefixes[0];

halcy_state *g_engine = nullptr;
std::vector<screen_cell> g_scrollback(size_t(132) * 100);

void setup() {
    if (initvidkit(0) != 0)
        std::abort();
    g_engine = halcy_init(25, 80, 1, 1, 100, 132, g_scrollback.data(), 0);
    if (g_engine == nullptr)
        std::abort();
    halcy_start(g_engine);
    quillex_osc_set_info("fuzz=1;v=2");
}

void drain() {
    static std::vector<char> buf(70000);
    char title[80], body[300];
    quillex_osc_poll_title(buf.data(), int(buf.size()));
    quillex_osc_poll_clipboard(buf.data(), int(buf.size()));
    while (quillex_osc_poll_notify(title, sizeof title, body, sizeof body) == 1) {
    }
    while (quillex_osc_poll_link(buf.data(), int(buf.size())) > 0) {
    }
    for (int row = 0; row < 26; row += 5)
        for (int col = 0; col < 81; col += 7)
            quillex_osc_link_at(col, row, -1, buf.data(), 64, nullptr, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size == 0)
        return 0;
    const char *prefix = k_prefixes[data[0] % PREFIXES];
    std::string text = prefix;
    text.append(reinterpret_cast<const char *>(data + 1), size - 1);
    osc_ext_attach(g_engine);
    if (strncmp(prefix, "Driftmark:", 10) == 0) {
        osc_ext_apc_handler(text.data(), text.size());
    } else {
        // Straight to the handler, then through the engine with printed text around it so that
        // the cell and region hooks see the links.
        osc_ext_handle_osc(g_engine, text.data(), text.size());
        std::string stream = "\x1b]" + text + "\x07" + "text\r\n\x1b[K\x1bM" + "\x1b]8;;\x07";
        char reply[256];
        int speed = -1;
        halcy_write(g_engine, stream.data(), int(stream.size()), reply, sizeof reply, &speed);
    }
    drain();
    if (data[0] >= 0xF0)
        osc_ext_session_reset();
    return 0;
}
