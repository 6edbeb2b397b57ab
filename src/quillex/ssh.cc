// SSH: the connect and close operations of connection types 5 (SSH) and 6 (SSH without
// authentication), the input and output threads between the session and the rings, the server
// key check, and the crypto library's set-up and error reports. The session itself is the crypto
// layer's (crypt_session.h).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quillex/conn_internal.h"
#include "quillex/crypt_session.h"
#include "quillex/sftp.h"
#include "quillex/ssh_internal.h"
#include "quillexcore/checksums.h"
#include "quillexcore/ini_reader.h"
#include "quillexcore/ini_writer.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/string_list.h"
#include "runtime/ini_internal.h"
#include "runtime/runtime_internal.h"

using namespace qxcrypt;

std::atomic<int32_t> ssh_session{-1};
std::atomic<int32_t> ssh_sock{-1};
std::atomic<int32_t> ssh_channel{-1};
std::atomic<int32_t> sftp_channel{-1};
std::atomic<sftpc_state *> sftp_state{nullptr};
std::mutex ssh_mutex;
std::mutex ssh_tx_mutex;
std::atomic<bool> pubkey_thread_running{false};
std::atomic<bool> g_has_channel_api{false};

int32_t ssh_blank_login = 0;
int32_t ssh_offer_key = 1;
char ssh_key_passphrase[129] = "KEYFILE-PASS-07";
char ssh_blank_user[31] = "bbs";
char ssh_blank_password[129] = "vacant-user";

namespace {

constexpr int k_net_timeout_s = 30;

void pop(const bbs_entry *entry, const char *text) {
    if (entry->hidepopups == 0 && dlgkit.pop != nullptr)
        dlgkit.pop(text);
}

// The layer's waits give up as soon as the connection is to end (a disconnect during the
// login, a close while a channel opens).
bool stop_requested() { return conn_terminating(); }

// Set by ssh_close: bytes already read are no longer wanted by anyone.
std::atomic<bool> g_closing{false};
bool closing() { return g_closing.load(); }

void shut_socket() {
    int sock = ssh_sock.load();
    if (sock != -1)
        shutdown(sock, SHUT_RDWR);
}

void error_text_of(int object, std::string *body) {
    char text[1024];
    int len = static_cast<int>(sizeof text);
    if (object != -1 &&
        cryptGetAttributeString(object, CRYPT_ATTRIBUTE_ERRORMESSAGE, text, &len) == CRYPT_OK) {
        body->append(text, static_cast<size_t>(len));
        body->append("\r\n\r\n");
    } else {
        *body = "Additionally, a failure occured getting the error message";
    }
}

// The report of cryptlib_error_message, with the error text of `object`.
void error_message_for(int object, int code, const char *action, bool locked) {
    char title[64];
    safe_snprintf(title, sizeof title, "Error %d %s", code, action);
    char head[96];
    safe_snprintf(head, sizeof head, "Error %d %s\r\n\r\n", code, action);
    std::string body = head;
    if (locked) {
        error_text_of(object, &body);
    } else {
        std::lock_guard<std::mutex> guard(ssh_mutex);
        error_text_of(object, &body);
    }
    dlgkitmsg(title, body.c_str());
}

// Ends the session, then the socket: the session may still write on its socket while it ends,
// so the descriptor is never released (and perhaps reused) before that.
void drop_session_and_socket() {
    int session = ssh_session.exchange(-1);
    if (session != -1)
        cryptDestroySession(session);
    int sock = ssh_sock.exchange(-1);
    if (sock != -1)
        close(sock);
}

void error_popup(const bbs_entry *entry, const char *action, int code) {
    error_message_for(ssh_session.load(), code, action, false);
    drop_session_and_socket();
    conn_set_terminate();
    pop(entry, nullptr);
}

// A prompt of the application's dialogs; wrapped when pop-ups are hidden, as the dialogs are then
// not set up.
int ask(const bbs_entry *entry, const char *prompt, int max, char *buffer, int flags,
        const char *help) {
    if (entry->hidepopups != 0)
        init_dlgkit(0, 0);
    int rc = dlgkitinput(prompt, max, buffer, flags, help);
    if (entry->hidepopups != 0)
        dlgkitbail();
    return rc;
}

void copy_text(char *dst, size_t size, const char *src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// ---- Client key ----

// Loads the key of the key file, or makes one and writes the file. The key context, or -1 after
// reporting the failure.
int load_or_create_key() {
    char path[4097];
    get_quillex_filename(path, sizeof path, 4, false);
    int keyset = -1, context = -1, rc;
    const char *action = "creating context";
    int report_from = -1;
    if (path[0] != '\0' && cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path,
                                           CRYPT_KEYOPT_READONLY) == CRYPT_OK) {
        rc = cryptGetPrivateKey(keyset, &context, CRYPT_KEYID_NAME, "ssh_key", ssh_key_passphrase);
        if (rc != CRYPT_OK) {
            // A file that does not load (another format, another pass phrase) is reported and
            // left as it is: it may hold the only copy of a key the user relies on.
            error_message_for(keyset, rc, action, true);
            cryptKeysetClose(keyset);
            return -1;
        }
        cryptKeysetClose(keyset);
        return context;
    }
    rc = cryptCreateContext(&context, CRYPT_UNUSED, CRYPT_ALGO_RSA);
    if (rc == CRYPT_OK) {
        action = "setting label";
        report_from = context;
        rc = cryptSetAttributeString(context, CRYPT_CTXINFO_LABEL, "ssh_key", 7);
    }
    if (rc == CRYPT_OK) {
        action = "generating key";
        rc = cryptGenerateKey(context);
    }
    if (rc == CRYPT_OK) {
        action = "creating keyset";
        rc = path[0] != '\0' ? cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path,
                                               CRYPT_KEYOPT_CREATE)
                             : CRYPT_ERROR_OPEN;
    }
    if (rc == CRYPT_OK) {
        action = "adding private key";
        report_from = keyset;
        rc = cryptAddPrivateKey(keyset, context, ssh_key_passphrase);
        if (rc == CRYPT_OK)
            action = "closing keyset";
        int closed = cryptKeysetClose(keyset);
        if (rc == CRYPT_OK)
            rc = closed;
    }
    if (rc != CRYPT_OK) {
        error_message_for(report_from, rc, action, true);
        if (context != -1)
            cryptDestroyContext(context);
        return -1;
    }
    return context;
}

