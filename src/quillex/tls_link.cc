// The byte link under telnet over TLS and WebSocket (tls_link.h).
#include "quillex/tls_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

#include "quillex/conn_internal.h"
#include "quillex/crypt_session.h"
#include "quillexcore/checksums.h"
#include "quillexcore/ini_reader.h"
#include "quillexcore/ini_writer.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/runtime_strings.h"
#include "quillexcore/string_list.h"
#include "runtime/ini_internal.h"

using namespace qxcrypt;

namespace {

bool stop_requested() { return conn_terminating(); }

std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string session_text(int session, int attribute) {
    char text[512];
    int len = sizeof text - 1;
    if (cryptGetAttributeString(session, attribute, text, &len) != CRYPT_OK)
        return {};
    return std::string(text, static_cast<size_t>(len));
}

// The entry list's path: the one the bridge named for this connect, else the files directory's.
std::string list_path() {
    if (settings.list_path[0] != '\0')
        return settings.list_path;
    char path[4097];
    get_quillex_filename(path, sizeof path, 1, false);
    return path;
}

} // namespace

void link_logf(const conn_link &link, const char *format, ...) {
    if (link.log == nullptr)
        return;
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    link.log(line);
}

std::string tls_pin_section(const char *address, unsigned port) {
    char server[128];
    const bool colons = strchr(address, ':') != nullptr;
    safe_snprintf(server, sizeof server, colons ? "[%s]:%u" : "%s:%u", address, port);
    char name[31];
    if (strlen(server) < sizeof name)
        return server;
    unsigned char digest[20];
    char hex[41];
    SHA1_calc(digest, server, strlen(server));
    SHA1_hex(hex, digest);
    safe_snprintf(name, sizeof name, "server-%s", hex);
    return name;
}

std::string tls_pin_load(const char *path, const std::string &section, int *read_error) {
    string_list list = nullptr;
    int error = 0;
    const conn_list_result found = conn_read_list(path, &list, &error);
    if (read_error != nullptr)
        *read_error = found == CONN_LIST_UNREADABLE ? error : 0;
    char value[INI_MAX_VALUE_LEN + 1] = "";
    if (list != nullptr)
        iniGetString(list, section.c_str(), "TLSPin", "", value);
    strListFree(&list);
    return value;
}

bool tls_pin_store(const char *path, const std::string &section, const std::string &pin) {
    if (path[0] == '\0')
        return false;
    // A new list is private from its first byte; the replace below keeps an old file's mode.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    string_list list = nullptr;
    int error = 0;
    conn_read_list(path, &list, &error);
    if (list == nullptr)
        return false; // a list that cannot be read is left as it is
    iniSetString(&list, section.c_str(), "TLSPin", pin.c_str(), &ini_style);
    // Replaced whole, so that a full disk or a crash never costs the other entries.
    const bool stored = qx_ini::replace_file(path, list);
    strListFree(&list);
    return stored;
}

