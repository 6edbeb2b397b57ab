// The crypto layer's common part: life cycle, the table of handles, attribute calls routed to the
// session back ends, and the RSA key contexts, keysets and key file made with OpenSSL.
#include "quillex/crypt_session.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qxcrypt {
namespace {

// ---- Objects and their handles ----

struct object {
    // Every public call that reads or changes an object holds this. The table lookup takes
    // g_table_mutex and releases it before this one is locked.
    std::mutex mutex; // held for every call on the object
    // The text of the last failure, returned through CRYPT_ATTRIBUTE_ERRORMESSAGE for contexts and
    // keysets.
    std::string error_text;
    virtual ~object() = default;
};

// type is the type given at creation; cryptDestroySession moves the backend out, so later calls
// through a held object find it gone.
struct session_object final : object {
    int type = 0;
    std::shared_ptr<detail::session_backend> backend; // NULL once destroyed
};

// key stays null until cryptGenerateKey or cryptGetPrivateKey fills it; the destructor frees it
// when the last reference goes.
struct context_object final : object {
    EVP_PKEY *key = nullptr;
    std::string label;
    int key_bytes = 384; // 3072 bits unless the caller asks for another size
    ~context_object() override { EVP_PKEY_free(key); }
};

// path is where the key file belongs; options is CRYPT_KEYOPT_READONLY or CRYPT_KEYOPT_CREATE, as
// checked at open.
struct keyset_object final : object {
    std::string path;
    int options = 0;
    std::string temp_path; // the key written by cryptAddPrivateKey, waiting for the close
};

// Guards g_objects, g_next_handle and g_init_count.
std::mutex g_table_mutex;
// Objects are shared, so a call that found one keeps it alive even if another thread takes it out
// of the table meanwhile.
std::unordered_map<int, std::shared_ptr<object>> g_objects;
// Handles start at 1 and go back to 1 after INT_MAX, so a handle is never 0 or negative.
int g_next_handle = 1;
int g_init_count = 0; // under g_table_mutex
// OpenSSL is initialised once per process; g_library_ok keeps that result for every later
// cryptInit.
std::once_flag g_library_once;
bool g_library_ok = false;

// Returns null both for an unknown handle and for a handle of another kind, since
// dynamic_pointer_cast fails on a mismatch. The public calls use this to try each kind in turn.
template <class T> std::shared_ptr<T> find(int handle) {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    auto it = g_objects.find(handle);
    if (it == g_objects.end())
        return nullptr;
    return std::dynamic_pointer_cast<T>(it->second);
}

std::shared_ptr<object> find_any(int handle) { return find<object>(handle); }

// New objects are refused while no cryptInit is outstanding.
int add_object(std::shared_ptr<object> obj, int *handle) {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    if (g_init_count == 0)
        return CRYPT_ERROR_NOTINITED;
    int h = g_next_handle;
    g_next_handle = g_next_handle == INT_MAX ? 1 : g_next_handle + 1;
    g_objects[h] = std::move(obj);
    *handle = h;
    return CRYPT_OK;
}

// The handle is removed from the table before the object is torn down, so no new call can find it;
// calls that already hold the pointer finish on it.
std::shared_ptr<object> take_object(int handle) {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    auto it = g_objects.find(handle);
    if (it == g_objects.end())
        return nullptr;
    auto obj = std::move(it->second);
    g_objects.erase(it);
    return obj;
}

bool initialised() {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    return g_init_count > 0;
}

// The text of the first error OpenSSL queued on this thread (its queue is per thread, so it is
// read here, on the failing thread), and whether it says the pass phrase was wrong.
std::string openssl_error(bool *bad_decrypt = nullptr) {
    // ERR_peek_error leaves the first error queued, so the loop below can still scan the whole
    // queue.
    unsigned long first = ERR_peek_error();
    char text[256] = "";
    if (first != 0)
        ERR_error_string_n(first, text, sizeof text);
    if (bad_decrypt != nullptr) {
        *bad_decrypt = false;
        // Every queued error is checked, not just the first, because the decryption failure may
        // sit anywhere in the stack.
        for (unsigned long e; (e = ERR_get_error()) != 0;)
            if (ERR_GET_REASON(e) == EVP_R_BAD_DECRYPT || ERR_GET_REASON(e) == PEM_R_BAD_DECRYPT ||
                ERR_GET_REASON(e) == PEM_R_BAD_PASSWORD_READ)
                *bad_decrypt = true;
    }
    // The queue is always emptied, so a later call on this thread starts clean.
    ERR_clear_error();
    return text[0] != '\0' ? std::string(text) : std::string("unknown OpenSSL error");
}

// ---- The SSH form of an RSA public key ----

void put_u32(std::string *b, uint32_t v) {
    // Writes big-endian with shifts of 24, 16, 8 and 0; for example, 7 becomes 00 00 00 07.
    for (int shift = 24; shift >= 0; shift -= 8)
        b->push_back(static_cast<char>((v >> shift) & 0xFF));
}

// An SSH string is a four-byte length followed by the bytes themselves.
void put_string(std::string *b, const void *p, size_t n) {
    put_u32(b, static_cast<uint32_t>(n));
    b->append(static_cast<const char *>(p), n);
}

// An mpint of a non-negative number: big-endian, with a 0x00 in front when the top bit is set.
bool put_mpint(std::string *b, const BIGNUM *v) {
    // A spare zero byte sits in front of the number's bytes and is kept only when it is needed as
    // a sign byte.
    std::vector<unsigned char> m(static_cast<size_t>(BN_num_bytes(v)) + 1, 0);
    int n = BN_bn2bin(v, m.data() + 1);
    if (n < 0)
        return false;
    // Example: e = 65537 gives 01 00 01; its top bit is clear, so start is 1 and the length is 3.
    // An n whose first byte is 0xC3 keeps the 0x00 and gets BN_num_bytes + 1 bytes. A zero value
    // gives an empty string.
    size_t start = (n > 0 && (m[1] & 0x80) != 0) ? 0 : 1;
    put_string(b, m.data() + start, static_cast<size_t>(n) + 1 - start);
    return true;
}

// u32 length of the rest, string "ssh-rsa", mpint e, mpint n.
bool ssh_wire_pubkey(EVP_PKEY *key, std::string *out) {
    // get_bn_param allocates both numbers; they are freed whatever the outcome, and BN_free
    // accepts null.
    BIGNUM *n = nullptr, *e = nullptr;
    bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    std::string blob;
    if (ok) {
        put_string(&blob, "ssh-rsa", 7);
        ok = put_mpint(&blob, e) && put_mpint(&blob, n);
    }
    BN_free(n);
    BN_free(e);
    // out is left untouched on failure.
    if (!ok)
        return false;
    out->clear();
    // The result is the blob preceded by its own length, which makes it one SSH string itself.
    put_u32(out, static_cast<uint32_t>(blob.size()));
    out->append(blob);
    return true;
}

// The private key as unencrypted PKCS#8 PEM, for the session that offers it.
bool private_pem(EVP_PKEY *key, std::string *out) {
    // A BIO on OpenSSL's secure memory holds the unencrypted key text while it is written.
    BIO *bio = BIO_new(BIO_s_secmem());
    if (bio == nullptr)
        return false;
    // With no cipher and no pass phrase, the PEM is unencrypted; set_private_key cleanses its copy
    // after use.
    bool ok = PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (ok) {
        char *data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        out->assign(data, static_cast<size_t>(len));
    }
    BIO_free(bio);
    return ok;
}

// ---- Key file ----

bool fsync_directory_of(const std::string &path) {
    // The directory is "." for a bare name, "/" for a file in the root, and otherwise everything
    // before the last slash; for example, "keys/id" gives "keys".
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Syncing the directory makes its new entry, such as the one a rename made, durable.
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Writes the key, encrypted with the pass phrase, into a new file beside `path` that only its
// owner may read from the first byte; synced. The new file's name, or empty.
std::string write_key_file(const std::string &path, EVP_PKEY *key, const char *pass,
                           std::string *error) {
    // mkostemp replaces the six X characters in place, so it needs a writable NUL-terminated copy
    // of the name.
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC); // O_EXCL, mode 0600
    if (fd < 0) {
        *error = std::string("cannot create a file beside the key file: ") + strerror(errno);
        return {};
    }
    // temp now holds the name mkostemp actually chose.
    temp = name.data();
    // Once fdopen succeeds, fclose also closes fd, so on that path fd is not closed separately.
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        unlink(temp.c_str());
        *error = "cannot write the key file";
        return {};
    }
    // PBES2 with PBKDF2-HMAC-SHA256 and AES-256-CBC, OpenSSL's PKCS#8 defaults.
    bool ok = PEM_write_PKCS8PrivateKey(f, key, EVP_aes_256_cbc(), const_cast<char *>(pass),
                                        static_cast<int>(strlen(pass)), nullptr, nullptr) == 1;
    if (!ok)
        *error = openssl_error();
    // The key is flushed from stdio and synced to disk before it counts as written; fsync can
    // still use fd because fclose has not yet run.
    ok = ok && fflush(f) == 0 && fsync(fd) == 0;
    if (fclose(f) != 0)
        ok = false;
    // Any failure removes the partly written file. The strerror text is used only when nothing set
    // an error before.
    if (!ok) {
        if (error->empty())
            *error = std::string("cannot write the key file: ") + strerror(errno);
        unlink(temp.c_str());
        return {};
    }
    return temp;
}