// The Base64 text of the public key in SSH wire form without its 4-byte length: the line the key
// installation puts into authorized_keys. NULL when it cannot be had.
char *key_text_of(int context) {
    int len = 0;
    {
        std::lock_guard<std::mutex> guard(ssh_mutex);
        if (cryptGetAttributeString(context, CRYPT_CTXINFO_SSH_WIRE_PUBKEY, nullptr, &len) !=
                CRYPT_OK ||
            len <= 4)
            return nullptr;
    }
    std::string wire(static_cast<size_t>(len), '\0');
    {
        std::lock_guard<std::mutex> guard(ssh_mutex);
        if (cryptGetAttributeString(context, CRYPT_CTXINFO_SSH_WIRE_PUBKEY, wire.data(), &len) !=
            CRYPT_OK)
            return nullptr;
    }
    // Room for every Base64 character and the NUL, whatever the key's length.
    const size_t bytes = static_cast<size_t>(len) - 4;
    const size_t size = 4 * ((bytes + 2) / 3) + 1;
    auto *text = static_cast<char *>(malloc(size));
    if (text == nullptr)
        return nullptr;
    if (b64_encode(text, size, wire.data() + 4, bytes) < 0) {
        free(text);
        return nullptr;
    }
    return text;
}

// ---- Server key ----

void hex_of(const unsigned char *bytes, size_t n, char *out) {
    for (size_t i = 0; i < n; ++i)
        safe_snprintf(out + 2 * i, 3, "%02x", bytes[i]);
}

// The form ssh-keygen -l prints: "SHA256:" and unpadded Base64.
std::string openssh_form(const char *name, const unsigned char *bytes, size_t n) {
    char b64[64];
    int len = b64_encode(b64, sizeof b64, reinterpret_cast<const char *>(bytes), n);
    std::string out = std::string(name) + ":";
    if (len > 0) {
        out.append(b64, static_cast<size_t>(len));
        while (!out.empty() && out.back() == '=')
            out.pop_back();
    }
    return out;
}

// What the list file holds for the entry's server, read once before the key exchange.
struct known_key {
    conn_list_result list = CONN_LIST_MISSING;
    int error = 0;          // why the list could not be read
    std::string sha1_hex;   // "SSHFingerprint" as stored
    std::string sha256_hex; // "SSHFingerprintSHA256"
    std::string type;       // "SSHKeyType": the type of the stored key, e.g. "ssh-ed25519"
};

void read_known_key(const bbs_entry *entry, known_key *known) {
    string_list list = nullptr;
    known->list = conn_read_list(settings.list_path, &list, &known->error);
    if (list == nullptr)
        return;
    auto value = [&](const char *key) {
        char text[INI_MAX_VALUE_LEN + 1] = "";
        iniGetString(list, entry->entry_name, key, "", text);
        return std::string(text);
    };
    known->sha1_hex = value("SSHFingerprint");
    known->sha256_hex = value("SSHFingerprintSHA256");
    known->type = value("SSHKeyType");
    strListFree(&list);
}

