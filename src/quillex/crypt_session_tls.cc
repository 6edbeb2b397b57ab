// The TLS client session of the crypto layer (OpenSSL 3).
//
// The handshake runs on the caller's socket, switched to non-blocking, with a bounded wait that
// honours the session's stop test. The certificate is always evaluated (chain against the system
// store, which SSL_CERT_FILE / SSL_CERT_DIR may point elsewhere, and the server name) but the
// handshake does not fail on it: the caller reads the result and the key's pin and decides (a
// self-signed board is trusted on first use). TLS 1.2 at least; the name goes out as SNI only when
// it is a name, never for an address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "quillex/crypt_session.h"

namespace qxcrypt::detail {
namespace {

// Bytes the session reads from the socket at a time (a few full records).
constexpr size_t k_read_ahead = 64 * 1024;

// Sends with MSG_NOSIGNAL: the stock socket BIO's write raises SIGPIPE when the peer has gone,
// which would end the host process.
int nosignal_write(BIO *bio, const char *data, int length) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    BIO_clear_retry_flags(bio);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

BIO_METHOD *nosignal_socket_method() {
    static BIO_METHOD *method = [] {
        const BIO_METHOD *base = BIO_s_socket();
        BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (m == nullptr)
            return m;
        BIO_meth_set_write(m, nosignal_write);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

// The text of the first error OpenSSL queued on this thread (the queue is per thread, so it is
// read here, on the failing call's thread), and the queue emptied.
std::string take_openssl_error(const char *fallback) {
    unsigned long first = ERR_peek_error();
    char text[256] = "";
    if (first != 0)
        ERR_error_string_n(first, text, sizeof text);
    ERR_clear_error();
    return text[0] != '\0' ? std::string(text) : std::string(fallback);
}

bool is_address(const std::string &name) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

class tls_session final : public session_backend {
  public:
    ~tls_session() override { teardown(); }

    int set_attribute(int attribute, int value) override {
        switch (attribute) {
        case CRYPT_PROPERTY_OWNER: return CRYPT_OK; // no thread binding
        case CRYPT_OPTION_NET_READTIMEOUT:
        case CRYPT_OPTION_NET_WRITETIMEOUT:
            if (value < 0 || value > 300)
                return CRYPT_ERROR_PARAM3;
            return CRYPT_OK; // reads never wait here; the handshake has its own bound
        case CRYPT_SESSINFO_NETWORKSOCKET:
            if (value < 0)
                return CRYPT_ERROR_PARAM3;
            if (ssl_ != nullptr)
                return CRYPT_ERROR_INITED;
            sock_ = value;
            return CRYPT_OK;
        case CRYPT_SESSINFO_ACTIVE:
            if (value != 0)
                return activate();
            if (ssl_ != nullptr && !gone_.load()) {
                SSL_shutdown(ssl_); // sends close_notify once; never waits for the answer
                ERR_clear_error();
            }
            gone_ = true;
            return CRYPT_OK;
        default: return CRYPT_ERROR_NOTAVAIL;
        }
    }

    int get_attribute(int attribute, int *value) override {
        switch (attribute) {
        case CRYPT_SESSINFO_ACTIVE: *value = active_ && !gone_.load() ? 1 : 0; return CRYPT_OK;
        case CRYPT_SESSINFO_NETWORKSOCKET: *value = sock_; return CRYPT_OK;
        case QX_SESSINFO_TLS_READ_PENDING:
            if (!active_)
                return CRYPT_ERROR_NOTINITED;
            *value = buffered_.load() ? 1 : 0;
            return CRYPT_OK;
        case QX_SESSINFO_TLS_VERIFY_RESULT:
            if (!active_)
                return CRYPT_ERROR_NOTINITED;
            *value = static_cast<int>(verify_result_);
            return CRYPT_OK;
        default: return CRYPT_ERROR_NOTAVAIL;
        }
    }

    int set_attribute_string(int attribute, const void *value, int length) override {
        if (attribute != CRYPT_SESSINFO_SERVER_NAME)
            return CRYPT_ERROR_NOTAVAIL;
        if (length < 1 || length > 255)
            return CRYPT_ERROR_PARAM4;
        if (ssl_ != nullptr)
            return CRYPT_ERROR_INITED;
        name_.assign(static_cast<const char *>(value), static_cast<size_t>(length));
        if (name_.find('\0') != std::string::npos)
            return CRYPT_ERROR_PARAM3;
        return CRYPT_OK;
    }

    int get_attribute_string(int attribute, std::string *out) override {
        switch (attribute) {
        case CRYPT_ATTRIBUTE_ERRORMESSAGE:
            if (error_.empty())
                return CRYPT_ERROR_NOTFOUND;
            *out = error_;
            return CRYPT_OK;
        case CRYPT_SESSINFO_SERVER_NAME: *out = name_; return CRYPT_OK;
        case QX_SESSINFO_SERVER_FINGERPRINT_SHA256:
            if (!active_)
                return CRYPT_ERROR_NOTINITED;
            *out = spki_sha256_;
            return CRYPT_OK;
        case QX_SESSINFO_TLS_VERIFY_TEXT:
            if (!active_)
                return CRYPT_ERROR_NOTINITED;
            *out = verify_text_;
            return CRYPT_OK;
        case QX_SESSINFO_CIPHER:
            if (!active_)
                return CRYPT_ERROR_NOTINITED;
            *out = std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
            return CRYPT_OK;
        default: return CRYPT_ERROR_NOTAVAIL;
        }
    }

    int delete_attribute(int) override { return CRYPT_ERROR_NOTAVAIL; }

    int push(const void *data, int length, int *done) override {
        if (!active_)
            return CRYPT_ERROR_NOTINITED;
        if (gone_.load())
            return CRYPT_ERROR_WRITE;
        ERR_clear_error();
        int n = SSL_write(ssl_, data, length);
        if (n > 0) {
            *done = n;
            return CRYPT_OK;
        }
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return CRYPT_ERROR_TIMEOUT; // the same bytes again later
        error_ = take_openssl_error(e == SSL_ERROR_SYSCALL ? strerror(errno) : "TLS write failed");
        gone_ = true;
        return e == SSL_ERROR_ZERO_RETURN ? CRYPT_ERROR_COMPLETE : CRYPT_ERROR_WRITE;
    }

    int pop(void *data, int length, int *done) override {
        if (!active_)
            return CRYPT_ERROR_NOTINITED;
        if (gone_.load())
            return closed_by_peer_ ? CRYPT_ERROR_COMPLETE : CRYPT_ERROR_READ;
        // One SSL_read gives one record; the read-ahead often holds several. They are all taken
        // while there is room, so that the caller hands them on in one piece.
        auto *out = static_cast<uint8_t *>(data);
        int total = 0;
        int e = SSL_ERROR_NONE;
        do {
            ERR_clear_error();
            int n = SSL_read(ssl_, out + total, length - total);
            if (n > 0) {
                total += n;
                continue;
            }
            e = SSL_get_error(ssl_, n);
            break;
        } while (total < length && SSL_has_pending(ssl_) == 1);
        // Bytes of a record that did not fit stay inside OpenSSL, where no poll of the socket
        // sees them: wait_data must report them as readable.
        buffered_ = SSL_has_pending(ssl_) == 1;
        if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (total == 0)
                return CRYPT_ERROR_TIMEOUT;
            *done = total;
            return CRYPT_OK;
        }
        // The session ended: the bytes read before the end are delivered first, and the next pop
        // reports the end (wait_data reports it as readable).
        gone_ = true;
        buffered_ = false;
        if (e == SSL_ERROR_ZERO_RETURN)
            closed_by_peer_ = true;
        else
            error_ = take_openssl_error(e == SSL_ERROR_SYSCALL && errno != 0 ? strerror(errno)
                                                                             : "connection closed");
        if (total > 0) {
            *done = total;
            return CRYPT_OK;
        }
        return closed_by_peer_ ? CRYPT_ERROR_COMPLETE : CRYPT_ERROR_READ;
    }

    int flush() override {
        if (!active_)
            return CRYPT_ERROR_NOTINITED;
        if (gone_.load())
            return closed_by_peer_ ? CRYPT_ERROR_COMPLETE : CRYPT_ERROR_READ;
        return CRYPT_OK; // SSL_write sends every record it makes at once
    }

    int wait_data(int ms) override {
        if (buffered_.load() || gone_.load())
            return 1;
        pollfd p{sock_, POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r > 0)
            return 1; // errors and hang-ups too: the next pop reports them
        return r == 0 || errno == EINTR ? 0 : -1;
    }

    void teardown() override {
        if (ssl_ != nullptr)
            SSL_free(ssl_); // frees the BIO as well
        ssl_ = nullptr;
        if (ctx_ != nullptr)
            SSL_CTX_free(ctx_);
        ctx_ = nullptr;
        active_ = false;
        gone_ = true;
    }

  private:
    int fail(const std::string &text, int code) {
        error_ = text;
        return code;
    }

    int activate() {
        if (active_ || ssl_ != nullptr)
            return CRYPT_ERROR_INITED;
        if (sock_ < 0)
            return fail("no socket", CRYPT_ERROR_NOTINITED);
        ERR_clear_error();
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr)
            return fail(take_openssl_error("cannot make a TLS context"), CRYPT_ERROR_MEMORY);
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (SSL_CTX_set_default_verify_paths(ctx_) != 1)
            ERR_clear_error(); // no store: every certificate then needs a pin
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr); // judged after the handshake
        SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Reads take whatever the socket holds, several records at a time, instead of a header
        // and then a body per record: half the system calls or fewer on a busy link. What is read
        // ahead counts as readable (SSL_has_pending).
        SSL_CTX_set_read_ahead(ctx_, 1);
        SSL_CTX_set_default_read_buffer_len(ctx_, k_read_ahead);
        ssl_ = SSL_new(ctx_);
        BIO_METHOD *method = nosignal_socket_method();
        BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
        if (ssl_ == nullptr || bio == nullptr) {
            BIO_free(bio);
            return fail(take_openssl_error("cannot make a TLS session"), CRYPT_ERROR_MEMORY);
        }
        BIO_set_fd(bio, sock_, BIO_NOCLOSE);
        SSL_set_bio(ssl_, bio, bio);
        if (!name_.empty()) {
            if (is_address(name_)) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name_.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl_, name_.c_str());
                SSL_set1_host(ssl_, name_.c_str());
            }
        }
        int flags = fcntl(sock_, F_GETFL);
        if (flags < 0 || fcntl(sock_, F_SETFL, flags | O_NONBLOCK) < 0)
            return fail(std::string("cannot make the socket non-blocking: ") + strerror(errno),
                        CRYPT_ERROR_FAILED);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            ERR_clear_error();
            int r = SSL_connect(ssl_);
            if (r == 1)
                break;
            int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                std::string text = take_openssl_error(e == SSL_ERROR_SYSCALL && errno != 0
                                                          ? strerror(errno)
                                                          : "the server ended the handshake");
                gone_ = true;
                return fail(text, CRYPT_ERROR_READ);
            }
            if ((stop_test != nullptr && stop_test()) ||
                std::chrono::steady_clock::now() >= deadline) {
                gone_ = true;
                return fail("TLS handshake timed out", CRYPT_ERROR_TIMEOUT);
            }
            pollfd p{sock_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            poll(&p, 1, 100);
        }
        // Records that came right behind the handshake may already sit in the read-ahead.
        buffered_ = SSL_has_pending(ssl_) == 1;
        verify_result_ = SSL_get_verify_result(ssl_);
        verify_text_ = X509_verify_cert_error_string(verify_result_);
        X509 *cert = SSL_get1_peer_certificate(ssl_);
        if (cert == nullptr) {
            gone_ = true;
            return fail("the server sent no certificate", CRYPT_ERROR_FAILED);
        }
        // The pin: SHA-256 of the DER SubjectPublicKeyInfo (what `openssl x509 -pubkey | openssl
        // pkey -pubin -outform der | sha256sum` prints), not of the bare key bits.
        unsigned char *der = nullptr;
        int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
        X509_free(cert);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned md_len = 0;
        bool ok = len > 0 && EVP_Digest(der, static_cast<size_t>(len), md, &md_len, EVP_sha256(),
                                        nullptr) == 1;
        OPENSSL_free(der);
        if (!ok) {
            gone_ = true;
            return fail(take_openssl_error("cannot hash the server key"), CRYPT_ERROR_FAILED);
        }
        spki_sha256_.assign(reinterpret_cast<const char *>(md), md_len);
        active_ = true;
        return CRYPT_OK;
    }

    int sock_ = -1;
    std::string name_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    bool active_ = false;
    std::atomic<bool> gone_{false};
    std::atomic<bool> buffered_{false};
    bool closed_by_peer_ = false;
    long verify_result_ = -1;
    std::string verify_text_;
    std::string spki_sha256_;
    std::string error_;
};

} // namespace

std::unique_ptr<session_backend> make_tls_session() { return std::make_unique<tls_session>(); }

} // namespace qxcrypt::detail
