// The TCP connect shared by every protocol: resolve, try each address with a non-blocking
// connect in up to three passes, let a disconnect or a key press abort the wait, and report.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quillex/conn_internal.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/sockets.h"
#include "quillexcore/vidkit.h"

namespace {

// Up to three passes over the whole address list; a further pass runs only when some address in
// the previous pass timed out instead of giving a definite answer.
constexpr int k_passes = 3;
constexpr int k_tries_per_address = 8; // one second each

// The code chosen for the failure dialog, with FAIL_NONE meaning the connect can still succeed;
// FAIL_DISCONNECTED has no case of its own and falls to show_failure's default.
enum failure_code : int {
    FAIL_NONE = 0,
    FAIL_RESOLVE = 1,
    FAIL_SOCKET = 2,
    FAIL_CONNECT = 3,
    FAIL_ABORTED = 4,
    FAIL_DISCONNECTED = 5,
};

// Shows the progress popup, or clears it when text is null; nothing happens if the entry hides
// popups or the dialog kit has no pop function.
void pop(const bbs_entry *entry, const char *text) {
    if (entry->hidepopups == 0 && dlgkit.pop != nullptr)
        dlgkit.pop(text);
}

// FIONBIO takes a nonzero int to switch the socket to non-blocking mode and zero to switch it
// back; the ioctl result is not checked.
void set_blocking(int sock, bool blocking) {
    int nonblocking = blocking ? 0 : 1;
    ioctl(sock, FIONBIO, &nonblocking);
}

// A key pressed before the connect began must not abort it.
void drain_keys() {
    while (vidkit_kbhit())
        vidkit_getch();
}

// The title carries the entry's address or the errno value `error`, and the body is a fixed
// explanation; both go to dlgkitmsg.
void show_failure(const bbs_entry *entry, int code, int error) {
    char title[104];
    const char *body = nullptr;
    switch (code) {
    case FAIL_RESOLVE:
        safe_snprintf(title, sizeof title, "Cannot resolve %s!", entry->address);
        body = "`Cannot Resolve Host`\n\n"
               "The system is unable to resolve the hostname... double check the spelling.\n"
               "If it's not an issue with your DNS settings, the issue is probobly\n"
               "with the DNS settings of the system you are trying to contact.";
        break;
    case FAIL_SOCKET:
        safe_snprintf(title, sizeof title, "Cannot create socket (%d)!", error);
        body = "`Unable to create socket`\n\n"
               "Your system is either dangerously low on resources, or there\n"
               "is a problem with your TCP/IP stack.";
        break;
    case FAIL_CONNECT:
        safe_snprintf(title, sizeof title, "Connect error (%d)!", error);
        body = "`The connect call returned an error`\n\n"
               "The call to connect() returned an unexpected error code.";
        break;
    case FAIL_ABORTED:
        safe_snprintf(title, sizeof title, "Connection Aborted.");
        body = "`Connection Aborted`\n\n"
               "Connection to the remote system aborted by keystroke.";
        break;
    default:
        safe_snprintf(title, sizeof title, "Connect error (%d)!", error);
        body = "`Quillex failed to connect`\n\n"
               "After connect() succeeded, the socket was in a disconnected state.";
        break;
    }
    dlgkitmsg(title, body);
}

// connected means the socket is usable; next_address means this connect finished with an error;
// timed_out means no answer in eight tries; aborted means a terminate request or a key press.
enum class try_result { connected, next_address, timed_out, aborted };

// Waits up to eight seconds for a non-blocking connect to finish, checking once a second for a
// disconnect request and (when abortable) a key press.
try_result wait_connect(int sock, bool abortable, int *error) {
    // Each try waits up to 1000 ms for writability, so an address that never answers costs about
    // eight seconds.
    for (int attempt = 0; attempt < k_tries_per_address; ++attempt) {
        if (conn_terminating())
            return try_result::aborted;
        // Writable means the connect finished one way or the other, and socket_recvdone tells
        // which. errno is cleared first so a leftover value is not taken for the connect's
        // failure.
        if (socket_writable(sock, 1000)) {
            errno = 0;
            if (!socket_recvdone(sock, 0))
                return try_result::connected;
            if (errno != 0)
                *error = errno; // the connect's own failure, as the peek reported it
            return try_result::next_address;
        }
        // The key check is skipped after the last try, since the loop ends in a timeout anyway.
        if (attempt + 1 < k_tries_per_address && abortable && vidkit_kbhit())
            return try_result::aborted;
    }
    return try_result::timed_out;
}

// The result of one pass: sock is set on success, code is set when socket creation fails or the
// wait is aborted, and some_timed_out tells the caller whether another pass is worth it.
struct pass_outcome {
    int sock = -1;
    int code = FAIL_NONE;
    bool some_timed_out = false;
};

// Tries the addresses in list order, and the first that connects ends the pass. `error` keeps the
// last errno seen, so a pass in which every address refuses reports the last refusal.
pass_outcome run_pass(addrinfo *list, bool abortable, int *error) {
    pass_outcome out;
    for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        // Close-on-exec: a program the host starts must not keep the connection open after we close.
        int sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        // A socket that cannot be created ends the whole connect, not just this address.
        if (sock < 0) {
            *error = errno;
            out.code = FAIL_SOCKET;
            return out;
        }
        set_blocking(sock, false);
        // A non-blocking connect can still complete at once, for example to a local address.
        if (connect(sock, ai->ai_addr, ai->ai_addrlen) == 0) {
            out.sock = sock;
            return out;
        }
        *error = errno;
        // Any other errno is an immediate refusal for this address, so the next one is tried
        // without waiting.
        if (errno != EAGAIN && errno != EINPROGRESS && errno != EINTR) {
            close(sock);
            continue;
        }
        switch (wait_connect(sock, abortable, error)) {
        case try_result::connected: out.sock = sock; return out;
        case try_result::aborted:
            close(sock);
            out.code = FAIL_ABORTED;
            return out;
        case try_result::timed_out:
            out.some_timed_out = true;
            close(sock);
            break;
        // Timed-out and failed addresses are both closed, and the loop goes on to the next
        // address.
        case try_result::next_address: close(sock); break;
        }
    }
    return out;
}

} // namespace