// The 20 bytes of 40 hex digits; false for anything else.
bool parse_fingerprint(const std::string &text, uint8_t out[20]) {
    if (text.size() != 40)
        return false;
    for (size_t i = 0; i < 20; ++i) {
        int hi = qx_runtime::hex_value(text[2 * i]), lo = qx_runtime::hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Stores the accepted key's fingerprints (SHA-1 as the entry's "SSHFingerprint", SHA-256 beside
// it for the messages of a later change) and its type (asked for first at the next connect) in
// the entry's section of the list file. When it cannot be stored the connection goes on, but the
// log and the status text say that the server will not be recognised next time.
bool store_fingerprint(const bbs_entry *entry, const char *sha1_hex, const char *sha256_hex,
                       const char *type) {
    const char *path = settings.list_path;
    bool stored = false;
    if (path[0] != '\0') {
        // A new list is private from its first byte; the replace below keeps an old file's mode.
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
        // A list that cannot be read is left as it is.
        string_list list = nullptr;
        int error = 0;
        conn_read_list(path, &list, &error);
        if (list != nullptr) {
            iniSetString(&list, entry->entry_name, "SSHFingerprint", sha1_hex, &ini_style);
            if (sha256_hex[0] != '\0')
                iniSetString(&list, entry->entry_name, "SSHFingerprintSHA256", sha256_hex,
                             &ini_style);
            // The type of another key stored before must not stay beside this one.
            if (type[0] != '\0')
                iniSetString(&list, entry->entry_name, "SSHKeyType", type, &ini_style);
            else
                iniRemoveKey(&list, entry->entry_name, "SSHKeyType");
            // Replaced whole, so that a full disk or a crash never costs the other entries.
            stored = qx_ini::replace_file(path, list);
            strListFree(&list);
        }
    }
    if (!stored) {
        ssh_debug_log("[hostkey] the server key could not be stored in %s: the server's "
                      "identity could not be remembered\n",
                      path[0] != '\0' ? path : "(no files directory)");
        conn_status_note("the server's identity could not be remembered (server key not stored)");
    }
    return stored;
}

// "SHA256:" and unpadded Base64 of 64 hex digits; "SHA256:?" when they are not that.
std::string openssh_form_of_hex(const std::string &hex) {
    unsigned char bytes[32];
    if (hex.size() != 64)
        return "SHA256:?";
    for (size_t i = 0; i < 32; ++i) {
        int hi = qx_runtime::hex_value(hex[2 * i]), lo = qx_runtime::hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return "SHA256:?";
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return openssh_form("SHA256", bytes, sizeof bytes);
}

// The offered key, as read from the session after the key exchange.
struct offered_key {
    unsigned char sha1[20];
    char hex[41];
    char hex256[65] = "";
    char type[64] = "";
    std::string sha1_text, sha256_text; // as ssh-keygen -l prints them
};

// False when the session gives no fingerprint.
bool read_offered_key(offered_key *key) {
    unsigned char sha256[32];
    int len1 = sizeof key->sha1, len256 = sizeof sha256;
    int type_len = sizeof key->type - 1;
    int rc;
    {
        std::lock_guard<std::mutex> guard(ssh_mutex);
        const int session = ssh_session.load();
        rc = cryptGetAttributeString(session, CRYPT_SESSINFO_SERVER_FINGERPRINT_SHA1, key->sha1,
                                     &len1);
        if (rc == CRYPT_OK &&
            cryptGetAttributeString(session, QX_SESSINFO_SERVER_FINGERPRINT_SHA256, sha256,
                                    &len256) != CRYPT_OK)
            len256 = 0;
        if (cryptGetAttributeString(session, QX_SESSINFO_SERVER_KEY_TYPE, key->type, &type_len) ==
            CRYPT_OK)
            key->type[type_len] = '\0';
    }
    if (rc != CRYPT_OK || len1 != 20)
        return false;
    hex_of(key->sha1, sizeof key->sha1, key->hex);
    if (len256 == 32)
        hex_of(sha256, sizeof sha256, key->hex256);
    key->sha1_text = openssh_form("SHA1", key->sha1, sizeof key->sha1);
    key->sha256_text = openssh_form_of_hex(key->hex256);
    return true;
}

// The "Fingerprint Changed" choice: 1 Update, 2 Ignore, anything else Disconnect.
int ask_about_changed_key(const char *old_hex, const char *new_hex) {
    char help[1024];
    safe_snprintf(help, sizeof help,
                  "`Fingerprint Changed`\n\n"
                  "The server fingerprint has changed from the last known good connection.\n"
                  "This may indicate someone is evesdropping on your connection.\n"
                  "It is also possible that a host key has just been changed.\n\n"
                  "Last known fingerprint: %s\n"
                  "Fingerprint sent now:   %s\n",
                  old_hex, new_hex);
    const char *options[] = {"Disconnect", "Update", "Ignore", ""};
    int current = 0;
    int answer = -1;
    dlgkit.helpbuf = help;
    if (dlgkit.list != nullptr)
        answer = dlgkit.list(26, 0, 0, 0, &current, nullptr, "Fingerprint Changed",
                             const_cast<char **>(options));
    dlgkit.helpbuf = nullptr;
    return answer;
}

// The type of the stored key, when that key is the one the entry is checked against: the type
// the key exchange asks for first. Empty when there is none (a list of an older version).
std::string known_key_type(const bbs_entry *entry, const known_key &known) {
    uint8_t stored[20];
    if (known.type.empty() || !parse_fingerprint(known.sha1_hex, stored))
        return {};
    if (entry->has_fingerprint && memcmp(stored, entry->ssh_fingerprint, sizeof stored) != 0)
        return {};
    return known.type;
}

// Compares the server's key with the one known for the entry, right after the key exchange and
// before any login is tried, so that a server with another key never sees the user name, the
// password or a signature of the client key. A first key is stored; only a list that does not
// exist makes a first key. False when the connection must end: the key changed (or the stored
// line, or the list, cannot be read) and the user chose to disconnect.
bool check_server_key(bbs_entry *entry, const known_key &known) {
    offered_key key;
    if (!read_offered_key(&key))
        return true;
    // Logged on every connect, so that a user can compare the key with the server's own record.
    ssh_debug_log("[hostkey] %s %s (%s) %s\n", key.type, key.hex, key.sha1_text.c_str(),
                  key.sha256_text.c_str());
    // The stored line itself decides when the entry holds no key: a value that is not a
    // fingerprint is not overwritten with whatever key this server offers. Nor is a list that is
    // there but cannot be read taken for one that holds nothing.
    std::string unreadable;
    bool list_unreadable = false;
    if (!entry->has_fingerprint) {
        uint8_t stored[20];
        if (known.list == CONN_LIST_UNREADABLE) {
            list_unreadable = true;
        } else if (parse_fingerprint(known.sha1_hex, stored)) {
            memcpy(entry->ssh_fingerprint, stored, sizeof stored);
            entry->has_fingerprint = 1;
        } else {
            unreadable = known.sha1_hex;
        }
    }
    if (entry->has_fingerprint && memcmp(key.sha1, entry->ssh_fingerprint, sizeof key.sha1) == 0)
        return true;
    if (!entry->has_fingerprint && unreadable.empty() && !list_unreadable) {
        store_fingerprint(entry, key.hex, key.hex256, key.type);
        entry->has_fingerprint = 1;
        return true;
    }
    char old_hex[41] = "(unreadable)";
    std::string old_sha1_text = "SHA1:?", old_sha256_text = "SHA256:?";
    char list_text[256] = "";
    if (list_unreadable) {
        conn_list_unreadable_text(list_text, sizeof list_text, settings.list_path, known.error);
        ssh_debug_log("[hostkey] %s; the server's key is treated as changed: offered %s (%s) %s\n",
                      list_text, key.hex, key.sha1_text.c_str(), key.sha256_text.c_str());
    } else if (unreadable.empty()) {
        hex_of(entry->ssh_fingerprint, sizeof entry->ssh_fingerprint, old_hex);
        old_sha1_text = openssh_form("SHA1", entry->ssh_fingerprint, sizeof entry->ssh_fingerprint);
        old_sha256_text = openssh_form_of_hex(known.sha256_hex);
        ssh_debug_log("[hostkey] CHANGED for [%s]: known %s (%s) %s, offered %s (%s) %s\n",
                      entry->entry_name, old_hex, old_sha1_text.c_str(), old_sha256_text.c_str(),
                      key.hex, key.sha1_text.c_str(), key.sha256_text.c_str());
    } else {
        ssh_debug_log(
            "[hostkey] the key stored for [%s] in %s cannot be read (SSHFingerprint=%.80s "
            "is not 40 hex digits); offered %s (%s) %s\n",
            entry->entry_name, settings.list_path, unreadable.c_str(), key.hex,
            key.sha1_text.c_str(), key.sha256_text.c_str());
    }
    const int answer = ask_about_changed_key(old_hex, key.hex);
    if (answer == 1) {
        store_fingerprint(entry, key.hex, key.hex256, key.type);
    } else if (answer != 2) {
        char note[256];
        if (list_unreadable)
            safe_snprintf(note, sizeof note, "%s", list_text);
        else if (unreadable.empty())
            safe_snprintf(note, sizeof note, "server key changed (known %s %s, offered %s %s)",
                          old_sha1_text.c_str(), old_sha256_text.c_str(), key.sha1_text.c_str(),
                          key.sha256_text.c_str());
        else
            safe_snprintf(note, sizeof note,
                          "the server key stored for %s cannot be read; remove its "
                          "SSHFingerprint line from quillex.lst to accept the server's key",
                          entry->entry_name);
        conn_status_note(note);
        ssh_debug_log("[hostkey] refused before login: %s\n", note);
        return false;
    }
    entry->has_fingerprint = 1;
    return true;
}

// ---- Threads ----

// With ssh_mutex held: selects a channel and reads whether the peer has not yet ended it; a
// channel found ended is closed.
bool channel_alive(int channel) {
    if (!g_has_channel_api.load())
        return true;
    int session = ssh_session.load();
    if (cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, channel) != CRYPT_OK)
        return false;
    int live = 0;
    if (cryptGetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL_LIVE, &live) != CRYPT_OK)
        live = 0;
    if (live == 0)
        cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL_ACTIVE, 0);
    return live != 0;
}

