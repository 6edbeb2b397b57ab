// The user-interface channel ("Driftmark:UI;"): a named message with an optional Base64 value
// and an optional cache file, for the host's own interface. The host drains the messages with
// quillex_ui_poll; when 256 wait, a new one pushes out the oldest.
//
//   name[;b64=VALUE][;hdr=FILE]  ->  "name[;b64=VALUE][;path=/absolute/cache/FILE]"
#include <cstring>

#include "extensions/extensions_internal.h"

namespace {

constexpr char k_prefix[] = "Driftmark:UI;";
constexpr size_t PREFIX_LEN = sizeof k_prefix - 1;
constexpr size_t BODY_MAX = 8192;
constexpr size_t NAME_MAX_LEN = 16;

host_msg_queue g_queue(256, 0, 0, true);

bool b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

bool ui_apc_handler(const char *text, size_t length) {
    if (text == nullptr || length < PREFIX_LEN || memcmp(text, k_prefix, PREFIX_LEN) != 0)
        return false;
    const char *body = text + PREFIX_LEN;
    const size_t n = length - PREFIX_LEN;
    // Bodies over 8192 bytes are still claimed (true) but dropped, so no other handler sees them;
    // every later rejection also returns true.
    if (n > BODY_MAX)
        return true;
    const char *end = body + n;
    const char *semi = static_cast<const char *>(memchr(body, ';', n));
    const char *name_end = semi != nullptr ? semi : end;
    const size_t name_len = size_t(name_end - body);
    // The name runs up to the first ";" and must be 1 to 16 ASCII letters: "Open" passes, "" and
    // "Open2" are dropped.
    if (name_len < 1 || name_len > NAME_MAX_LEN)
        return true;
    for (const char *p = body; p < name_end; ++p)
        if (!letter(*p))
            return true;

    const char *b64 = nullptr, *hdr = nullptr;
    size_t b64_len = 0, hdr_len = 0;
    // Only the first "b64=" and the first "hdr=" items count; later repeats, unknown items and
    // empty items are skipped. For example, "Open;x=1;b64=QQ==;b64=ZZ" yields "Open;b64=QQ==".
    for (const char *p = semi; p != nullptr && p < end;) {
        const char *item = p + 1;
        const char *next = static_cast<const char *>(memchr(item, ';', size_t(end - item)));
        const char *item_end = next != nullptr ? next : end;
        const size_t len = size_t(item_end - item);
        if (b64 == nullptr && len >= 4 && memcmp(item, "b64=", 4) == 0) {
            b64 = item + 4;
            b64_len = len - 4;
        } else if (hdr == nullptr && len >= 4 && memcmp(item, "hdr=", 4) == 0) {
            hdr = item + 4;
            hdr_len = len - 4;
        }
        p = next;
    }
    // Only the Base64 alphabet is checked, not the length or where "=" sits; one bad byte drops
    // the whole message.
    for (size_t i = 0; b64 != nullptr && i < b64_len; ++i)
        if (!b64_char(b64[i]))
            return true;

    // The buffer is sized as the sum of the longest name, ";b64=", a value shorter than BODY_MAX,
    // ";path=" and the path buffer, so the unchecked adds stay inside it.
    char msg[NAME_MAX_LEN + 5 + BODY_MAX + 6 + CACHE_PATH_SIZE];
    size_t len = 0;
    auto add = [&](const char *s, size_t k) {
        memcpy(msg + len, s, k);
        len += k;
    };
    add(body, name_len);
    if (b64 != nullptr) {
        add(";b64=", 5);
        add(b64, b64_len);
    }
    char path[CACHE_PATH_SIZE];
    if (hdr != nullptr) {
        const host_file_check file = host_file_name_check(hdr, hdr_len, path, sizeof path);
        if (file == HOST_FILE_PUT_OFF)
            return true; // queued when it runs again, once the file's stores are written
        // Any other check result still queues the message, just without a path item.
        if (file == HOST_FILE_OK) {
            add(";path=", 6);
            add(path, strlen(path));
        }
    }
    // The message is pushed by length, with no terminating NUL.
    g_queue.push(msg, len);
    return true;
}

int quillex_ui_poll(void *dst, int size) noexcept { return g_queue.poll(dst, size); }

void ui_session_reset() { g_queue.clear(); }