// Moves the new key file into place; never replaces a file that exists by now.
bool place_key_file(const std::string &temp, const std::string &path, std::string *error) {
    // RENAME_NOREPLACE makes the rename fail if a file has appeared at path since cryptKeysetOpen
    // checked; the new file is then removed.
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        *error = std::string("cannot put the key file in place: ") + strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    // A failure to sync the directory is ignored, because the key is already in place.
    fsync_directory_of(path);
    return true;
}

} // namespace

// ---- Life cycle ----

int cryptInit() {
    // When OpenSSL initialisation fails once, every cryptInit fails.
    std::call_once(g_library_once, [] { g_library_ok = OPENSSL_init_ssl(0, nullptr) == 1; });
    if (!g_library_ok)
        return CRYPT_ERROR_FAILED;
    std::lock_guard<std::mutex> guard(g_table_mutex);
    // The count of outstanding inits; objects can be added only while it is above zero.
    ++g_init_count;
    return CRYPT_OK;
}

int cryptEnd() {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    // An extra cryptEnd does nothing, and objects still in the table are not destroyed by it.
    if (g_init_count > 0)
        --g_init_count;
    // The library itself stays initialised: a session of another user of the layer may still be
    // alive.
    return CRYPT_OK;
}

// Only the slow-poll request is accepted, and the data pointer is ignored.
int cryptAddRandom(const void *, int length) {
    if (length != CRYPT_RANDOM_SLOWPOLL)
        return CRYPT_ERROR_PARAM2;
    // OpenSSL seeds itself from the operating system; a poll here only refreshes it.
    return RAND_poll() == 1 ? CRYPT_OK : CRYPT_ERROR_FAILED;
}

