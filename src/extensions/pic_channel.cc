// The picture channel ("Vantrel:Pic;"): the remote shows cache files as pictures over the
// terminal and hides them again; the host drains the commands with quillex_pic_poll. A clear of
// the whole screen hides every picture shown.
//
//   Show;id=N;name=FILE;rect=X1,Y1,X2,Y2   (items in any order; the first of each key counts)
//     -> "Show;id=N;rect=X1,Y1,X2,Y2;path=/absolute/cache/FILE"
//   Hide;id=N -> "Hide;id=N"        HideAll -> "HideAll" (never twice in a row)
#include <cstdio>
#include <cstring>

#include "extensions/extensions_internal.h"

namespace {

constexpr char k_prefix[] = "Vantrel:Pic;";
constexpr size_t PREFIX_LEN = sizeof k_prefix - 1;
constexpr size_t BODY_SIZE = 512;
constexpr size_t NAME_MAX_LEN = 128;
constexpr char k_hide_all[] = "HideAll";

// Form B: 256 messages; a full queue loses the new one. g_shown shares the lock.
host_msg_queue g_queue(256, 0, 0, false);
bool g_shown = false; // a Show was accepted since the last HideAll

// The value of the first item of body (";"-separated, after the command word) with this key.
bool find_item(const char *items, const char *key, const char **value, size_t *n) {
    const size_t klen = strlen(key);
    for (const char *p = items; *p != '\0';) {
        const char *end = strchr(p, ';');
        const size_t len = end != nullptr ? size_t(end - p) : strlen(p);
        if (len >= klen && memcmp(p, key, klen) == 0) {
            *value = p + klen;
            *n = len - klen;
            return true;
        }
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return false;
}

// One digit 0 to 7 and nothing more.
bool parse_id(const char *items, int *id) {
    const char *v;
    size_t n;
    if (!find_item(items, "id=", &v, &n) || n != 1 || v[0] < '0' || v[0] > '7')
        return false;
    *id = v[0] - '0';
    return true;
}

// A decimal number of at most 9 digits, with an optional sign; advances *p.
bool parse_int(const char *&p, const char *end, int *out) {
    bool neg = false;
    if (p < end && (*p == '-' || *p == '+'))
        neg = *p++ == '-';
    long v = 0;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9' && digits < 10) {
        v = v * 10 + (*p++ - '0');
        ++digits;
    }
    if (digits == 0 || digits > 9)
        return false;
    *out = int(neg ? -v : v);
    return true;
}

// Exactly four integers x1,y1,x2,y2 with 1 <= x1 <= x2 <= 1000 and 1 <= y1 <= y2 <= 1000.
bool parse_rect(const char *items, int r[4]) {
    const char *v;
    size_t n;
    if (!find_item(items, "rect=", &v, &n))
        return false;
    const char *p = v, *end = v + n;
    for (int k = 0; k < 4; ++k) {
        if (k > 0 && (p == end || *p++ != ','))
            return false;
        if (!parse_int(p, end, &r[k]))
            return false;
    }
    return p == end && r[0] >= 1 && r[0] <= r[2] && r[2] <= 1000 && r[1] >= 1 && r[1] <= r[3] &&
           r[3] <= 1000;
}

void enqueue_hide_all_locked() {
    if (g_queue.newest_is_locked(k_hide_all, sizeof k_hide_all - 1))
        return;
    if (!g_queue.full_locked())
        g_queue.push_locked(k_hide_all, sizeof k_hide_all - 1);
    g_shown = false;
}

void show(const char *items) {
    int id, r[4];
    const char *name;
    size_t n;
    char path[CACHE_PATH_SIZE];
    if (!parse_id(items, &id) || !find_item(items, "name=", &name, &n) || !parse_rect(items, r) ||
        host_file_name_check(name, n, path, sizeof path) != HOST_FILE_OK)
        return;
    char msg[1120];
    int len = snprintf(msg, sizeof msg, "Show;id=%d;rect=%d,%d,%d,%d;path=%s", id, r[0], r[1], r[2],
                       r[3], path);
    if (len <= 0 || size_t(len) >= sizeof msg)
        return;
    std::lock_guard<std::mutex> guard(g_queue.mutex);
    g_queue.push_locked(msg, size_t(len));
    g_shown = true;
}

} // namespace

host_file_check host_file_name_check(const char *name, size_t n, char *path, size_t path_size) {
    if (n < 1 || n > NAME_MAX_LEN)
        return HOST_FILE_BAD;
    for (size_t i = 0; i < n; ++i) {
        const char c = name[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok || (c == '.' && i + 1 < n && name[i + 1] == '.'))
            return HOST_FILE_BAD;
    }
    if (!apc_cache_path_n(name, n, path, path_size))
        return HOST_FILE_BAD;
    if (!apc_cache_ready_for(path))
        return HOST_FILE_PUT_OFF;
    return cache_regular_file(path) ? HOST_FILE_OK : HOST_FILE_BAD;
}

bool pic_apc_handler(const char *text, size_t length) {
    if (text == nullptr || length < PREFIX_LEN || memcmp(text, k_prefix, PREFIX_LEN) != 0)
        return false;
    const size_t n = length - PREFIX_LEN;
    if (n == 0 || n >= BODY_SIZE)
        return true;
    char body[BODY_SIZE];
    memcpy(body, text + PREFIX_LEN, n);
    body[n] = '\0';
    if (strlen(body) != n) // a NUL inside: no command of this channel holds one
        return true;
    int id;
    if (strncmp(body, "Show;", 5) == 0) {
        show(body + 5);
    } else if (strncmp(body, "Hide;", 5) == 0) {
        if (parse_id(body + 5, &id)) {
            char msg[16];
            int len = snprintf(msg, sizeof msg, "Hide;id=%d", id);
            g_queue.push(msg, size_t(len));
        }
    } else if (strcmp(body, k_hide_all) == 0) {
        std::lock_guard<std::mutex> guard(g_queue.mutex);
        enqueue_hide_all_locked();
    }
    return true;
}

// Called by the console with its lock held (the console lock comes before this queue's lock).
void pic_screen_cleared() {
    std::lock_guard<std::mutex> guard(g_queue.mutex);
    if (g_shown)
        enqueue_hide_all_locked();
}

int quillex_pic_poll(void *dst, int size) noexcept { return g_queue.poll(dst, size); }

void pic_session_reset() {
    std::lock_guard<std::mutex> guard(g_queue.mutex);
    g_queue.clear_locked();
    g_shown = false;
}
