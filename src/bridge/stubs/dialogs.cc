// The dialog stand-ins: status pop-ups and messages become diagnostic lines, and the SSH login
// prompts are answered from the connection record.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "bridge/stubs/stubs.h"
#include "quillexcore/runtime_base.h"

extern "C" {
// list is filled too, so a fingerprint choice reaches stub_list rather than a null pointer.
dlgkit_api dlgkit = {stub_pop, stub_list, nullptr};
}

namespace {

// Copies a configured answer into the caller's max + 1 bytes; the copied length.
int copy_answer(char *buffer, int max, const char *value) {
    // strncpy leaves no NUL when value has max or more characters; the next line adds it at index
    // max.
    strncpy(buffer, value, static_cast<size_t>(max));
    buffer[max] = '\0';
    return static_cast<int>(strlen(buffer));
}

} // namespace

int stub_pop(const char *text) {
    if (text != nullptr)
        stub_log(qx_log::INFO, "dlgkit.pop: %s\n", text);
    return 0;
}

// Always returns index 0, which the log line reports as Disconnect. The position and option
// arguments are ignored.
int stub_list(int, int, int, int, int *, int *, const char *title, char **) {
    const char *shown = title != nullptr ? title : "(null)";
    stub_log(qx_log::WARNING, "dlgkit.list: %s -> Disconnect\n", shown);
    ssh_debug_log("[dlgkit.list] %s -> Disconnect\n", shown);
    // The help text is read from the global dlgkit, where the caller sets it before the list.
    if (dlgkit.helpbuf != nullptr)
        ssh_debug_log("[dlgkit.list detail] %s\n", dlgkit.helpbuf);
    return 0;
}

namespace {
// Serialises writers of the note with readers, so a reader never copies half of an update.
std::mutex g_note_lock;
char g_note[256];
} // namespace

void conn_status_note(const char *text) {
    std::lock_guard<std::mutex> guard(g_note_lock);
    // Cut to 255 characters by safe_snprintf; a null text clears the note.
    safe_snprintf(g_note, sizeof g_note, "%s", text != nullptr ? text : "");
}

size_t conn_status_note_get(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return 0;
    std::lock_guard<std::mutex> guard(g_note_lock);
    // At most size - 1 characters are copied: with size 10, a 30-character note gives 9 characters
    // and a NUL.
    size_t n = std::min(strlen(g_note), size - 1);
    memcpy(buffer, g_note, n);
    buffer[n] = '\0';
    return n;
}

void dlgkitmsg(const char *title, const char *body) {
    if (title != nullptr) {
        stub_log(qx_log::WARNING, "dlgkitmsg: %s\n", title);
        ssh_debug_log("[dlgkitmsg] %s\n", title);
    }
    if (body != nullptr)
        ssh_debug_log("[dlgkitmsg detail] %s\n", body);
}

int dlgkitinput(const char *prompt, int max, char *buffer, int, const char *) {
    if (prompt != nullptr && buffer != nullptr && max > 0) {
        // Answered only when the configured user name is non-empty; otherwise this falls through
        // to cancel.
        if (strcmp(prompt, "UserID") == 0 && g_bbs_config.user[0] != '\0') {
            int len = copy_answer(buffer, max, g_bbs_config.user);
            stub_log(qx_log::INFO, "dlgkitinput: provided UserID from config: %s\n", buffer);
            ssh_debug_log("[auth] Username provided: %s\n", buffer);
            return len;
        }
        if (strcmp(prompt, "Password") == 0 && g_bbs_config.password[0] != '\0') {
            // The password is copied like the user name, but only its length is logged.
            int len = copy_answer(buffer, max, g_bbs_config.password);
            stub_log(qx_log::INFO, "dlgkitinput: provided Password from config (len=%zu)\n",
                     static_cast<size_t>(len));
            ssh_debug_log("[auth] Password provided (length=%zu)\n", static_cast<size_t>(len));
            return len;
        }
    }
    const char *mode = prompt != nullptr ? prompt : "(null)";
    stub_log(qx_log::WARNING, "dlgkitinput: no value for mode='%s' \u2014 returning cancel\n",
             mode);
    ssh_debug_log("[auth] dlgkitinput cancelled for mode='%s'\n", mode);
    // -1 cancels for unknown prompts, null arguments, max below 1 and empty configured values.
    return -1;
}

void init_dlgkit(int, int) { stub_log(qx_log::INFO, "init_dlgkit called (stubbed)\n"); }

void dlgkit_bail(void) { stub_log(qx_log::INFO, "dlgkit_bail called (stubbed)\n"); }

void dlgkitbail(void) { dlgkit_bail(); }

int popup_menu(void) { return -1; }