// ---- Sessions ----

int cryptCreateSession(int *session, int, int type) {
    // *session is set to -1 before any later check, so no failure leaves an old handle in it.
    if (session == nullptr)
        return CRYPT_ERROR_PARAM1;
    *session = -1;
    if (!initialised())
        return CRYPT_ERROR_NOTINITED;
    auto obj = std::make_shared<session_object>();
    obj->type = type;
    // A bad_alloc from make_tls_session and a null back end both map to CRYPT_ERROR_MEMORY.
    try {
        if (type == CRYPT_SESSION_SSH)
            return CRYPT_ERROR_NOTAVAIL; // no SSH library in this build
        else if (type == CRYPT_SESSION_TLS)
            obj->backend = detail::make_tls_session();
        else
            return CRYPT_ERROR_PARAM3;
    } catch (const std::bad_alloc &) {
        return CRYPT_ERROR_MEMORY;
    }
    if (obj->backend == nullptr)
        return CRYPT_ERROR_MEMORY;
    return add_object(obj, session);
}

// The object leaves the table first. Teardown runs under the object's mutex, so it waits for any
// call in progress on the session. The back end itself goes when its last shared_ptr is released,
// which may happen in cryptWaitData.
int cryptDestroySession(int session) {
    auto obj = std::dynamic_pointer_cast<session_object>(take_object(session));
    if (obj == nullptr)
        return CRYPT_ERROR_PARAM1;
    std::shared_ptr<detail::session_backend> backend;
    {
        std::lock_guard<std::mutex> guard(obj->mutex);
        backend = std::move(obj->backend);
        if (backend != nullptr)
            backend->teardown();
    }
    return CRYPT_OK;
}

