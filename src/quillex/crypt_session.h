// The crypto layer: the one place in the core that knows the SSH and TLS libraries (libssh2 and
// OpenSSL). The connection code calls it the way it would call a session-based crypto toolkit:
// integer handles for sessions, key contexts and keysets, numbered attributes, push/pop of data,
// and the toolkit's numbered return codes. Every library result is translated into those codes
// here; none is ever passed through (the libraries' own numbers overlap them with other meanings).
//
// Files of the layer:
//   crypt_session.h       this interface (no library header is included here)
//   crypt_session.cc      life cycle, the handle table, attribute routing, key contexts, keysets
//                         and the key file
//   crypt_session_ssh.cc  the SSH client session (libssh2)
//   crypt_session_tls.cc  the TLS client session
//
// Threads: every call may come from any thread. Each object has its own mutex, held for the
// whole call and taken innermost (inside the callers' own session locks). Nothing waits with it
// held except an SSH write that must finish a packet the socket took only in part (the library
// refuses to start another packet meanwhile), and the set-up and tear-down steps of an SSH
// session, whose waits are bounded by the session's time-outs and its stop test.
#ifndef QX_QUILLEX_CRYPT_SESSION_H
#define QX_QUILLEX_CRYPT_SESSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qxcrypt {

// ---- Return codes ----
enum : int {
    CRYPT_OK = 0,
    CRYPT_ERROR_PARAM1 = -1, // a bad argument, by position (handle, attribute, value, ...)
    CRYPT_ERROR_PARAM2 = -2,
    CRYPT_ERROR_PARAM3 = -3,
    CRYPT_ERROR_PARAM4 = -4,
    CRYPT_ERROR_PARAM5 = -5,
    CRYPT_ERROR_MEMORY = -10,
    CRYPT_ERROR_NOTINITED = -11,  // the layer is not initialised, or the session is not active
    CRYPT_ERROR_INITED = -12,     // already done (a session activated twice, a label set twice)
    CRYPT_ERROR_FAILED = -15,     // the library failed for a reason of its own
    CRYPT_ERROR_NOTAVAIL = -20,   // not offered by this build (attribute, session type)
    CRYPT_ERROR_PERMISSION = -21, // the server offers no way in that we can use; a request refused
    CRYPT_ERROR_WRONGKEY = -22,   // credentials (password, key, key-file pass phrase) refused
    CRYPT_ERROR_COMPLETE = -24,   // the peer ended the session
    CRYPT_ERROR_TIMEOUT = -25,    // nothing now (non-blocking), or a time-out passed
    CRYPT_ERROR_BADDATA = -32,    // data that cannot be right (a key file that does not load)
    CRYPT_ERROR_OPEN = -40,       // a file or keyset cannot be opened or created
    CRYPT_ERROR_READ = -41,       // the connection failed while reading
    CRYPT_ERROR_WRITE = -42,      // the connection failed while writing
    CRYPT_ERROR_NOTFOUND = -43,   // no such channel, key or item
    CRYPT_ENVELOPE_RESOURCE = -50 // activation: more authentication is wanted
};

// CRYPT_UNUSED stands for "no value" (owner) and "a new one" (channel).
inline constexpr int CRYPT_UNUSED = -101;
// cryptAddRandom's "gather entropy now" request.
inline constexpr int CRYPT_RANDOM_SLOWPOLL = -301;

// ---- Object kinds ----
enum : int { CRYPT_SESSION_SSH = 1, CRYPT_SESSION_TLS = 3 };
enum : int { CRYPT_ALGO_RSA = 101 };
enum : int { CRYPT_KEYSET_FILE = 1 };
enum : int { CRYPT_KEYOPT_READONLY = 1, CRYPT_KEYOPT_CREATE = 2 };
enum : int { CRYPT_KEYID_NAME = 1 };