// With ssh_mutex held: marks dead channels; true when the SFTP client must be finished (after
// the lock is released).
bool check_channels(bool *both_gone) {
    bool finish_sftp = false;
    int term = ssh_channel.load();
    if (term != -1 && !channel_alive(term))
        ssh_channel.store(-1);
    int sftp = sftp_channel.load();
    if (sftp != -1 && !channel_alive(sftp)) {
        sftp_channel.store(-1);
        finish_sftp = true;
    }
    *both_gone = ssh_channel.load() == -1 && sftp_channel.load() == -1;
    return finish_sftp;
}

// Hands bytes to conn_inbuf with no session lock held, as room frees; gives up only when the
// connection is being closed.
void put_in_ring(const uint8_t *bytes, size_t n) {
    while (n != 0 && !closing()) {
        size_t stored = conn_inbuf_deliver(bytes, n, 100, closing);
        bytes += stored;
        n -= stored;
    }
}

// Which channel the popped bytes came from (with ssh_mutex held).
int data_channel() {
    if (!g_has_channel_api.load())
        return ssh_channel.load();
    int session = ssh_session.load();
    int channel = -1;
    int rc = cryptGetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, &channel);
    if (rc == CRYPT_OK)
        return channel;
    if (rc != CRYPT_ERROR_NOTFOUND)
        return -1;
    // The channel is gone: find out which one, mark it, and still deliver its last bytes.
    int term = ssh_channel.load(), sftp = sftp_channel.load();
    if (term != -1 && cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, term) != CRYPT_OK) {
        ssh_channel.store(-1);
        return term;
    }
    if (sftp != -1 && cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, sftp) != CRYPT_OK) {
        sftp_channel.store(-1);
        return sftp;
    }
    return -1;
}