int cryptSetStopTest(int session, bool (*stop)()) {
    auto obj = find<session_object>(session);
    if (obj == nullptr)
        return CRYPT_ERROR_PARAM1;
    std::lock_guard<std::mutex> guard(obj->mutex);
    if (obj->backend == nullptr)
        return CRYPT_ERROR_PARAM1;
    obj->backend->stop_test = stop;
    return CRYPT_OK;
}

// ---- Attributes ----

namespace {

// Only the key size can be set, and only before a key exists; the value is in bytes, from 128 to
// 2048.
int context_set(context_object &ctx, int attribute, int value) {
    if (attribute != CRYPT_CTXINFO_KEYSIZE)
        return CRYPT_ERROR_NOTAVAIL;
    if (ctx.key != nullptr)
        return CRYPT_ERROR_INITED;
    if (value < 128 || value > 2048) // 1024 to 16384 bits
        return CRYPT_ERROR_PARAM3;
    ctx.key_bytes = value;
    return CRYPT_OK;
}

int context_get_string(context_object &ctx, int attribute, std::string *out) {
    switch (attribute) {
    case CRYPT_CTXINFO_LABEL:
        if (ctx.label.empty())
            return CRYPT_ERROR_NOTFOUND;
        *out = ctx.label;
        return CRYPT_OK;
    case CRYPT_CTXINFO_SSH_WIRE_PUBKEY:
        if (ctx.key == nullptr)
            return CRYPT_ERROR_NOTINITED;
        if (!ssh_wire_pubkey(ctx.key, out)) {
            ctx.error_text = openssl_error();
            return CRYPT_ERROR_FAILED;
        }
        return CRYPT_OK;
    case CRYPT_ATTRIBUTE_ERRORMESSAGE:
        if (ctx.error_text.empty())
            return CRYPT_ERROR_NOTFOUND;
        *out = ctx.error_text;
        return CRYPT_OK;
    default: return CRYPT_ERROR_NOTAVAIL;
    }
}

// Copies `text` out by the cryptGetAttributeString rules.
int copy_out(const std::string &text, void *value, int *length) {
    // With value null, only the length is reported. Otherwise the size in *length must hold the
    // whole text, because nothing is truncated.
    if (length == nullptr)
        return CRYPT_ERROR_PARAM4;
    if (text.size() > INT_MAX)
        return CRYPT_ERROR_FAILED;
    if (value == nullptr) {
        *length = static_cast<int>(text.size());
        return CRYPT_OK;
    }
    // Example: a 10-byte text with *length 8 fails with PARAM3 and leaves *length at 8.
    if (*length < 0 || static_cast<size_t>(*length) < text.size())
        return CRYPT_ERROR_PARAM3;
    memcpy(value, text.data(), text.size());
    *length = static_cast<int>(text.size());
    return CRYPT_OK;
}

// The session behind a handle with its mutex held, or the error for a handle that is not one.
class locked_session {
  public:
    // Holding obj_ keeps the object alive and its mutex locked for the wrapper's lifetime.
    // backend_ stays null for an unknown handle, a handle of another kind, or a destroyed session,
    // and each of these tests false.
    explicit locked_session(int handle) : obj_(find<session_object>(handle)) {
        if (obj_ != nullptr) {
            lock_ = std::unique_lock<std::mutex>(obj_->mutex);
            backend_ = obj_->backend.get();
        }
    }
    detail::session_backend *operator->() const { return backend_; }
    explicit operator bool() const { return backend_ != nullptr; }

  private:
    std::shared_ptr<session_object> obj_;
    std::unique_lock<std::mutex> lock_;
    detail::session_backend *backend_ = nullptr;
};

// The context's mutex is released before the session is locked, so the two mutexes are never held
// together. The PEM text is cleansed after the session has taken it.
int set_private_key(int session, int context) {
    auto ctx = find<context_object>(context);
    if (ctx == nullptr)
        return CRYPT_ERROR_PARAM3;
    std::string pem;
    {
        std::lock_guard<std::mutex> guard(ctx->mutex);
        if (ctx->key == nullptr)
            return CRYPT_ERROR_NOTINITED;
        if (!private_pem(ctx->key, &pem)) {
            ctx->error_text = openssl_error();
            return CRYPT_ERROR_FAILED;
        }
    }
    int rc = CRYPT_ERROR_PARAM1;
    {
        locked_session s(session);
        if (s)
            rc = s->set_attribute_string(CRYPT_SESSINFO_PRIVATEKEY, pem.data(),
                                         static_cast<int>(pem.size()));
    }
    detail::cleanse(&pem);
    return rc;
}

} // namespace