// Returns a connected blocking socket, or -1 after showing the failure, setting terminate and
// calling conn_close. When abortable is true, a key press cancels the wait.
int conn_socket_connect(bbs_entry *entry, bool abortable) {
    pop(entry, "Looking up host");
    char port_text[8];
    // A 16-bit port printed with %hu takes at most five digits, which fits the eight bytes with
    // the NUL.
    safe_snprintf(port_text, sizeof port_text, "%hu", entry->port);
    addrinfo hints{};
    // AI_NUMERICSERV because the service is always the numeric port; AI_ADDRCONFIG limits the
    // results to families the host has configured.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // address_family 1 restricts the lookup to IPv4 and 2 to IPv6; any other value allows both.
    hints.ai_family = entry->address_family == 1   ? AF_INET
                      : entry->address_family == 2 ? AF_INET6
                                                   : AF_UNSPEC;
    addrinfo *list = nullptr;
    int code = FAIL_NONE;
    int error = 0;
    if (getaddrinfo(entry->address, port_text, &hints, &list) != 0) {
        // The list is reset on failure so that nothing is freed below.
        list = nullptr;
        code = FAIL_RESOLVE;
    }
    pop(entry, nullptr);
    pop(entry, "Connecting...");
    if (abortable)
        drain_keys();

    int sock = -1;
    // The loop stops once a socket is connected, a failure code is set, or the passes run out. For
    // example, if pass 0 times out on every address, pass 1 logs "retry 1/2"; if pass 1 then gets
    // only refusals, some_timed_out is false and the loop breaks.
    for (int pass = 0; pass < k_passes && list != nullptr && sock == -1 && code == FAIL_NONE;
         ++pass) {
        if (pass > 0) {
            conn_diag(qx_log::NOTICE, "[conn_socket_connect] no answer from %s:%hu, retry %d/%d\n",
                      entry->address, entry->port, pass, k_passes - 1);
            pop(entry, nullptr);
            pop(entry, "No answer, retrying...");
        }
        pass_outcome out = run_pass(list, abortable, &error);
        sock = out.sock;
        code = out.code;
        // When no address timed out, every address gave a definite answer, and another pass would
        // see the same.
        if (!out.some_timed_out)
            break;
    }

    if (sock != -1) {
        freeaddrinfo(list);
        list = nullptr;
        // The caller's I/O on the returned socket is blocking.
        set_blocking(sock, true);
        // A connection the peer closed straight away counts as a failure, with the errno from that
        // check.
        if (socket_recvdone(sock, 0)) {
            error = errno;
            code = FAIL_DISCONNECTED;
        } else {
            // A keepalive failure is only logged; the connection is still returned.
            int on = 1;
            if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
                conn_diag(qx_log::ERR, "%s:%d: Error %d calling setsockopt()\n", "conn", __LINE__,
                          errno);
            pop(entry, nullptr);
            return sock;
        }
    } else if (code == FAIL_NONE) {
        code = FAIL_CONNECT;
    }

    if (list != nullptr)
        freeaddrinfo(list);
    pop(entry, nullptr);
    // Terminate is set before the dialog and conn_close; the socket is closed last, after
    // conn_close.
    conn_set_terminate();
    if (entry->hidepopups == 0)
        show_failure(entry, code, error);
    conn_close();
    if (sock != -1)
        close(sock);
    return -1;
}