void ssh_input_thread(void *) {
    pthread_setname_np(pthread_self(), "SSH Input");
    conn_set_state(conn_api.input_thread_running, 1);
    const int session = ssh_session.load();
    uint8_t *buf = conn_api.rd_buf;
    const int room = static_cast<int>(conn_api.rd_buf_size);
    int last_error = 0, repeats = 0;
    while (!conn_terminating()) {
        bool finish_sftp, both_gone;
        {
            std::lock_guard<std::mutex> guard(ssh_mutex);
            if (ssh_flush_locked() == CRYPT_ERROR_COMPLETE)
                break;
            finish_sftp = check_channels(&both_gone);
        }
        if (finish_sftp)
            sftpc_finish(sftp_state.load());
        if (both_gone)
            break;
        // Bytes may already wait inside the session (a read takes everything the socket has, a
        // write reads incoming packets too): the socket alone would sleep on them.
        int ready = cryptWaitData(session, 100);
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        int count = 0, rc, channel = -1;
        {
            std::lock_guard<std::mutex> guard(ssh_mutex);
            ssh_flush_locked();
            finish_sftp = check_channels(&both_gone);
            rc = cryptPopData(session, buf, room, &count);
            if (rc == CRYPT_OK && count > 0)
                channel = data_channel();
        }
        if (finish_sftp)
            sftpc_finish(sftp_state.load());
        if (rc == CRYPT_ERROR_COMPLETE || rc == CRYPT_ERROR_READ) {
            conn_set_terminate();
            shut_socket();
        }
        if (rc == CRYPT_ERROR_TIMEOUT || (rc >= 0 && count == 0))
            continue;
        if (rc < 0) {
            if (rc != last_error || repeats == 0) {
                char text[256];
                int len = static_cast<int>(sizeof text);
                std::lock_guard<std::mutex> guard(ssh_mutex);
                cryptGetAttributeString(session, CRYPT_ATTRIBUTE_ERRORMESSAGE, text, &len);
            }
            if (rc == last_error && count == 0) {
                if (++repeats >= 200)
                    break;
            } else {
                repeats = 1;
            }
            last_error = rc;
            continue;
        }
        if (channel != -1 && channel == sftp_channel.load()) {
            // Fed with no session lock held: a request of the key installation holds the
            // client's lock while it waits for ssh_mutex to send.
            if (!sftpc_recv(sftp_state.load(), buf, static_cast<size_t>(count))) {
                close_sftp_channel(channel);
                std::lock_guard<std::mutex> guard(ssh_mutex);
                ssh_flush_locked();
            }
        } else if (channel != -1 && channel == ssh_channel.load()) {
            put_in_ring(buf, static_cast<size_t>(count));
        }
        last_error = 0;
        repeats = 0;
    }
    conn_set_terminate();
    shut_socket();
    conn_set_state(conn_api.input_thread_running, 2);
}

// The output thread also wakes for protocol answers.
bool output_wake() { return conn_terminating() || conn_answers_waiting(); }