// The private-key attribute is routed first because its value is a context handle, not a number.
// Other calls go to a context, then to a session. A handle that exists but is neither, such as a
// keyset, gets NOTAVAIL; an unknown handle gets PARAM1.
int cryptSetAttribute(int object, int attribute, int value) {
    if (attribute == CRYPT_SESSINFO_PRIVATEKEY)
        return set_private_key(object, value);
    if (auto ctx = find<context_object>(object)) {
        std::lock_guard<std::mutex> guard(ctx->mutex);
        return context_set(*ctx, attribute, value);
    }
    locked_session s(object);
    if (!s)
        return find_any(object) != nullptr ? CRYPT_ERROR_NOTAVAIL : CRYPT_ERROR_PARAM1;
    return s->set_attribute(attribute, value);
}

int cryptGetAttribute(int object, int attribute, int *value) {
    if (value == nullptr)
        return CRYPT_ERROR_PARAM3;
    if (auto ctx = find<context_object>(object)) {
        std::lock_guard<std::mutex> guard(ctx->mutex);
        if (attribute != CRYPT_CTXINFO_KEYSIZE)
            return CRYPT_ERROR_NOTAVAIL;
        *value = ctx->key != nullptr ? EVP_PKEY_get_size(ctx->key) : ctx->key_bytes;
        return CRYPT_OK;
    }
    locked_session s(object);
    if (!s)
        return find_any(object) != nullptr ? CRYPT_ERROR_NOTAVAIL : CRYPT_ERROR_PARAM1;
    return s->get_attribute(attribute, value);
}

int cryptSetAttributeString(int object, int attribute, const void *value, int length) {
    if (value == nullptr || length < 0)
        return CRYPT_ERROR_PARAM3;
    if (auto ctx = find<context_object>(object)) {
        std::lock_guard<std::mutex> guard(ctx->mutex);
        if (attribute != CRYPT_CTXINFO_LABEL)
            return CRYPT_ERROR_NOTAVAIL;
        // A label is 1 to 64 bytes long and can be set only once.
        if (length < 1 || length > 64)
            return CRYPT_ERROR_PARAM4;
        if (!ctx->label.empty())
            return CRYPT_ERROR_INITED;
        ctx->label.assign(static_cast<const char *>(value), static_cast<size_t>(length));
        return CRYPT_OK;
    }
    if (attribute == CRYPT_SESSINFO_PRIVATEKEY)
        return CRYPT_ERROR_PARAM2; // a key is passed as a context, never as text
    locked_session s(object);
    if (!s)
        return find_any(object) != nullptr ? CRYPT_ERROR_NOTAVAIL : CRYPT_ERROR_PARAM1;
    return s->set_attribute_string(attribute, value, length);
}

// Each kind fills text under its own mutex, and the copy into the caller's buffer happens after
// that lock is released.
int cryptGetAttributeString(int object, int attribute, void *value, int *length) {
    std::string text;
    int rc;
    if (auto ctx = find<context_object>(object)) {
        std::lock_guard<std::mutex> guard(ctx->mutex);
        rc = context_get_string(*ctx, attribute, &text);
    } else if (auto ks = find<keyset_object>(object)) {
        std::lock_guard<std::mutex> guard(ks->mutex);
        if (attribute != CRYPT_ATTRIBUTE_ERRORMESSAGE)
            return CRYPT_ERROR_NOTAVAIL;
        if (ks->error_text.empty())
            return CRYPT_ERROR_NOTFOUND;
        text = ks->error_text;
        rc = CRYPT_OK;
    } else {
        locked_session s(object);
        if (!s)
            return CRYPT_ERROR_PARAM1;
        rc = s->get_attribute_string(attribute, &text);
    }
    if (rc != CRYPT_OK)
        return rc;
    return copy_out(text, value, length);
}

int cryptDeleteAttribute(int object, int attribute) {
    locked_session s(object);
    if (!s)
        return find_any(object) != nullptr ? CRYPT_ERROR_NOTAVAIL : CRYPT_ERROR_PARAM1;
    return s->delete_attribute(attribute);
}

