// The SSH client session of the crypto layer, on libssh2.
//
// libssh2 runs in non-blocking mode from the start; this file does every wait itself, on the
// socket, in 100 ms slices that also look at the session's stop test:
//   - set-up steps (handshake, login, opening a channel) wait up to the read time-out each;
//   - a call that the library could send only in part is repeated with the same arguments until
//     the packet is out (libssh2 answers any other packet with LIBSSH2_ERROR_BAD_USE meanwhile),
//     up to the write time-out; that is the only wait inside a data call;
//   - reads never wait: the caller waits with cryptWaitData, which knows that bytes may already
//     be held inside the library (a read drains the whole socket into libssh2's queue, and a write
//     reads incoming packets too, looking for window adjustments).
#include <libssh2.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "quillex/crypt_session.h"

namespace qxcrypt::detail {

int ssh_result_code(int library_result, int direction) {
    const bool reading = direction == 1, writing = direction == 2;
    switch (library_result) {
    case LIBSSH2_ERROR_NONE: return CRYPT_OK;
    case LIBSSH2_ERROR_EAGAIN:
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT: return CRYPT_ERROR_TIMEOUT;
    case LIBSSH2_ERROR_SOCKET_DISCONNECT: return CRYPT_ERROR_COMPLETE;
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_BANNER_RECV: return CRYPT_ERROR_READ;
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_BANNER_SEND: return writing ? CRYPT_ERROR_WRITE : CRYPT_ERROR_READ;
    case LIBSSH2_ERROR_AUTHENTICATION_FAILED:
    case LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED:
    case LIBSSH2_ERROR_PASSWORD_EXPIRED:
    case LIBSSH2_ERROR_KEYFILE_AUTH_FAILED: return CRYPT_ERROR_WRONGKEY;
    case LIBSSH2_ERROR_METHOD_NONE:
    case LIBSSH2_ERROR_CHANNEL_FAILURE:
    case LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED:
    case LIBSSH2_ERROR_REQUEST_DENIED: return CRYPT_ERROR_PERMISSION;
    case LIBSSH2_ERROR_KEX_FAILURE:
    case LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE:
    case LIBSSH2_ERROR_METHOD_NOT_SUPPORTED:
    case LIBSSH2_ERROR_HOSTKEY_INIT:
    case LIBSSH2_ERROR_HOSTKEY_SIGN: return CRYPT_ERROR_NOTAVAIL;
    case LIBSSH2_ERROR_ALLOC: return CRYPT_ERROR_MEMORY;
    case LIBSSH2_ERROR_CHANNEL_UNKNOWN:
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT: return CRYPT_ERROR_NOTFOUND;
    default:
        // Corrupt or unexpected packets (bad MAC, protocol errors) end the connection.
        return reading ? CRYPT_ERROR_READ : writing ? CRYPT_ERROR_WRITE : CRYPT_ERROR_FAILED;
    }
}

namespace {

using steady = std::chrono::steady_clock;

enum { SETTING_UP = 0, READING = 1, WRITING = 2 };

// The identification line of every connection; libssh2 appends CR LF.
constexpr char k_banner[] = "SSH-2.0-cryptlib(MORV)";
// Host-key algorithms in a fixed order (libssh2 1.10's own order), so that the key a server is
// known by, and with it the stored fingerprint, does not change with a library update. The type
// of the key known for a server goes first (QX_SESSINFO_SSH_HOSTKEY_FIRST). Certificates are
// left out: a certificate's blob changes with every renewal.
constexpr char k_hostkey_order[] =
    "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-ed25519,ssh-rsa,ssh-dss";

// What run() returns when its deadline passed or the stop test said so.
constexpr int k_gave_up = LIBSSH2_ERROR_TIMEOUT;

enum class channel_state { declared, open, closed };

struct channel {
    std::string type = "session";
    std::string arg1;
    std::string term = "xterm";
    int width = 80;
    int height = 48;
    LIBSSH2_CHANNEL *handle = nullptr;
    channel_state state = channel_state::declared;
};

bool has_method(const std::string &list, const char *method) {
    size_t len = strlen(method);
    for (size_t pos = 0; pos <= list.size();) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos)
            end = list.size();
        if (end - pos == len && list.compare(pos, len, method) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

// The memory libssh2 allocates for one session. Every block is listed, so that what the library
// forgets to free (libssh2 1.10 leaves the key-exchange keys behind when a session ends during
// the key exchange) is freed with the session; while the login runs every block is cleansed
// before it is freed, since the library's packets hold the password and its buffers the key.
class session_heap {
  public:
    std::atomic<bool> cleansing{true};

    session_heap() { list_.prev = list_.next = &list_; }
    ~session_heap() { release_all(); }
    session_heap(const session_heap &) = delete;
    session_heap &operator=(const session_heap &) = delete;

    void *allocate(size_t n) {
        auto *h = static_cast<header *>(malloc(sizeof(header) + n));
        if (h == nullptr)
            return nullptr;
        h->size = n;
        link(h);
        return h + 1;
    }
    void release(void *p) {
        if (p == nullptr)
            return;
        header *h = static_cast<header *>(p) - 1;
        unlink(h);
        if (cleansing.load(std::memory_order_relaxed))
            OPENSSL_cleanse(p, h->size);
        free(h);
    }
    void *reallocate(void *p, size_t n) {
        if (p == nullptr)
            return allocate(n);
        header *old = static_cast<header *>(p) - 1;
        void *moved = allocate(n);
        if (moved == nullptr)
            return nullptr;
        memcpy(moved, p, std::min(old->size, n));
        release(p);
        return moved;
    }
    // Frees every block still listed (the session is gone: nobody holds them any more).
    size_t release_all() {
        size_t count = 0;
        while (list_.next != &list_) {
            release(list_.next + 1);
            ++count;
        }
        return count;
    }

  private:
    struct alignas(16) header {
        header *prev;
        header *next;
        size_t size;
    };
    void link(header *h) {
        std::lock_guard<std::mutex> guard(mutex_);
        h->next = list_.next;
        h->prev = &list_;
        list_.next->prev = h;
        list_.next = h;
    }
    void unlink(header *h) {
        std::lock_guard<std::mutex> guard(mutex_);
        h->prev->next = h->next;
        h->next->prev = h->prev;
    }
    std::mutex mutex_;
    header list_;
};

class ssh_session;

LIBSSH2_ALLOC_FUNC(ssh_alloc);
LIBSSH2_FREE_FUNC(ssh_free);
LIBSSH2_REALLOC_FUNC(ssh_realloc);
LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC(kbdint_answer);

class ssh_session final : public session_backend {
  public:
    session_heap heap; // before the library's session, which lives in it

    ssh_session() {
        s_ = libssh2_session_init_ex(ssh_alloc, ssh_free, ssh_realloc, this);
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (s_ != nullptr) {
            libssh2_session_set_blocking(s_, 0);
            libssh2_session_banner_set(s_, k_banner);
            libssh2_session_method_pref(s_, LIBSSH2_METHOD_HOSTKEY, k_hostkey_order);
        }
    }
    bool usable() const { return s_ != nullptr && wake_fd_ >= 0; }

    ~ssh_session() override {
        teardown();
        if (wake_fd_ >= 0)
            close(wake_fd_);
    }

    int set_attribute(int attribute, int value) override;
    int get_attribute(int attribute, int *value) override;
    int set_attribute_string(int attribute, const void *value, int length) override;
    int get_attribute_string(int attribute, std::string *out) override;
    int delete_attribute(int attribute) override;
    int push(const void *data, int length, int *done) override;
    int pop(void *data, int length, int *done) override;
    int flush() override;
    int wait_data(int ms) override;
    void teardown() override;

    const std::string &password() const { return password_; }

  private:
    enum class phase { created, handshaken, authenticated, active };

    LIBSSH2_SESSION *s_ = nullptr;
    std::atomic<int> sock_{-1};
    int wake_fd_ = -1;
    // Bytes may be held inside libssh2: a pop delivered, or another call read from the socket.
    std::atomic<bool> maybe_held_{false};
    phase phase_ = phase::created;
    int dead_code_ = 0; // the code every data call returns once the connection is gone
    int read_timeout_ = 30, write_timeout_ = 30;
    int options_ = 0;
    std::string user_, password_, key_pem_, server_name_;
    std::string methods_; // what the server offered for login
    bool listed_ = false, key_refused_ = false;
    bool awaiting_response_ = false; // a login was refused; the next try needs a response
    int refusals_ = 0;
    std::vector<channel> channels_; // by number
    int current_ = -1;              // the selected channel, or that of the data last popped
    size_t next_read_ = 0;          // round robin over the channels in pop
    std::string error_;
    unsigned char sha1_[20] = {}, sha256_[32] = {};
    bool have_fingerprint_ = false;
    std::string key_type_, cipher_, mac_;

    steady::time_point deadline_after(int seconds) const {
        return steady::now() + std::chrono::seconds(std::max(seconds, 1));
    }
    bool wait_socket(steady::time_point deadline, bool for_writing);
    template <class F> int run(F &&step, steady::time_point deadline);
    template <class F> long finish_packet(F &&call);
    void note_received();
    void capture_error(const char *what);
    int fail(int library_result, int direction, const char *what);
    int mark_dead(int code);

    channel *selected() {
        return current_ >= 0 && static_cast<size_t>(current_) < channels_.size()
                   ? &channels_[static_cast<size_t>(current_)]
                   : nullptr;
    }

    int activate();
    int prefer_host_key_type(const std::string &type);
    int exchange_keys();
    int handshake();
    int list_methods();
    int authenticate();
    int open_channel(channel &c);
    void close_channel(channel &c, steady::time_point deadline);
};

void *ssh_alloc(size_t count, void **abstract) {
    return static_cast<ssh_session *>(*abstract)->heap.allocate(count);
}

void ssh_free(void *ptr, void **abstract) {
    static_cast<ssh_session *>(*abstract)->heap.release(ptr);
}

void *ssh_realloc(void *ptr, size_t count, void **abstract) {
    return static_cast<ssh_session *>(*abstract)->heap.reallocate(ptr, count);
}

// Keyboard-interactive login: every prompt is answered with the password. libssh2 frees the
// answers with the session's free function.
void kbdint_answer(const char *, int, const char *, int, int num_prompts,
                   const LIBSSH2_USERAUTH_KBDINT_PROMPT *,
                   LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **abstract) {
    auto *self = static_cast<ssh_session *>(*abstract);
    const std::string &password = self->password();
    for (int i = 0; i < num_prompts; ++i) {
        responses[i].text = static_cast<char *>(self->heap.allocate(password.size() + 1));
        responses[i].length = 0;
        if (responses[i].text != nullptr) {
            memcpy(responses[i].text, password.data(), password.size());
            responses[i].text[password.size()] = '\0';
            responses[i].length = static_cast<unsigned int>(password.size());
        }
    }
}

// ---- Waiting ----

bool ssh_session::wait_socket(steady::time_point deadline, bool for_writing) {
    const int dirs = libssh2_session_block_directions(s_);
    short events = 0;
    if ((dirs & LIBSSH2_SESSION_BLOCK_INBOUND) != 0)
        events |= POLLIN;
    if ((dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0 || for_writing)
        events |= POLLOUT;
    if (events == 0)
        events = POLLIN;
    for (;;) {
        if (stop_test != nullptr && stop_test()) {
            error_ = "Stopped while waiting for the server";
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0) {
            error_ = "Timed out waiting for the server";
            return false;
        }
        pollfd p{sock_.load(), events, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (r > 0 || (r < 0 && errno != EINTR))
            return true; // ready, or failed: the library's next call finds out which
    }
}

// Runs a step until it stops asking to wait (libssh2 result or 0); k_gave_up after the deadline
// or the stop test.
template <class F> int ssh_session::run(F &&step, steady::time_point deadline) {
    for (;;) {
        int rc = step();
        if (rc != LIBSSH2_ERROR_EAGAIN)
            return rc;
        note_received();
        if (!wait_socket(deadline, false)) {
            // A packet left half sent can never be finished: the session is unusable.
            if ((libssh2_session_block_directions(s_) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0)
                mark_dead(CRYPT_ERROR_WRITE);
            return k_gave_up;
        }
    }
}

// A data call whose packet the socket took only in part is repeated, with the same arguments and
// the lock held, until the packet is out: nothing else may be sent meanwhile.
template <class F> long ssh_session::finish_packet(F &&call) {
    long rc = call();
    if (rc != LIBSSH2_ERROR_EAGAIN ||
        (libssh2_session_block_directions(s_) & LIBSSH2_SESSION_BLOCK_OUTBOUND) == 0)
        return rc;
    const auto deadline = deadline_after(write_timeout_);
    while (rc == LIBSSH2_ERROR_EAGAIN &&
           (libssh2_session_block_directions(s_) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) {
        if (!wait_socket(deadline, true))
            return k_gave_up;
        rc = call();
    }
    return rc;
}

void ssh_session::note_received() {
    if (!maybe_held_.exchange(true) && wake_fd_ >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd_, &one, sizeof one);
        (void)ignored;
    }
}

// The library's text for the failure it just had, kept for CRYPT_ATTRIBUTE_ERRORMESSAGE.
void ssh_session::capture_error(const char *what) {
    char *text = nullptr;
    int len = 0;
    libssh2_session_last_error(s_, &text, &len, 0);
    error_ = what;
    if (text != nullptr && len > 0) {
        error_ += ": ";
        error_.append(text, static_cast<size_t>(len));
    }
}

int ssh_session::mark_dead(int code) {
    if (dead_code_ == 0)
        dead_code_ = code == CRYPT_ERROR_COMPLETE ? CRYPT_ERROR_COMPLETE : CRYPT_ERROR_READ;
    return code;
}

// The layer's code for a failed step; keeps the error text (unless the wait itself failed, whose
// text is already there) and remembers a lost connection.
int ssh_session::fail(int library_result, int direction, const char *what) {
    if (library_result == k_gave_up) {
        if (error_.empty())
            error_ = "Timed out waiting for the server";
    } else {
        capture_error(what);
    }
    int code = ssh_result_code(library_result, direction);
    if (code == CRYPT_ERROR_COMPLETE || code == CRYPT_ERROR_READ || code == CRYPT_ERROR_WRITE)
        mark_dead(code);
    return code;
}

// ---- Set-up ----

int ssh_session::handshake() {
    error_.clear();
    int rc = run([&] { return libssh2_session_handshake(s_, sock_.load()); },
                 deadline_after(read_timeout_));
    if (rc != 0)
        return mark_dead(fail(rc, SETTING_UP, "Unable to set up the SSH session"));
    const char *sha1 = libssh2_hostkey_hash(s_, LIBSSH2_HOSTKEY_HASH_SHA1);
    const char *sha256 = libssh2_hostkey_hash(s_, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (sha1 != nullptr && sha256 != nullptr) {
        // Both point into the session: copied.
        memcpy(sha1_, sha1, sizeof sha1_);
        memcpy(sha256_, sha256, sizeof sha256_);
        have_fingerprint_ = true;
    }
    auto method = [&](int type) {
        const char *m = libssh2_session_methods(s_, type);
        return std::string(m != nullptr ? m : "");
    };
    key_type_ = method(LIBSSH2_METHOD_HOSTKEY);
    cipher_ = method(LIBSSH2_METHOD_CRYPT_SC);
    mac_ = method(LIBSSH2_METHOD_MAC_SC);
    phase_ = phase::handshaken;
    return CRYPT_OK;
}

// Asks for the login methods (a "none" login, which the server may accept). 0 or a libssh2 error.
int ssh_session::list_methods() {
    const char *list = nullptr;
    int rc = run(
        [&] {
            list = libssh2_userauth_list(s_, user_.data(), static_cast<unsigned>(user_.size()));
            return list != nullptr ? 0 : libssh2_session_last_errno(s_);
        },
        deadline_after(read_timeout_));
    if (rc == 0)
        methods_ = list != nullptr ? list : "";
    return rc;
}

int ssh_session::authenticate() {
    if (!listed_) {
        int rc = list_methods();
        if (rc != 0 && !libssh2_userauth_authenticated(s_))
            return fail(rc, SETTING_UP, "Unable to ask the server for its login methods");
        listed_ = true;
    }
    if (libssh2_userauth_authenticated(s_))
        return CRYPT_OK;
    const auto deadline = [&] { return deadline_after(read_timeout_); };
    if ((options_ & CRYPT_SSHOPTION_NONE_AUTH) != 0) {
        error_ =
            "The server does not let this user in without a password (it offers: " + methods_ + ")";
        return CRYPT_ERROR_PERMISSION;
    }
    if (!key_pem_.empty() && !key_refused_ && has_method(methods_, "publickey")) {
        int rc = run(
            [&] {
                return libssh2_userauth_publickey_frommemory(s_, user_.data(), user_.size(),
                                                             nullptr, 0, key_pem_.data(),
                                                             key_pem_.size(), nullptr);
            },
            deadline());
        if (rc == 0)
            return CRYPT_OK;
        if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && rc != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED)
            return fail(rc, SETTING_UP, "Public-key login failed");
        capture_error("The server refused the client key");
        key_refused_ = true;
    }
    const bool by_password = has_method(methods_, "password");
    const bool by_prompts = has_method(methods_, "keyboard-interactive");
    if (!by_password && !by_prompts) {
        if (!key_refused_)
            error_ =
                "The server offers no login method this client can use (it offers: " + methods_ +
                ")";
        return key_refused_ ? CRYPT_ERROR_WRONGKEY : CRYPT_ERROR_PERMISSION;
    }
    if (password_.empty()) {
        if (error_.empty())
            error_ = "The server wants a password";
        return CRYPT_ENVELOPE_RESOURCE;
    }
    int rc = run(
        [&] {
            return by_password
                       ? libssh2_userauth_password_ex(
                             s_, user_.data(), static_cast<unsigned>(user_.size()),
                             password_.data(), static_cast<unsigned>(password_.size()), nullptr)
                       : libssh2_userauth_keyboard_interactive_ex(
                             s_, user_.data(), static_cast<unsigned>(user_.size()), kbdint_answer);
        },
        deadline());
    if (rc == 0)
        return CRYPT_OK;
    if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED) {
        // The server lets us try again until it has had enough; it then closes the connection,
        // which ends the retries below with the refusal as the reason.
        capture_error("The server refused the password");
        ++refusals_;
        return CRYPT_ENVELOPE_RESOURCE;
    }
    int code = fail(rc, SETTING_UP, "Password login failed");
    if (refusals_ > 0 &&
        (code == CRYPT_ERROR_COMPLETE || code == CRYPT_ERROR_READ || code == CRYPT_ERROR_WRITE)) {
        error_ = "Authentication failed: the server closed the connection after " +
                 std::to_string(refusals_) + " refused password(s)";
        return CRYPT_ERROR_WRONGKEY;
    }
    return code;
}

int ssh_session::open_channel(channel &c) {
    const auto deadline = deadline_after(read_timeout_);
    LIBSSH2_CHANNEL *ch = nullptr;
    int rc = run(
        [&] {
            ch = libssh2_channel_open_session(s_);
            return ch != nullptr ? 0 : libssh2_session_last_errno(s_);
        },
        deadline);
    if (rc != 0) {
        c.state = channel_state::closed;
        return fail(rc, SETTING_UP, "Unable to open a channel");
    }
    c.handle = ch;
    const bool subsystem = c.type == "subsystem";
    // Unread extended data would fill the channel's window: merged into the terminal's stream
    // (a pseudo-terminal merges it anyway), dropped on a subsystem channel.
    rc = run(
        [&] {
            return libssh2_channel_handle_extended_data2(
                ch, subsystem ? LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE
                              : LIBSSH2_CHANNEL_EXTENDED_DATA_MERGE);
        },
        deadline);
    if (rc == 0 && subsystem) {
        rc = run(
            [&] {
                return libssh2_channel_process_startup(ch, "subsystem", 9, c.arg1.data(),
                                                       static_cast<unsigned>(c.arg1.size()));
            },
            deadline);
    } else if (rc == 0) {
        rc = run(
            [&] {
                return libssh2_channel_request_pty_ex(ch, c.term.data(),
                                                      static_cast<unsigned>(c.term.size()), nullptr,
                                                      0, c.width, c.height, 0, 0);
            },
            deadline);
        // libssh2 always asks for a reply to the pseudo-terminal request. A server that refuses
        // a terminal still runs the shell without one, as if no reply had been asked for.
        if (rc == LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED || rc == LIBSSH2_ERROR_CHANNEL_FAILURE)
            rc = 0;
        if (rc == 0)
            rc = run([&] { return libssh2_channel_process_startup(ch, "shell", 5, nullptr, 0); },
                     deadline);
    }
    if (rc != 0) {
        int code = fail(rc, SETTING_UP,
                        subsystem ? "The server refused the subsystem" : "Unable to start a shell");
        close_channel(c, deadline_after(1));
        return code;
    }
    c.state = channel_state::open;
    return CRYPT_OK;
}

void ssh_session::close_channel(channel &c, steady::time_point deadline) {
    if (c.handle != nullptr && dead_code_ == 0) {
        // Lost after a time-out: the channel is then freed with the session.
        if (run([&] { return libssh2_channel_close(c.handle); }, deadline) != k_gave_up)
            run([&] { return libssh2_channel_free(c.handle); }, deadline);
    }
    c.handle = nullptr;
    c.state = channel_state::closed;
}

// The key exchange, unless it has been run already. 0 or a code.
int ssh_session::exchange_keys() {
    if (phase_ != phase::created)
        return CRYPT_OK;
    if (dead_code_ != 0)
        return dead_code_;
    if (sock_.load() < 0) {
        error_ = "No network socket was given to the session";
        return CRYPT_ERROR_NOTINITED;
    }
    return handshake();
}

int ssh_session::activate() {
    if (phase_ == phase::active)
        return CRYPT_ERROR_INITED;
    if (dead_code_ != 0)
        return dead_code_;
    int rc = exchange_keys();
    if (rc != CRYPT_OK)
        return rc;
    if (phase_ == phase::handshaken) {
        rc = authenticate();
        if (rc == CRYPT_ENVELOPE_RESOURCE)
            awaiting_response_ = true;
        if (rc != CRYPT_OK)
            return rc;
        phase_ = phase::authenticated;
        heap.cleansing.store(false);
        cleanse(&key_pem_);
    }
    // A session without a declared channel gets the terminal channel of a plain login.
    if (channels_.empty()) {
        channels_.emplace_back();
        current_ = 0;
    }
    for (auto &c : channels_) {
        if (c.state != channel_state::declared)
            continue;
        rc = open_channel(c);
        if (rc != CRYPT_OK)
            return rc;
    }
    phase_ = phase::active;
    note_received();
    return CRYPT_OK;
}

// ---- Attributes ----

// Puts one host-key type first, as a client does for a server whose key it knows, so that a
// server offering further keys of other types is asked for the known one. Only one of the types
// of the fixed order is taken.
int ssh_session::prefer_host_key_type(const std::string &type) {
    if (phase_ != phase::created)
        return CRYPT_ERROR_INITED;
    if (type.empty())
        return CRYPT_ERROR_PARAM4;
    if (type.find(',') != std::string::npos || !has_method(k_hostkey_order, type.c_str()))
        return CRYPT_ERROR_PARAM3;
    std::string order = type;
    const std::string usual = k_hostkey_order;
    for (size_t pos = 0; pos < usual.size();) {
        size_t end = usual.find(',', pos);
        if (end == std::string::npos)
            end = usual.size();
        const std::string name = usual.substr(pos, end - pos);
        if (name != type)
            order += "," + name;
        pos = end + 1;
    }
    return libssh2_session_method_pref(s_, LIBSSH2_METHOD_HOSTKEY, order.c_str()) == 0
               ? CRYPT_OK
               : CRYPT_ERROR_FAILED;
}

int ssh_session::set_attribute(int attribute, int value) {
    channel *c = selected();
    switch (attribute) {
    case CRYPT_PROPERTY_OWNER: return CRYPT_OK;
    case CRYPT_OPTION_NET_READTIMEOUT:
    case CRYPT_OPTION_NET_WRITETIMEOUT:
        if (value < 0 || value > 300)
            return CRYPT_ERROR_PARAM3;
        (attribute == CRYPT_OPTION_NET_READTIMEOUT ? read_timeout_ : write_timeout_) = value;
        return CRYPT_OK;
    case CRYPT_SESSINFO_NETWORKSOCKET:
        if (phase_ != phase::created || sock_.load() >= 0)
            return CRYPT_ERROR_INITED;
        if (value < 0)
            return CRYPT_ERROR_PARAM3;
        sock_.store(value);
        return CRYPT_OK;
    case CRYPT_SESSINFO_ACTIVE:
        if (value != 1)
            return CRYPT_ERROR_PARAM3;
        // After a refusal the session waits for the response (a new password and
        // CRYPT_SESSINFO_AUTHRESPONSE); asking again meanwhile tries nothing.
        return awaiting_response_ ? CRYPT_ENVELOPE_RESOURCE : activate();
    case QX_SESSINFO_SSH_KEY_EXCHANGE:
        // Nothing of the login (not even the user name) goes out before activation: the caller
        // compares the server's key with the one it knows first.
        if (value != 1)
            return CRYPT_ERROR_PARAM3;
        if (phase_ != phase::created)
            return CRYPT_ERROR_INITED;
        return exchange_keys();
    case CRYPT_SESSINFO_AUTHRESPONSE:
        if (phase_ != phase::handshaken)
            return phase_ == phase::created ? CRYPT_ERROR_NOTINITED : CRYPT_ERROR_INITED;
        awaiting_response_ = false;
        return activate();
    case CRYPT_SESSINFO_SSH_OPTIONS:
        if (phase_ != phase::created)
            return CRYPT_ERROR_INITED;
        options_ = value;
        return CRYPT_OK;
    case CRYPT_SESSINFO_SSH_CHANNEL:
        if (value == CRYPT_UNUSED) {
            channels_.emplace_back();
            current_ = static_cast<int>(channels_.size()) - 1;
            return CRYPT_OK;
        }
        if (value < 0 || static_cast<size_t>(value) >= channels_.size() ||
            channels_[static_cast<size_t>(value)].state == channel_state::closed)
            return CRYPT_ERROR_NOTFOUND;
        current_ = value;
        return CRYPT_OK;
    case CRYPT_SESSINFO_SSH_CHANNEL_ACTIVE:
        if (c == nullptr || c->state == channel_state::closed)
            return CRYPT_ERROR_NOTFOUND;
        if (value == 0) {
            close_channel(*c, deadline_after(write_timeout_));
            return CRYPT_OK;
        }
        if (value != 1)
            return CRYPT_ERROR_PARAM3;
        if (c->state == channel_state::open)
            return CRYPT_ERROR_INITED;
        if (dead_code_ != 0)
            return dead_code_;
        // Before activation a declared channel is opened with the session.
        return phase_ == phase::active ? open_channel(*c) : CRYPT_OK;
    case CRYPT_SESSINFO_SSH_PTY_WIDTH:
    case CRYPT_SESSINFO_SSH_PTY_HEIGHT:
        if (c == nullptr)
            return CRYPT_ERROR_NOTFOUND;
        if (value < 1 || value > 16383)
            return CRYPT_ERROR_PARAM3;
        (attribute == CRYPT_SESSINFO_SSH_PTY_WIDTH ? c->width : c->height) = value;
        return CRYPT_OK;
    default: return CRYPT_ERROR_NOTAVAIL;
    }
}

int ssh_session::get_attribute(int attribute, int *value) {
    channel *c = selected();
    switch (attribute) {
    case CRYPT_OPTION_NET_READTIMEOUT: *value = read_timeout_; return CRYPT_OK;
    case CRYPT_OPTION_NET_WRITETIMEOUT: *value = write_timeout_; return CRYPT_OK;
    case CRYPT_SESSINFO_NETWORKSOCKET: *value = sock_.load(); return CRYPT_OK;
    case CRYPT_SESSINFO_ACTIVE: *value = phase_ == phase::active ? 1 : 0; return CRYPT_OK;
    case CRYPT_SESSINFO_SSH_OPTIONS: *value = options_; return CRYPT_OK;
    case CRYPT_SESSINFO_SSH_CHANNEL:
        if (c == nullptr || c->state == channel_state::closed)
            return CRYPT_ERROR_NOTFOUND;
        *value = current_;
        return CRYPT_OK;
    case CRYPT_SESSINFO_SSH_CHANNEL_ACTIVE:
        if (c == nullptr)
            return CRYPT_ERROR_NOTFOUND;
        *value = c->state == channel_state::open ? 1 : 0;
        return CRYPT_OK;
    case CRYPT_SESSINFO_SSH_CHANNEL_LIVE:
        if (c == nullptr || c->state == channel_state::closed)
            return CRYPT_ERROR_NOTFOUND;
        // libssh2 hides the end-of-file while data of the channel is still queued.
        *value = c->state == channel_state::declared || libssh2_channel_eof(c->handle) == 0;
        return CRYPT_OK;
    case CRYPT_SESSINFO_SSH_PTY_WIDTH:
    case CRYPT_SESSINFO_SSH_PTY_HEIGHT:
        if (c == nullptr)
            return CRYPT_ERROR_NOTFOUND;
        *value = attribute == CRYPT_SESSINFO_SSH_PTY_WIDTH ? c->width : c->height;
        return CRYPT_OK;
    default: return CRYPT_ERROR_NOTAVAIL;
    }
}

int ssh_session::set_attribute_string(int attribute, const void *value, int length) {
    const std::string text(static_cast<const char *>(value), static_cast<size_t>(length));
    channel *c = selected();
    switch (attribute) {
    case CRYPT_SESSINFO_USERNAME:
        if (phase_ == phase::authenticated || phase_ == phase::active)
            return CRYPT_ERROR_INITED;
        if (length > 255)
            return CRYPT_ERROR_PARAM4;
        user_ = text;
        return CRYPT_OK;
    case CRYPT_SESSINFO_PASSWORD:
        if (length < 1 || length > 1024)
            return CRYPT_ERROR_PARAM4;
        cleanse(&password_);
        password_.assign(static_cast<const char *>(value), static_cast<size_t>(length));
        return CRYPT_OK;
    case CRYPT_SESSINFO_PRIVATEKEY:
        cleanse(&key_pem_);
        key_pem_.assign(static_cast<const char *>(value), static_cast<size_t>(length));
        key_refused_ = false;
        return CRYPT_OK;
    case CRYPT_SESSINFO_SERVER_NAME: server_name_ = text; return CRYPT_OK;
    case QX_SESSINFO_SSH_HOSTKEY_FIRST: return prefer_host_key_type(text);
    case CRYPT_SESSINFO_SSH_CHANNEL_TYPE:
    case CRYPT_SESSINFO_SSH_CHANNEL_ARG1:
    case CRYPT_SESSINFO_SSH_PTY_TERM:
        if (c == nullptr)
            return CRYPT_ERROR_NOTFOUND;
        if (c->state != channel_state::declared)
            return CRYPT_ERROR_INITED;
        if (attribute == CRYPT_SESSINFO_SSH_PTY_TERM && (length < 1 || length > 64))
            return CRYPT_ERROR_PARAM4;
        if (attribute == CRYPT_SESSINFO_SSH_CHANNEL_TYPE && text != "session" &&
            text != "subsystem")
            return CRYPT_ERROR_PARAM3;
        (attribute == CRYPT_SESSINFO_SSH_CHANNEL_TYPE   ? c->type
         : attribute == CRYPT_SESSINFO_SSH_CHANNEL_ARG1 ? c->arg1
                                                        : c->term) = text;
        return CRYPT_OK;
    default: return CRYPT_ERROR_NOTAVAIL;
    }
}

int ssh_session::get_attribute_string(int attribute, std::string *out) {
    channel *c = selected();
    auto give = [&](const std::string &text) {
        if (text.empty())
            return static_cast<int>(CRYPT_ERROR_NOTFOUND);
        *out = text;
        return static_cast<int>(CRYPT_OK);
    };
    switch (attribute) {
    case CRYPT_ATTRIBUTE_ERRORMESSAGE: return give(error_);
    case CRYPT_SESSINFO_USERNAME: return give(user_);
    case CRYPT_SESSINFO_SERVER_NAME: return give(server_name_);
    case CRYPT_SESSINFO_SERVER_FINGERPRINT_SHA1:
        return have_fingerprint_
                   ? give(std::string(reinterpret_cast<const char *>(sha1_), sizeof sha1_))
                   : static_cast<int>(CRYPT_ERROR_NOTINITED);
    case QX_SESSINFO_SERVER_FINGERPRINT_SHA256:
        return have_fingerprint_
                   ? give(std::string(reinterpret_cast<const char *>(sha256_), sizeof sha256_))
                   : static_cast<int>(CRYPT_ERROR_NOTINITED);
    case QX_SESSINFO_SERVER_KEY_TYPE: return give(key_type_);
    case QX_SESSINFO_CIPHER: return give(cipher_);
    case QX_SESSINFO_MAC: return give(mac_);
    case CRYPT_SESSINFO_SSH_CHANNEL_TYPE:
    case CRYPT_SESSINFO_SSH_CHANNEL_ARG1:
    case CRYPT_SESSINFO_SSH_PTY_TERM:
        if (c == nullptr)
            return CRYPT_ERROR_NOTFOUND;
        return give(attribute == CRYPT_SESSINFO_SSH_CHANNEL_TYPE   ? c->type
                    : attribute == CRYPT_SESSINFO_SSH_CHANNEL_ARG1 ? c->arg1
                                                                   : c->term);
    default: return CRYPT_ERROR_NOTAVAIL;
    }
}

int ssh_session::delete_attribute(int attribute) {
    switch (attribute) {
    case CRYPT_SESSINFO_PASSWORD: cleanse(&password_); return CRYPT_OK;
    case CRYPT_SESSINFO_PRIVATEKEY: cleanse(&key_pem_); return CRYPT_OK;
    case CRYPT_ATTRIBUTE_ERRORMESSAGE: error_.clear(); return CRYPT_OK;
    default: return CRYPT_ERROR_NOTAVAIL;
    }
}

// ---- Data ----

int ssh_session::push(const void *data, int length, int *done) {
    if (phase_ != phase::active)
        return CRYPT_ERROR_NOTINITED;
    if (dead_code_ != 0)
        return dead_code_ == CRYPT_ERROR_COMPLETE ? CRYPT_ERROR_COMPLETE : CRYPT_ERROR_WRITE;
    channel *c = selected();
    if (c == nullptr || c->state != channel_state::open)
        return CRYPT_ERROR_NOTFOUND;
    LIBSSH2_CHANNEL *ch = c->handle;
    const auto *bytes = static_cast<const char *>(data);
    long rc = finish_packet(
        [&] { return static_cast<long>(libssh2_channel_write(ch, bytes, size_t(length))); });
    // A write reads the packets waiting on the socket too, looking for window adjustments.
    note_received();
    if (rc >= 0) {
        *done = static_cast<int>(rc);
        return CRYPT_OK;
    }
    if (rc == LIBSSH2_ERROR_EAGAIN)
        return CRYPT_OK; // the peer's window is closed; nothing is pending
    if (rc == k_gave_up) {
        // A packet half sent can never be finished: the connection is unusable.
        mark_dead(CRYPT_ERROR_WRITE);
        return CRYPT_ERROR_WRITE;
    }
    return fail(static_cast<int>(rc), WRITING, "Unable to send data");
}

int ssh_session::pop(void *data, int length, int *done) {
    if (phase_ != phase::active)
        return CRYPT_ERROR_NOTINITED;
    if (dead_code_ != 0)
        return dead_code_;
    const size_t count = channels_.size();
    for (size_t i = 0; i < count; ++i) {
        const size_t index = (next_read_ + i) % count;
        channel &c = channels_[index];
        if (c.state != channel_state::open)
            continue;
        long rc = finish_packet([&] {
            return static_cast<long>(
                libssh2_channel_read(c.handle, static_cast<char *>(data), size_t(length)));
        });
        if (rc > 0) {
            *done = static_cast<int>(rc);
            current_ = static_cast<int>(index);
            // Taking turns keeps a busy terminal from starving a subsystem channel.
            next_read_ = index + 1;
            maybe_held_.store(true);
            return CRYPT_OK;
        }
        if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN)
            continue; // nothing, or the channel's end (seen through its liveness)
        if (rc == k_gave_up)
            return mark_dead(CRYPT_ERROR_READ);
        int code = fail(static_cast<int>(rc), READING, "Unable to read data");
        if (code != CRYPT_ERROR_NOTFOUND)
            return code;
    }
    maybe_held_.store(false);
    return CRYPT_ERROR_TIMEOUT;
}

int ssh_session::flush() { return dead_code_; }

int ssh_session::wait_data(int ms) {
    if (maybe_held_.load())
        return 1;
    const int fd = sock_.load();
    if (fd < 0)
        return -1;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r;
    do {
        r = poll(p, 2, ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || (p[0].revents & (POLLERR | POLLNVAL)) != 0)
        return -1;
    if ((p[1].revents & POLLIN) != 0) {
        uint64_t count;
        ssize_t ignored = read(wake_fd_, &count, sizeof count);
        (void)ignored;
        return 1;
    }
    // End of stream (POLLHUP) counts as readable: the next pop finds out.
    return (p[0].revents & (POLLIN | POLLHUP)) != 0 ? 1 : 0;
}

// ---- Tear-down ----

void ssh_session::teardown() {
    if (s_ == nullptr)
        return;
    const int fd = sock_.load();
    if (fd >= 0 && phase_ != phase::created && dead_code_ == 0) {
        // A polite goodbye, but never a long wait for it.
        const auto deadline =
            steady::now() + std::chrono::milliseconds(write_timeout_ == 0 ? 500 : 2000);
        run([&] { return libssh2_session_disconnect(s_, "Closed by the client"); }, deadline);
    }
    // Every later step of the library fails at once on a shut socket instead of waiting.
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
    for (int tries = 0; tries < 100 && libssh2_session_free(s_) == LIBSSH2_ERROR_EAGAIN; ++tries)
        usleep(1000);
    s_ = nullptr;
    // Whatever the library left behind goes with the session, cleansed: it may be key material.
    heap.cleansing.store(true);
    heap.release_all();
    for (auto &c : channels_) {
        c.handle = nullptr;
        c.state = channel_state::closed;
    }
    cleanse(&password_);
    cleanse(&key_pem_);
}

} // namespace

std::unique_ptr<session_backend> make_ssh_session() {
    auto session = std::make_unique<ssh_session>();
    if (!session->usable())
        return nullptr;
    return session;
}

} // namespace qxcrypt::detail