// ---- Attributes ----
enum : int {
    CRYPT_PROPERTY_OWNER = 3,             // set only; no effect (no thread binding)
    CRYPT_ATTRIBUTE_ERRORMESSAGE = 12,    // text of the last failure on this object
    CRYPT_OPTION_NET_READTIMEOUT = 139,   // seconds, 0 to 300
    CRYPT_OPTION_NET_WRITETIMEOUT = 140,  // seconds, 0 to 300
    CRYPT_CTXINFO_KEYSIZE = 1008,         // key size in bytes for the next generation
    CRYPT_CTXINFO_LABEL = 1016,           // text
    CRYPT_CTXINFO_SSH_WIRE_PUBKEY = 1018, // read-only: u32 length, "ssh-rsa", mpint e, mpint n
    CRYPT_SESSINFO_ACTIVE = 6001,         // 1 activates (set-up, login, channels)
    CRYPT_SESSINFO_USERNAME = 6003,
    CRYPT_SESSINFO_PASSWORD = 6004,
    CRYPT_SESSINFO_PRIVATEKEY = 6006, // a key context, offered for public-key login
    CRYPT_SESSINFO_AUTHRESPONSE = 6009,
    CRYPT_SESSINFO_SERVER_NAME = 6010,
    CRYPT_SESSINFO_SERVER_FINGERPRINT_SHA1 = 6012, // 20 bytes
    CRYPT_SESSINFO_NETWORKSOCKET = 6016,           // a connected socket the caller keeps
    CRYPT_SESSINFO_SSH_CHANNEL = 6024,        // select by number; CRYPT_UNUSED declares a new one
    CRYPT_SESSINFO_SSH_CHANNEL_TYPE = 6025,   // "session" (default) or "subsystem"
    CRYPT_SESSINFO_SSH_CHANNEL_ARG1 = 6026,   // the subsystem's name
    CRYPT_SESSINFO_SSH_CHANNEL_ACTIVE = 6028, // 1 opens the selected channel, 0 closes it
    CRYPT_SESSINFO_SSH_OPTIONS = 6030,        // 1: log in without password or key
    CRYPT_SESSINFO_SSH_PTY_TERM = 6038,       // 1 to 64 bytes, default "xterm"
    CRYPT_SESSINFO_SSH_PTY_WIDTH = 6039,      // 1 to 16383, default 80
    CRYPT_SESSINFO_SSH_PTY_HEIGHT = 6040,     // 1 to 16383, default 48
    CRYPT_SESSINFO_SSH_CHANNEL_LIVE = 6041,   // read-only: no end-of-file from the peer yet
    // This layer's own read-only session attributes.
    QX_SESSINFO_SERVER_FINGERPRINT_SHA256 = 7001, // 32 bytes (TLS: of the SubjectPublicKeyInfo)
    QX_SESSINFO_SERVER_KEY_TYPE = 7002,           // text, e.g. "ecdsa-sha2-nistp256"
    QX_SESSINFO_CIPHER = 7003,                    // text: negotiated cipher, server to client
    QX_SESSINFO_MAC = 7004,                       // text: negotiated MAC, server to client
    QX_SESSINFO_TLS_VERIFY_RESULT = 7005,         // TLS, read-only: 0 when chain and name verified
    QX_SESSINFO_TLS_VERIFY_TEXT = 7006,           // TLS, read-only: the check's result as text
    QX_SESSINFO_TLS_READ_PENDING = 7007, // TLS, read-only: 1 when the last pop left bytes inside
                                         // the session (the next pop needs no system call)
    QX_SESSINFO_SSH_KEY_EXCHANGE = 7008, // SSH, set to 1: the key exchange alone, so that the
                                         // server's key is checked before anything secret is
                                         // sent; activation then goes on from there
    QX_SESSINFO_SSH_HOSTKEY_FIRST = 7009 // SSH, text, before the key exchange: the host-key
                                         // type asked for first (the type of the key known for
                                         // the server), the others after it in the usual order
};
// SSH options (CRYPT_SESSINFO_SSH_OPTIONS).
inline constexpr int CRYPT_SSHOPTION_NONE_AUTH = 1;

// ---- Life cycle ----
// Initialises the libraries once per process; later calls only count. 0 or a negative code.
int cryptInit();
// Undoes cryptInit once no object is left; 0.
int cryptEnd();
// Asks the random pool to gather entropy (CRYPT_RANDOM_SLOWPOLL); 0.
int cryptAddRandom(const void *data, int length);

// ---- Sessions ----
int cryptCreateSession(int *session, int owner, int type);
// Ends the session (tears the protocol down with a short, bounded wait) and frees it. The socket
// stays the caller's.
int cryptDestroySession(int session);
// A test the session's bounded waits (activation, channel opening, tear-down) call about every
// 100 ms; true makes them give up with CRYPT_ERROR_TIMEOUT. NULL: none.
int cryptSetStopTest(int session, bool (*stop)());