// ---- Data ----

int cryptPushData(int session, const void *data, int length, int *done) {
    // *done is zeroed before the other checks, so it is defined on every later error return.
    if (done == nullptr)
        return CRYPT_ERROR_PARAM4;
    *done = 0;
    if (data == nullptr || length < 0)
        return CRYPT_ERROR_PARAM2;
    locked_session s(session);
    if (!s)
        return CRYPT_ERROR_PARAM1;
    // An empty push succeeds without reaching the back end.
    return length == 0 ? CRYPT_OK : s->push(data, length, done);
}

int cryptPopData(int session, void *data, int length, int *done) {
    if (done == nullptr)
        return CRYPT_ERROR_PARAM4;
    *done = 0;
    // A pop needs room for at least one byte.
    if (data == nullptr || length < 1)
        return CRYPT_ERROR_PARAM2;
    locked_session s(session);
    if (!s)
        return CRYPT_ERROR_PARAM1;
    return s->pop(data, length, done);
}

int cryptFlushData(int session) {
    locked_session s(session);
    if (!s)
        return CRYPT_ERROR_PARAM1;
    return s->flush();
}

// Returns -1 for an unknown or destroyed session.
int cryptWaitData(int session, int ms) {
    std::shared_ptr<detail::session_backend> backend;
    if (auto obj = find<session_object>(session)) {
        std::lock_guard<std::mutex> guard(obj->mutex);
        backend = obj->backend;
    }
    // Waits without the mutex, so the other threads can push meanwhile; the reference keeps the
    // back end alive even if the session is destroyed during the wait.
    return backend != nullptr ? backend->wait_data(ms) : -1;
}

// ---- Key contexts ----

int cryptCreateContext(int *context, int, int algorithm) {
    if (context == nullptr)
        return CRYPT_ERROR_PARAM1;
    *context = -1;
    // Only RSA contexts exist.
    if (algorithm != CRYPT_ALGO_RSA)
        return CRYPT_ERROR_NOTAVAIL;
    try {
        return add_object(std::make_shared<context_object>(), context);
    } catch (const std::bad_alloc &) {
        return CRYPT_ERROR_MEMORY;
    }
}

// The key is freed by context_object's destructor once the last holder lets go.
int cryptDestroyContext(int context) {
    auto obj = std::dynamic_pointer_cast<context_object>(take_object(context));
    return obj != nullptr ? CRYPT_OK : CRYPT_ERROR_PARAM1;
}

int cryptGenerateKey(int context) {
    auto ctx = find<context_object>(context);
    if (ctx == nullptr)
        return CRYPT_ERROR_PARAM1;
    std::lock_guard<std::mutex> guard(ctx->mutex);
    if (ctx->key != nullptr)
        return CRYPT_ERROR_INITED;
    // key_bytes times 8 gives the bits, so the default of 384 gives 3072.
    ctx->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(ctx->key_bytes) * 8);
    if (ctx->key == nullptr) {
        ctx->error_text = openssl_error();
        return CRYPT_ERROR_FAILED;
    }
    return CRYPT_OK;
}

// ---- Keysets ----