namespace {

// Stores the pin. When it cannot be stored the connection goes on, but the status text says
// that the server will not be recognised next time (the caller logs what happened).
bool remember_pin(const std::string &path, const std::string &section, const std::string &pin) {
    if (tls_pin_store(path.c_str(), section, pin))
        return true;
    conn_status_note("the server's identity could not be remembered (key pin not stored)");
    return false;
}

// The server's key is pinned at the first connect, whether or not its certificate verified, so
// that a verified server cannot later be replaced by one with a self-signed certificate. A later
// different key is taken only with a certificate that verifies (chain and name), as at a normal
// renewal, and then replaces the pin. A list of pins that is there but cannot be read pins
// nothing: only a certificate that verifies is taken then. True when the connection may go on.
bool check_pin(const conn_link &link, const bbs_entry *entry, bool verified, int verify,
               const std::string &verify_text, const std::string &pin) {
    const std::string section = tls_pin_section(entry->address, entry->port);
    const std::string path = list_path();
    int read_error = 0;
    const std::string known = tls_pin_load(path.c_str(), section, &read_error);
    if (verified)
        link_logf(link, "Certificate verified for %s, key pin %s", entry->address, pin.c_str());
    else
        link_logf(link, "Certificate not verified (%d: %s), key pin %s", verify,
                  verify_text.c_str(), pin.c_str());
    const char *where = path.empty() ? "(no files directory)" : path.c_str();
    if (read_error != 0) {
        char reason[128], note[256];
        conn_list_reason(read_error, reason, sizeof reason);
        link_logf(link, "The key pin list %s could not be read (%s): %s", where, reason,
                  verified ? "the certificate verified, so the connection goes on unpinned"
                           : "a certificate that does not verify is refused");
        conn_list_unreadable_text(note, sizeof note, where, read_error);
        if (!verified) {
            conn_status_note(note);
            return false;
        }
        char remembered[256];
        safe_snprintf(remembered, sizeof remembered,
                      "the server's identity could not be remembered: %s", note);
        conn_status_note(remembered);
        return true;
    }
    if (known == pin) {
        link_logf(link, "Key pin matches [%s]", section.c_str());
        return true;
    }
    if (known.empty()) {
        const char *first = verified ? "First connect" : "First connect, trusted on first use";
        if (remember_pin(path, section, pin))
            link_logf(link, "%s; key pin stored in [%s]", first, section.c_str());
        else
            link_logf(link,
                      "%s; key pin %s could not be stored in %s [%s]: the server's identity "
                      "could not be remembered",
                      first, pin.c_str(), where, section.c_str());
        return true;
    }
    if (verified) {
        if (remember_pin(path, section, pin))
            link_logf(link,
                      "Certificate key changed for [%s]: pinned %s, presented %s; the "
                      "certificate verified, so the pin is replaced",
                      section.c_str(), known.c_str(), pin.c_str());
        else
            link_logf(link,
                      "Certificate key changed for [%s]: pinned %s, presented %s; the "
                      "certificate verified, so it is taken, but its pin could not be stored in "
                      "%s: the server's identity could not be remembered",
                      section.c_str(), known.c_str(), pin.c_str(), where);
        return true;
    }
    link_logf(link, "Certificate key changed for [%s]: pinned %s, presented %s (%d: %s); refused",
              section.c_str(), known.c_str(), pin.c_str(), verify, verify_text.c_str());
    char note[256];
    safe_snprintf(note, sizeof note,
                  "server certificate key changed and not verified (pinned %s, presented %s)",
                  known.c_str(), pin.c_str());
    conn_status_note(note);
    return false;
}

} // namespace

bool link_start_tls(conn_link &link, const bbs_entry *entry) {
    static std::once_flag once;
    static int init_result = CRYPT_ERROR_NOTINITED;
    std::call_once(once, [] { init_result = cryptInit(); });
    int session = -1;
    int rc = init_result;
    if (rc == CRYPT_OK)
        rc = cryptCreateSession(&session, CRYPT_UNUSED, CRYPT_SESSION_TLS);
    if (rc != CRYPT_OK) {
        link_logf(link, "Error %d creating TLS session", rc);
        return false;
    }
    const char *step = "passing socket to TLS session";
    rc = cryptSetAttribute(session, CRYPT_SESSINFO_NETWORKSOCKET, link.sock.load());
    if (rc == CRYPT_OK) {
        cryptSetAttribute(session, CRYPT_OPTION_NET_READTIMEOUT, 1);
        cryptSetStopTest(session, stop_requested);
        step = "setting the TLS server name";
        rc = cryptSetAttributeString(session, CRYPT_SESSINFO_SERVER_NAME, entry->address,
                                     static_cast<int>(strlen(entry->address)));
    }
    if (rc == CRYPT_OK) {
        step = "activating TLS session";
        rc = cryptSetAttribute(session, CRYPT_SESSINFO_ACTIVE, 1);
    }
    if (rc == CRYPT_OK) {
        step = "clearing TLS session ownership";
        rc = cryptSetAttribute(session, CRYPT_PROPERTY_OWNER, CRYPT_UNUSED);
    }
    if (rc != CRYPT_OK) {
        std::string why = session_text(session, CRYPT_ATTRIBUTE_ERRORMESSAGE);
        link_logf(link, "Error %d %s: %s", rc, step, why.empty() ? "?" : why.c_str());
        cryptDestroySession(session);
        return false;
    }

    int verify = -1;
    cryptGetAttribute(session, QX_SESSINFO_TLS_VERIFY_RESULT, &verify);
    const std::string verify_text = session_text(session, QX_SESSINFO_TLS_VERIFY_TEXT);
    const std::string pin = hex_of(session_text(session, QX_SESSINFO_SERVER_FINGERPRINT_SHA256));
    const std::string cipher = session_text(session, QX_SESSINFO_CIPHER);
    link_logf(link, "TLS handshake complete (%s)", cipher.c_str());
    const bool accept = check_pin(link, entry, verify == 0, verify, verify_text, pin);
    if (!accept) {
        cryptDestroySession(session);
        return false;
    }
    link.session = session;
    return true;
}