void ssh_output_thread(void *) {
    pthread_setname_np(pthread_self(), "SSH Output");
    conn_set_state(conn_api.output_thread_running, 1);
    const int session = ssh_session.load();
    uint8_t *buf = conn_api.wr_buf;
    const size_t room = conn_api.wr_buf_size;
    while (!conn_terminating()) {
        // Protocol answers go first (the transport contract; SSH itself queues none).
        size_t len = conn_take_answers(buf, room);
        if (len == 0) {
            pthread_mutex_lock(&conn_outbuf.mutex);
            if (conn_buf_wait_until(&conn_outbuf, 1, 100, 0, output_wake) != 0)
                len = conn_buf_get(&conn_outbuf, buf, room);
            pthread_mutex_unlock(&conn_outbuf.mutex);
            if (len == 0)
                continue;
        }
        std::lock_guard<std::mutex> tx(ssh_tx_mutex);
        for (size_t sent = 0; sent < len && !conn_terminating();) {
            int done = 0, rc;
            {
                std::lock_guard<std::mutex> guard(ssh_mutex);
                const int channel = ssh_channel.load();
                if (channel == -1) {
                    conn_set_terminate();
                    break;
                }
                ssh_flush_locked();
                if (g_has_channel_api.load())
                    cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, channel);
                rc = cryptPushData(session, buf + sent, static_cast<int>(len - sent), &done);
                if (rc == CRYPT_OK)
                    ssh_flush_locked();
            }
            if (rc == CRYPT_OK) {
                sent += static_cast<size_t>(done);
                // The peer's window is closed: its adjustment arrives through the input thread.
                if (done == 0)
                    usleep(1000);
                continue;
            }
            conn_set_terminate();
            if (rc == CRYPT_ERROR_COMPLETE || rc == CRYPT_ERROR_WRITE)
                shut_socket();
            else if (rc != CRYPT_ERROR_NOTFOUND)
                cryptlib_error_message(rc, "sending data");
            break;
        }
    }
    conn_set_terminate();
    shut_socket();
    conn_set_state(conn_api.output_thread_running, 2);
}

bool start_threads() { return conn_start_thread_pair(ssh_output_thread, ssh_input_thread); }

bool alloc_buffers() {
    if (create_conn_buf(&conn_inbuf, CONN_RING_SIZE) == nullptr)
        return false;
    if (create_conn_buf(&conn_outbuf, CONN_RING_SIZE) == nullptr)
        return false;
    conn_api.rd_buf = static_cast<uint8_t *>(malloc(CONN_SCRATCH_SIZE));
    conn_api.wr_buf = static_cast<uint8_t *>(malloc(CONN_SCRATCH_SIZE));
    if (conn_api.rd_buf == nullptr || conn_api.wr_buf == nullptr)
        return false;
    conn_api.rd_buf_size = CONN_SCRATCH_SIZE;
    conn_api.wr_buf_size = CONN_SCRATCH_SIZE;
    return true;
}

// Steps 7 to 11 of the connect: user name, password or key, channel and time-outs. 0, or -1
// after the failure was reported and the connection released.
int set_credentials(bbs_entry *entry, char *user, char *password, int key_context,
                    char **key_text) {
    const int session = ssh_session.load();
    if (user[0] == '\0')
        ask(entry, "UserID", 30, user, 0, "No stored UserID.");
    pop(entry, "Setting Username");
    int rc = cryptSetAttributeString(session, CRYPT_SESSINFO_USERNAME, user,
                                     static_cast<int>(strlen(user)));
    if (rc != CRYPT_OK) {
        error_popup(entry, "setting username", rc);
        return -1;
    }
    pop(entry, nullptr);
    if (entry->connection_type == CONN_TYPE_SSHNA) {
        rc = cryptSetAttribute(session, CRYPT_SESSINFO_SSH_OPTIONS, CRYPT_SSHOPTION_NONE_AUTH);
        if (rc != CRYPT_OK) {
            error_popup(entry, "disabling password auth", rc);
            return -1;
        }
        return 0;
    }
    if (password[0] != '\0') {
        rc = cryptSetAttributeString(session, CRYPT_SESSINFO_PASSWORD, password,
                                     static_cast<int>(strlen(password)));
        if (rc != CRYPT_OK) {
            error_popup(entry, "setting password", rc);
            return -1;
        }
    } else if (key_context == -1) {
        ask(entry, "Password", 128, password, 0x10000, "Incorrect password.  Try again.");
        if (password[0] != '\0')
            cryptSetAttributeString(session, CRYPT_SESSINFO_PASSWORD, password,
                                    static_cast<int>(strlen(password)));
    }
    if (key_context != -1) {
        *key_text = key_text_of(key_context);
        rc = cryptSetAttribute(session, CRYPT_SESSINFO_PRIVATEKEY, key_context);
        if (rc != CRYPT_OK) {
            error_popup(entry, "setting private key", rc);
            return -1;
        }
    }
    return 0;
}

// The activation loop: a refused password is asked for again for as long as the server lets us
// try. The final result.
int activate(const bbs_entry *entry, char *password) {
    const int session = ssh_session.load();
    int rc = cryptSetAttribute(session, CRYPT_SESSINFO_ACTIVE, 1);
    while (rc == CRYPT_ENVELOPE_RESOURCE && !ssh_blank_login && !conn_terminating()) {
        cryptDeleteAttribute(session, CRYPT_SESSINFO_PASSWORD);
        explicit_bzero(password, 129);
        ask(entry, "Password", 128, password, 0x10000, "Incorrect password.  Try again.");
        // Nothing to answer with: the server still wants a password, and that is the result.
        if (password[0] == '\0')
            break;
        rc = cryptSetAttributeString(session, CRYPT_SESSINFO_PASSWORD, password,
                                     static_cast<int>(strlen(password)));
        if (rc == CRYPT_OK)
            rc = cryptSetAttribute(session, CRYPT_SESSINFO_AUTHRESPONSE, 1);
        if (rc == CRYPT_ENVELOPE_RESOURCE)
            rc = cryptSetAttribute(session, CRYPT_SESSINFO_ACTIVE, 1);
    }
    return rc;
}

} // namespace