int cryptKeysetOpen(int *keyset, int, int type, const char *path, int options) {
    if (keyset == nullptr)
        return CRYPT_ERROR_PARAM1;
    *keyset = -1;
    if (type != CRYPT_KEYSET_FILE)
        return CRYPT_ERROR_PARAM3;
    if (path == nullptr || path[0] == '\0')
        return CRYPT_ERROR_PARAM4;
    struct stat st;
    // Read-only needs an existing readable regular file. Create needs nothing at all at the path,
    // and because lstat is used, a dangling symbolic link also counts as present.
    if (options == CRYPT_KEYOPT_READONLY) {
        if (access(path, R_OK) != 0 || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
            return CRYPT_ERROR_OPEN;
    } else if (options == CRYPT_KEYOPT_CREATE) {
        // Whatever is there (a file we cannot read, one in another format) is never replaced.
        if (lstat(path, &st) == 0 || errno != ENOENT)
            return CRYPT_ERROR_OPEN;
    } else {
        return CRYPT_ERROR_PARAM5;
    }
    auto ks = std::make_shared<keyset_object>();
    ks->path = path;
    ks->options = options;
    return add_object(ks, keyset);
}

// A key added with cryptAddPrivateKey reaches path only here; closing a keyset with no key added
// leaves the disk untouched. The error text from place_key_file is discarded with the object.
int cryptKeysetClose(int keyset) {
    auto ks = std::dynamic_pointer_cast<keyset_object>(take_object(keyset));
    if (ks == nullptr)
        return CRYPT_ERROR_PARAM1;
    std::lock_guard<std::mutex> guard(ks->mutex);
    if (ks->temp_path.empty())
        return CRYPT_OK;
    std::string error;
    return place_key_file(ks->temp_path, ks->path, &error) ? CRYPT_OK : CRYPT_ERROR_WRITE;
}

int cryptGetPrivateKey(int keyset, int *context, int id_type, const void *name,
                       const char *password) {
    if (context == nullptr)
        return CRYPT_ERROR_PARAM2;
    *context = -1;
    auto ks = find<keyset_object>(keyset);
    if (ks == nullptr)
        return CRYPT_ERROR_PARAM1;
    if (id_type != CRYPT_KEYID_NAME || name == nullptr)
        return CRYPT_ERROR_PARAM3;
    if (password == nullptr)
        return CRYPT_ERROR_PARAM5;
    std::lock_guard<std::mutex> guard(ks->mutex);
    // The "e" in the mode opens the file close-on-exec.
    FILE *f = fopen(ks->path.c_str(), "re");
    if (f == nullptr) {
        ks->error_text = std::string("cannot open the key file: ") + strerror(errno);
        return CRYPT_ERROR_OPEN;
    }
    // The queue is cleared first, so openssl_error reports only this read's errors.
    ERR_clear_error();
    // With no callback, OpenSSL's default uses the user-data argument as the pass phrase.
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char *>(password));
    fclose(f);
    if (key == nullptr) {
        bool bad_decrypt = false;
        ks->error_text = openssl_error(&bad_decrypt);
        // A file of another format (for example a PKCS#15 keyset) is reported, never rewritten.
        return bad_decrypt ? CRYPT_ERROR_WRONGKEY : CRYPT_ERROR_BADDATA;
    }
    if (EVP_PKEY_is_a(key, "RSA") != 1) {
        EVP_PKEY_free(key);
        ks->error_text = "the key file holds a key that is not RSA";
        return CRYPT_ERROR_BADDATA;
    }
    auto ctx = std::make_shared<context_object>();
    ctx->key = key;
    // The label is the given name, read only up to 64 bytes to match the label limit.
    ctx->label.assign(static_cast<const char *>(name),
                      strnlen(static_cast<const char *>(name), 64));
    return add_object(ctx, context);
}

// Needs a keyset opened with CRYPT_KEYOPT_CREATE, a context that holds a key, and a non-empty
// password. The keyset's mutex is taken before the context's.
int cryptAddPrivateKey(int keyset, int context, const char *password) {
    auto ks = find<keyset_object>(keyset);
    if (ks == nullptr)
        return CRYPT_ERROR_PARAM1;
    auto ctx = find<context_object>(context);
    if (ctx == nullptr)
        return CRYPT_ERROR_PARAM2;
    if (password == nullptr || password[0] == '\0')
        return CRYPT_ERROR_PARAM3;
    std::lock_guard<std::mutex> guard(ks->mutex);
    if (ks->options != CRYPT_KEYOPT_CREATE)
        return CRYPT_ERROR_PERMISSION;
    if (!ks->temp_path.empty())
        return CRYPT_ERROR_INITED; // one key per file
    std::lock_guard<std::mutex> key_guard(ctx->mutex);
    if (ctx->key == nullptr)
        return CRYPT_ERROR_NOTINITED;
    // The new file waits under temp_path until cryptKeysetClose. error_text is filled only when
    // the write fails.
    ks->temp_path = write_key_file(ks->path, ctx->key, password, &ks->error_text);
    return ks->temp_path.empty() ? CRYPT_ERROR_WRITE : CRYPT_OK;
}

namespace detail {

// OPENSSL_cleanse zeroes the bytes in a way the compiler cannot remove, and then the string is
// emptied; a null pointer is accepted.
void cleanse(std::string *secret) {
    if (secret != nullptr && !secret->empty())
        OPENSSL_cleanse(secret->data(), secret->size());
    if (secret != nullptr)
        secret->clear();
}

} // namespace detail
} // namespace qxcrypt