// ---- Attributes of any object (session, context, keyset) ----
int cryptSetAttribute(int object, int attribute, int value);
int cryptGetAttribute(int object, int attribute, int *value);
int cryptSetAttributeString(int object, int attribute, const void *value, int length);
// value NULL: *length gets the length only. Otherwise *length holds the room on entry and the
// length on return (CRYPT_ERROR_PARAM3 when the room is too small).
int cryptGetAttributeString(int object, int attribute, void *value, int *length);
int cryptDeleteAttribute(int object, int attribute);

// ---- Data ----
// Sends up to length bytes on the selected channel; *done gets the count (0 when the peer's window
// is closed: nothing was sent and nothing is pending, so the caller tries again later).
int cryptPushData(int session, const void *data, int length, int *done);
// Takes received bytes without waiting: CRYPT_OK with *done > 0 (the channel they came from is
// then the selected one), CRYPT_ERROR_TIMEOUT when nothing is there.
int cryptPopData(int session, void *data, int length, int *done);
// Nothing is buffered on the way out; CRYPT_ERROR_COMPLETE or CRYPT_ERROR_READ once the session
// is known to be gone, else 0.
int cryptFlushData(int session);
// Waits up to ms for something to pop, without any lock held: 1 when a pop may deliver (bytes
// may already be held inside the session, so this returns at once after a pop that delivered or
// any other call that may have received), 0 on time-out, -1 when the socket has failed.
int cryptWaitData(int session, int ms);

// ---- Key contexts, keysets and the key file ----
int cryptCreateContext(int *context, int owner, int algorithm);
int cryptDestroyContext(int context);
int cryptGenerateKey(int context);
// The key file "ssh_keys.p15" holds one private key as encrypted PKCS#8 PEM (not PKCS#15).
// READONLY: the file must exist and be readable. CREATE: the file must not exist; the key is
// written at cryptAddPrivateKey to a new temporary file (mode 0600 from its creation, synced),
// which cryptKeysetClose moves into place without ever replacing an existing file.
int cryptKeysetOpen(int *keyset, int owner, int type, const char *path, int options);
int cryptKeysetClose(int keyset);
// The key named `name` (the file holds one key; it is returned whatever its name). A wrong pass
// phrase gives CRYPT_ERROR_WRONGKEY, a file in another format CRYPT_ERROR_BADDATA.
int cryptGetPrivateKey(int keyset, int *context, int id_type, const void *name,
                       const char *password);
int cryptAddPrivateKey(int keyset, int context, const char *password);

// ---- Inside the layer: the session back ends ----
namespace detail {

// One session of one type. The layer holds the object's mutex around every call.
class session_backend {
  public:
    virtual ~session_backend() = default;
    // Each returns CRYPT_ERROR_NOTAVAIL for an attribute it does not know.
    virtual int set_attribute(int attribute, int value) = 0;
    virtual int get_attribute(int attribute, int *value) = 0;
    virtual int set_attribute_string(int attribute, const void *value, int length) = 0;
    // Fills *out; the layer copies it out by the cryptGetAttributeString rules.
    virtual int get_attribute_string(int attribute, std::string *out) = 0;
    virtual int delete_attribute(int attribute) = 0;
    virtual int push(const void *data, int length, int *done) = 0;
    virtual int pop(void *data, int length, int *done) = 0;
    virtual int flush() = 0;
    // Called without the mutex: what cryptWaitData promises. Must be safe against the other calls.
    virtual int wait_data(int ms) = 0;
    // Ends the protocol (bounded) and frees the library's objects; the last call on the session.
    virtual void teardown() = 0;
    // The stop test of cryptSetStopTest.
    bool (*stop_test)() = nullptr;
};

std::unique_ptr<session_backend> make_ssh_session();
// The layer's code for a libssh2 result met while setting up (direction 0), reading (1) or
// writing (2). Every libssh2 result goes through it.
int ssh_result_code(int library_result, int direction);
std::unique_ptr<session_backend> make_tls_session();

// Cleanses a text holding a secret (password, pass phrase, key) before it is freed.
void cleanse(std::string *secret);

} // namespace detail
} // namespace qxcrypt

#endif