// ---- Shared with the key installation ----

int ssh_flush_locked() {
    int rc = cryptFlushData(ssh_session.load());
    if (rc == CRYPT_ERROR_COMPLETE || rc == CRYPT_ERROR_READ) {
        conn_set_terminate();
        shut_socket();
    }
    return rc;
}

void cryptlib_error_message(int code, const char *action) {
    error_message_for(ssh_session.load(), code, action, false);
}

void close_sftp_channel(int channel) {
    {
        std::lock_guard<std::mutex> guard(ssh_mutex);
        if (g_has_channel_api.load()) {
            const int session = ssh_session.load();
            if (channel != -1) {
                ssh_flush_locked();
                if (cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, channel) == CRYPT_OK)
                    cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL_ACTIVE, 0);
            }
            const int sftp = sftp_channel.load();
            if (sftp != channel && sftp != -1) {
                ssh_flush_locked();
                if (cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, sftp) == CRYPT_OK)
                    cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL_ACTIVE, 0);
            }
        }
        sftp_channel.store(-1);
    }
    sftpc_finish(sftp_state.load());
}

// ---- Life cycle ----

void exit_crypt(void) { cryptEnd(); }

void init_crypt(void) {
    int rc = cryptInit();
    if (rc == CRYPT_OK) {
        static std::once_flag registered;
        std::call_once(registered, [] { atexit(exit_crypt); });
        rc = cryptAddRandom(nullptr, CRYPT_RANDOM_SLOWPOLL);
    }
    if (rc < 0)
        cryptlib_error_message(rc, "initializing cryptlib");
}

int ssh_connect(bbs_entry *entry) {
    if (entry->hidepopups == 0)
        init_dlgkit(1, 1);
    { std::lock_guard<std::mutex> guard(ssh_mutex); }
    g_closing.store(false);
    ssh_channel.store(-1);
    sftp_channel.store(-1);

    int key_context = -1;
    if (ssh_offer_key) {
        key_context = load_or_create_key();
        if (key_context == -1) {
            conn_set_terminate();
            pop(entry, nullptr);
            return -1;
        }
    }
    auto drop_key = [&] {
        if (key_context != -1)
            cryptDestroyContext(key_context);
        key_context = -1;
    };

    const int sock = conn_socket_connect(entry, true);
    if (sock == -1) {
        drop_key();
        return -1;
    }
    ssh_sock.store(sock);

    pop(entry, "Creating Session");
    int session = -1;
    int rc = cryptCreateSession(&session, CRYPT_UNUSED, CRYPT_SESSION_SSH);
    if (rc != CRYPT_OK) {
        drop_key();
        drop_session_and_socket();
        cryptlib_error_message(rc, "creating session");
        conn_set_terminate();
        pop(entry, nullptr);
        return -1;
    }
    ssh_session.store(session);
    cryptSetStopTest(session, stop_requested);

    int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        conn_diag(qx_log::ERR, "%s:%d: Error %d calling setsockopt()\n", "ssh", __LINE__, errno);
    rc = cryptSetAttribute(session, CRYPT_SESSINFO_NETWORKSOCKET, sock);
    if (rc != CRYPT_OK) {
        drop_key();
        error_popup(entry, "passing socket", rc);
        ssh_close();
        return -1;
    }

    char user[31], password[129];
    copy_text(password, sizeof password, entry->password);
    copy_text(user, sizeof user, entry->user);
    if (ssh_blank_login) {
        copy_text(user, sizeof user, ssh_blank_user);
        copy_text(password, sizeof password, ssh_blank_password);
    }
    pop(entry, nullptr);

    char *key_text = nullptr;
    rc = set_credentials(entry, user, password, key_context, &key_text);
    drop_key();
    if (rc != 0) {
        explicit_bzero(password, sizeof password);
        free(key_text);
        ssh_close();
        return -1;
    }

    pop(entry, "Passing Socket");
    if (cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, CRYPT_UNUSED) == CRYPT_OK) {
        g_has_channel_api.store(true);
        const char *term = get_emulation_str(entry);
        cryptSetAttributeString(session, CRYPT_SESSINFO_SSH_PTY_TERM, term,
                                static_cast<int>(strlen(term)));
        int width = 80, height = 24;
        get_term_win_size(&width, &height, nullptr, nullptr, &entry->nostatus);
        cryptSetAttribute(session, CRYPT_SESSINFO_SSH_PTY_WIDTH, width);
        cryptSetAttribute(session, CRYPT_SESSINFO_SSH_PTY_HEIGHT, height);
    } else {
        g_has_channel_api.store(false);
    }
    cryptSetAttribute(session, CRYPT_OPTION_NET_READTIMEOUT, k_net_timeout_s);
    cryptSetAttribute(session, CRYPT_OPTION_NET_WRITETIMEOUT, k_net_timeout_s);

    // A server that offers keys of several types is asked for the type of the key known for it,
    // so that a key added beside that one is not taken for a change.
    known_key known;
    read_known_key(entry, &known);
    const std::string known_type = known_key_type(entry, known);
    if (!known_type.empty() &&
        cryptSetAttributeString(session, QX_SESSINFO_SSH_HOSTKEY_FIRST, known_type.data(),
                                static_cast<int>(known_type.size())) != CRYPT_OK)
        ssh_debug_log("[hostkey] the stored key type %.64s is not one this client uses; the "
                      "usual order is kept\n",
                      known_type.c_str());

    pop(entry, "Activating Session");
    // The key exchange first, then the server's key is checked: nothing of the login goes to a
    // server whose key is not the one known for it.
    rc = cryptSetAttribute(session, QX_SESSINFO_SSH_KEY_EXCHANGE, 1);
    if (rc == CRYPT_OK && !check_server_key(entry, known)) {
        explicit_bzero(password, sizeof password);
        free(key_text);
        pop(entry, nullptr);
        ssh_close();
        return -1;
    }
    if (rc == CRYPT_OK)
        rc = activate(entry, password);
    explicit_bzero(password, sizeof password);
    if (rc == CRYPT_OK) {
        std::lock_guard<std::mutex> guard(ssh_mutex);
        ssh_flush_locked();
    }
    if (rc == CRYPT_OK) {
        pop(entry, "Clearing Ownership");
        rc = cryptSetAttribute(session, CRYPT_PROPERTY_OWNER, CRYPT_UNUSED);
        if (rc != CRYPT_OK) {
            free(key_text);
            error_popup(entry, "clearing session ownership", rc);
            ssh_close();
            return -1;
        }
        pop(entry, "Getting SSH Channel");
        int channel = 0;
        if (cryptGetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, &channel) != CRYPT_OK)
            channel = 0;
        ssh_channel.store(channel);
    } else {
        free(key_text);
        error_message_for(session, rc, "activating session", false);
        drop_session_and_socket();
        conn_set_terminate();
        pop(entry, nullptr);
        if (ssh_blank_login && (rc == CRYPT_ENVELOPE_RESOURCE || rc == CRYPT_ERROR_NOTINITED ||
                                rc == CRYPT_ERROR_PERMISSION || rc == CRYPT_ERROR_WRONGKEY))
            dlgkitmsg("This board wants an SSH username/password: tick Save credentials and enter "
                      "them",
                      nullptr);
        ssh_close();
        return -1;
    }

    pop(entry, nullptr);
    if (!alloc_buffers() || !start_threads()) {
        free(key_text);
        ssh_close();
        return -1;
    }
    if (entry->sftp_public_key) {
        pubkey_thread_running.store(true);
        if (_beginthread(add_public_key, 0, key_text) == static_cast<unsigned long>(-1)) {
            pubkey_thread_running.store(false);
            free(key_text);
        }
    } else {
        free(key_text);
    }
    pop(entry, nullptr);
    return 0;
}