namespace {

// One look at the link without waiting: the count, 0 when nothing is at hand, -1 when the link
// closed or failed.
int take_at_hand(conn_link &link, int sock, int session, void *buffer, size_t size) {
    if (session < 0) {
        ssize_t n = recv(sock, buffer, size, MSG_DONTWAIT);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return -1;
        return 0;
    }
    const int room = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
    int got = 0;
    int rc;
    {
        std::lock_guard<std::mutex> guard(link.crypt_mutex);
        rc = cryptPopData(session, buffer, room, &got);
    }
    if (rc == CRYPT_OK)
        return got;
    if (rc == CRYPT_ERROR_TIMEOUT)
        return 0;
    if (rc != CRYPT_ERROR_COMPLETE && rc != CRYPT_ERROR_READ)
        link_logf(link, "TLS receive error %d", rc);
    else if (rc == CRYPT_ERROR_READ && !conn_terminating()) {
        std::string why = session_text(session, CRYPT_ATTRIBUTE_ERRORMESSAGE);
        link_logf(link, "TLS connection failed: %s", why.c_str());
    }
    return -1;
}

} // namespace

int link_recv(conn_link &link, void *buffer, size_t size, int wait_ms, int pause_us) {
    const int sock = link.sock.load();
    if (size == 0 || sock < 0)
        return -1;
    const int session = link.session.load();
    // Read first and wait only when there is nothing: on a busy link that saves a poll a turn.
    int got = take_at_hand(link, sock, session, buffer, size);
    if (got != 0)
        return got;
    if (pause_us > 0 && wait_ms != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        got = take_at_hand(link, sock, session, buffer, size);
        if (got != 0)
            return got;
    }
    // Waits without any lock: bytes already inside the session count as readable. A wait that
    // says readable but a read that finds nothing gives 0.
    if (session < 0) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, wait_ms) == 0)
            return 0;
    } else if (cryptWaitData(session, wait_ms) <= 0) {
        return 0;
    }
    return take_at_hand(link, sock, session, buffer, size);
}

bool link_has_pending(conn_link &link) {
    const int session = link.session.load();
    int pending = 0;
    return session >= 0 &&
           cryptGetAttribute(session, QX_SESSINFO_TLS_READ_PENDING, &pending) == CRYPT_OK &&
           pending != 0;
}

int link_send_all(conn_link &link, const void *data, size_t length) {
    const int sock = link.sock.load();
    if (sock < 0)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    const int session = link.session.load();
    size_t sent = 0;
    conn_remote_wait waiting;
    while (sent < length) {
        if (conn_terminating())
            return -1;
        const size_t rest = length - sent;
        if (session < 0) {
            ssize_t n = send(sock, p + sent, rest, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return -1;
        } else {
            int done = 0;
            int rc;
            {
                std::lock_guard<std::mutex> guard(link.crypt_mutex);
                rc = cryptPushData(session, p + sent, rest > 1 << 20 ? 1 << 20 : int(rest), &done);
            }
            if (rc == CRYPT_OK) {
                sent += static_cast<size_t>(done);
                continue;
            }
            if (rc != CRYPT_ERROR_TIMEOUT) {
                if (rc != CRYPT_ERROR_COMPLETE && rc != CRYPT_ERROR_WRITE)
                    link_logf(link, "TLS send error %d", rc);
                return -1;
            }
        }
        // The peer does not take more now: wait for room at most 100 ms, then look at terminate.
        waiting.held();
        pollfd w{sock, POLLOUT, 0};
        poll(&w, 1, 100);
    }
    return 0;
}

size_t link_deliver(const uint8_t *data, size_t length, unsigned long wait_ms, bool (*stop)()) {
    return conn_inbuf_deliver(data, length, wait_ms, stop);
}

void link_shutdown(conn_link &link) {
    const int session = link.session.load();
    if (session >= 0) {
        std::lock_guard<std::mutex> guard(link.crypt_mutex);
        cryptSetAttribute(session, CRYPT_SESSINFO_ACTIVE, 0);
    }
    const int sock = link.sock.load();
    if (sock >= 0)
        shutdown(sock, SHUT_RDWR);
}

void link_release(conn_link &link) {
    const int session = link.session.exchange(-1);
    if (session >= 0)
        cryptDestroySession(session);
    const int sock = link.sock.exchange(-1);
    if (sock >= 0)
        close(sock);
}
