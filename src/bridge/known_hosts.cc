// Server keys known from earlier connections. Each server has its own section of the entry list
// "quillex.lst" in the files directory, named after it; before a connect the bridge names the
// entry so and hands the connection the SSH key stored there, which the connection then checks
// before it logs in (and stores on a first connect).
#include <cstdio>
#include <cstring>

#include "bridge/bridge_internal.h"
#include "bridge/stubs/stubs.h"
#include "quillex/conn_internal.h"
#include "quillexcore/conn.h"
#include "quillexcore/checksums.h"
#include "quillexcore/ini_reader.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/string_list.h"
#include "runtime/runtime_internal.h"

namespace {

// "host:port" ("[v6 address]:port" for an address with colons) when it fits the entry name's 30
// characters; else a fixed prefix and the SHA-1 of that text in hex, cut to fit.
void name_after_server(bbs_entry *e) {
    char server[128];
    const bool colons = strchr(e->address, ':') != nullptr;
    safe_snprintf(server, sizeof server, colons ? "[%s]:%u" : "%s:%u", e->address,
                  unsigned(e->port));
    if (strlen(server) < sizeof e->entry_name) {
        safe_snprintf(e->entry_name, sizeof e->entry_name, "%s", server);
        return;
    }
    unsigned char digest[20];
    char hex[41];
    SHA1_calc(digest, server, strlen(server));
    SHA1_hex(hex, digest);
    safe_snprintf(e->entry_name, sizeof e->entry_name, "server-%s", hex);
}

// The 20 bytes of 40 hex digits; false for anything else.
bool parse_fingerprint(const char *text, uint8_t out[20]) {
    if (strlen(text) != 40)
        return false;
    for (int i = 0; i < 20; ++i) {
        int hi = qx_runtime::hex_value(text[2 * i]), lo = qx_runtime::hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

} // namespace

void bridge_prepare_known_host(bbs_entry *e) {
    name_after_server(e);
    e->has_fingerprint = 0;
    memset(e->ssh_fingerprint, 0, sizeof e->ssh_fingerprint);
    settings.list_path[0] = '\0';
    // Only SSH keeps server keys; other connections leave the files directory alone.
    if (e->connection_type != CONN_TYPE_SSH && e->connection_type != CONN_TYPE_SSHNA)
        return;
    get_quillex_filename(settings.list_path, sizeof settings.list_path, 1, false);
    if (settings.list_path[0] == '\0')
        return;
    // Read as the connection reads it. A list that is missing and one that cannot be read (a
    // symbolic link to nothing among them) both leave the entry without a key here; the
    // connection's own check tells them apart and takes a key as new only when there is no list.
    string_list list = nullptr;
    int error = 0;
    if (conn_read_list(settings.list_path, &list, &error) != CONN_LIST_READ)
        return;
    char value[INI_MAX_VALUE_LEN + 1] = "";
    if (list != nullptr)
        iniGetString(list, e->entry_name, "SSHFingerprint", "", value);
    strListFree(&list);
    if (parse_fingerprint(value, e->ssh_fingerprint))
        e->has_fingerprint = 1;
    else if (value[0] != '\0')
        ssh_debug_log("[hostkey] the key stored for [%s] in %s is not 40 hex digits; the server's "
                      "key is refused until that line is removed\n",
                      e->entry_name, settings.list_path);
}