int ssh_close(void) {
    conn_set_terminate();
    g_closing.store(true);
    const int session = ssh_session.load();
    if (session != -1) {
        cryptSetAttribute(session, CRYPT_OPTION_NET_READTIMEOUT, 0);
        cryptSetAttribute(session, CRYPT_OPTION_NET_WRITETIMEOUT, 0);
    }
    // Read under ssh_mutex: the key installation publishes its client under that lock after
    // looking at terminate, so it is either seen here or never published.
    sftpc_state *state;
    {
        std::lock_guard<std::mutex> guard(ssh_mutex);
        state = sftp_state.load();
    }
    if (state != nullptr)
        sftpc_finish(state);
    // Wakes the threads at once: one may wait on the socket, the other on a ring.
    shut_socket();
    conn_wake_ring(&conn_inbuf);
    conn_wake_ring(&conn_outbuf);
    while (conn_state(conn_api.input_thread_running) == 1 ||
           conn_state(conn_api.output_thread_running) == 1 || pubkey_thread_running.load()) {
        conn_drain_inbuf();
        usleep(1000);
    }
    int sftp;
    {
        std::lock_guard<std::mutex> guard(ssh_mutex);
        sftp = sftp_channel.exchange(-1);
    }
    if (sftp != -1)
        close_sftp_channel(sftp);
    sftpc_end(sftp_state.exchange(nullptr));
    {
        std::lock_guard<std::mutex> guard(ssh_mutex);
        const int channel = ssh_channel.exchange(-1);
        if (channel != -1 && session != -1 && g_has_channel_api.load()) {
            ssh_flush_locked();
            if (cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, channel) == CRYPT_OK)
                cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL_ACTIVE, 0);
        }
    }
    drop_session_and_socket();
    destroy_conn_buf(&conn_inbuf);
    destroy_conn_buf(&conn_outbuf);
    free(conn_api.rd_buf);
    conn_api.rd_buf = nullptr;
    conn_api.rd_buf_size = 0;
    free(conn_api.wr_buf);
    conn_api.wr_buf = nullptr;
    conn_api.wr_buf_size = 0;
    return 0;
}
