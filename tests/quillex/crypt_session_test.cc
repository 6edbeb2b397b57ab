// The crypto layer without a server: the translation of libssh2's results, handles and
// attributes, the RSA key and its SSH wire form (checked with ssh-keygen), and the key file.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "quillex/crypt_session.h"
#include "quillexcore/checksums.h"

namespace {

using namespace qxcrypt;

class CryptLayer : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        ASSERT_EQ(cryptInit(), CRYPT_OK);
        char tmpl[] = "/tmp/qx_crypt_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        cryptEnd();
    }
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// libssh2's own numbers (libssh2.h) overlap ours with other meanings; each must be translated.
TEST(CryptCodes, LibraryResultsAreTranslated) {
    enum { SETUP = 0, READ = 1, WRITE = 2 };
    struct {
        int library, direction, expected;
    } cases[] = {
        {0, READ, CRYPT_OK},
        {-37, READ, CRYPT_ERROR_TIMEOUT},     // EAGAIN
        {-9, SETUP, CRYPT_ERROR_TIMEOUT},     // TIMEOUT
        {-13, READ, CRYPT_ERROR_COMPLETE},    // SOCKET_DISCONNECT: the peer ended it
        {-43, READ, CRYPT_ERROR_READ},        // SOCKET_RECV (our -43 is "not found")
        {-43, WRITE, CRYPT_ERROR_READ},       //   the connection is gone either way
        {-7, WRITE, CRYPT_ERROR_WRITE},       // SOCKET_SEND
        {-7, READ, CRYPT_ERROR_READ},         //   a window adjustment failed during a read
        {-18, SETUP, CRYPT_ERROR_WRONGKEY},   // AUTHENTICATION_FAILED
        {-19, SETUP, CRYPT_ERROR_WRONGKEY},   // PUBLICKEY_UNVERIFIED
        {-22, SETUP, CRYPT_ERROR_PERMISSION}, // CHANNEL_REQUEST_DENIED (our -22 is "wrong key")
        {-21, SETUP, CRYPT_ERROR_PERMISSION}, // CHANNEL_FAILURE (our -21)
        {-24, READ, CRYPT_ERROR_READ},        // CHANNEL_WINDOW_EXCEEDED (our -24 is "complete")
        {-25, READ, CRYPT_ERROR_READ},        // CHANNEL_PACKET_EXCEEDED (our -25 is "time-out")
        {-26, WRITE, CRYPT_ERROR_NOTFOUND},   // CHANNEL_CLOSED
        {-27, WRITE, CRYPT_ERROR_NOTFOUND},   // CHANNEL_EOF_SENT
        {-5, SETUP, CRYPT_ERROR_NOTAVAIL},    // KEX_FAILURE: nothing in common
        {-4, READ, CRYPT_ERROR_READ},         // INVALID_MAC
        {-14, WRITE, CRYPT_ERROR_WRITE},      // PROTO
        {-6, SETUP, CRYPT_ERROR_MEMORY},      // ALLOC
        {-39, SETUP, CRYPT_ERROR_FAILED},     // BAD_USE
        {-50, SETUP, CRYPT_ERROR_FAILED},     // something newer than this table
    };
    for (const auto &c : cases)
        EXPECT_EQ(detail::ssh_result_code(c.library, c.direction), c.expected)
            << "libssh2 " << c.library << " direction " << c.direction;
}

TEST_F(CryptLayer, HandlesAndAttributesRefuseWhatTheyDoNotKnow) {
    int session = -1;
    ASSERT_EQ(cryptCreateSession(&session, CRYPT_UNUSED, CRYPT_SESSION_SSH), CRYPT_OK);
    int value = 0;
    EXPECT_EQ(cryptGetAttribute(session, CRYPT_SESSINFO_ACTIVE, &value), CRYPT_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(cryptSetAttribute(session, CRYPT_OPTION_NET_READTIMEOUT, 301), CRYPT_ERROR_PARAM3);
    EXPECT_EQ(cryptSetAttribute(session, 4242, 1), CRYPT_ERROR_NOTAVAIL);
    // Data before activation, a channel that does not exist, a password that is empty.
    char buf[8];
    int done = 0;
    EXPECT_EQ(cryptPopData(session, buf, sizeof buf, &done), CRYPT_ERROR_NOTINITED);
    EXPECT_EQ(cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, 3), CRYPT_ERROR_NOTFOUND);
    EXPECT_EQ(cryptSetAttributeString(session, CRYPT_SESSINFO_PASSWORD, "", 0), CRYPT_ERROR_PARAM4);
    // Activation without a socket says why.
    EXPECT_EQ(cryptSetAttribute(session, CRYPT_SESSINFO_ACTIVE, 1), CRYPT_ERROR_NOTINITED);
    char text[256];
    int len = sizeof text;
    ASSERT_EQ(cryptGetAttributeString(session, CRYPT_ATTRIBUTE_ERRORMESSAGE, text, &len), CRYPT_OK);
    EXPECT_EQ(std::string(text, static_cast<size_t>(len)),
              "No network socket was given to the session");
    len = 4; // too small
    EXPECT_EQ(cryptGetAttributeString(session, CRYPT_ATTRIBUTE_ERRORMESSAGE, text, &len),
              CRYPT_ERROR_PARAM3);
    // A declared channel: pty values kept, type limited to what a channel can be.
    ASSERT_EQ(cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, CRYPT_UNUSED), CRYPT_OK);
    EXPECT_EQ(cryptGetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, &value), CRYPT_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(cryptGetAttribute(session, CRYPT_SESSINFO_SSH_PTY_HEIGHT, &value), CRYPT_OK);
    EXPECT_EQ(value, 48);
    EXPECT_EQ(cryptSetAttribute(session, CRYPT_SESSINFO_SSH_PTY_WIDTH, 16384), CRYPT_ERROR_PARAM3);
    EXPECT_EQ(cryptSetAttributeString(session, CRYPT_SESSINFO_SSH_CHANNEL_TYPE, "x11", 3),
              CRYPT_ERROR_PARAM3);
    EXPECT_EQ(cryptGetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL_LIVE, &value), CRYPT_OK);
    EXPECT_EQ(value, 1); // declared, not opened: live
    EXPECT_EQ(cryptDestroySession(session), CRYPT_OK);
    EXPECT_EQ(cryptDestroySession(session), CRYPT_ERROR_PARAM1);
    EXPECT_EQ(cryptSetAttribute(session, CRYPT_SESSINFO_ACTIVE, 1), CRYPT_ERROR_PARAM1);
    // The TLS half makes its own sessions, destroyed like the others.
    ASSERT_EQ(cryptCreateSession(&session, CRYPT_UNUSED, CRYPT_SESSION_TLS), CRYPT_OK);
    EXPECT_EQ(cryptDestroySession(session), CRYPT_OK);
    EXPECT_EQ(cryptDestroySession(session), CRYPT_ERROR_PARAM1);
}

// The host-key types the client offers in its first key-exchange packet (the second name-list
// of SSH_MSG_KEXINIT), read by a peer on the other end of a socket pair that sends its own
// identification line and then hangs up; empty when none came.
std::string offered_host_key_types(int session, int peer) {
    std::string got;
    std::thread server([&] {
        struct hang_up {
            int fd;
            ~hang_up() { shutdown(fd, SHUT_RDWR); }
        } at_end{peer};
        const char line[] = "SSH-2.0-OpenSSH_9.2\r\n";
        if (write(peer, line, sizeof line - 1) != ssize_t(sizeof line - 1))
            return;
        std::string in;
        char buf[4096];
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                return;
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0)
                return;
            in.append(buf, size_t(n));
            const size_t eol = in.find("\r\n");
            if (eol == std::string::npos)
                continue;
            // After the client's line: packet length, padding length, type 20, 16 bytes of
            // cookie, then name-lists (each a 4-byte length and the text).
            const std::string packet = in.substr(eol + 2);
            size_t at = 4 + 1 + 1 + 16;
            auto u32 = [&](size_t i) {
                const auto *b = reinterpret_cast<const unsigned char *>(packet.data() + i);
                return size_t(b[0]) << 24 | size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3];
            };
            if (packet.size() < at + 4 || packet.size() < at + 4 + u32(at) + 4)
                continue;
            at += 4 + u32(at); // the key-exchange methods
            if (packet.size() < at + 4 + u32(at))
                continue;
            if (packet[5] == 20)
                got = packet.substr(at + 4, u32(at));
            return;
        }
    });
    cryptSetAttribute(session, CRYPT_OPTION_NET_READTIMEOUT, 5);
    // The peer hangs up after the packet: the exchange fails, having sent what is looked at.
    EXPECT_NE(cryptSetAttribute(session, QX_SESSINFO_SSH_KEY_EXCHANGE, 1), CRYPT_OK);
    server.join();
    return got;
}

// The type of the key known for a server is asked for first, the others after it in the usual
// order; anything but one of those types is refused and leaves the usual order.
TEST_F(CryptLayer, TheKnownHostKeyTypeIsOfferedFirst) {
    const std::string usual =
        "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-ed25519,ssh-rsa,ssh-dss";
    struct {
        const char *first; // nullptr: not set
        int result;
        std::string offered;
    } cases[] = {
        {nullptr, CRYPT_OK, usual},
        {"ssh-ed25519", CRYPT_OK,
         "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-rsa,ssh-dss"},
        {"ssh-rsa", CRYPT_OK,
         "ssh-rsa,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-ed25519,ssh-dss"},
        {"ecdsa-sha2-nistp521", CRYPT_OK,
         "ecdsa-sha2-nistp521,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ssh-ed25519,ssh-rsa,ssh-dss"},
        {"rsa-sha2-256", CRYPT_ERROR_PARAM3, usual},    // not a type this client can use
        {"ssh-rsa,ssh-dss", CRYPT_ERROR_PARAM3, usual}, // a list, not a type
        {"ssh-ed", CRYPT_ERROR_PARAM3, usual},
        {"", CRYPT_ERROR_PARAM4, usual},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first != nullptr ? c.first : "(not set)");
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        int session = -1;
        ASSERT_EQ(cryptCreateSession(&session, CRYPT_UNUSED, CRYPT_SESSION_SSH), CRYPT_OK);
        ASSERT_EQ(cryptSetAttribute(session, CRYPT_SESSINFO_NETWORKSOCKET, pair[0]), CRYPT_OK);
        if (c.first != nullptr) {
            EXPECT_EQ(cryptSetAttributeString(session, QX_SESSINFO_SSH_HOSTKEY_FIRST, c.first,
                                              int(strlen(c.first))),
                      c.result);
        }
        EXPECT_EQ(offered_host_key_types(session, pair[1]), c.offered);
        EXPECT_EQ(cryptDestroySession(session), CRYPT_OK);
        close(pair[0]);
        close(pair[1]);
    }
}

// Makes a key of `bytes` bytes and writes the key file; the context.
int make_key_file(const std::string &path, int bytes, const char *pass) {
    int ctx = -1, keyset = -1;
    EXPECT_EQ(cryptCreateContext(&ctx, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
    EXPECT_EQ(cryptSetAttribute(ctx, CRYPT_CTXINFO_KEYSIZE, bytes), CRYPT_OK);
    EXPECT_EQ(cryptSetAttributeString(ctx, CRYPT_CTXINFO_LABEL, "ssh_key", 7), CRYPT_OK);
    EXPECT_EQ(cryptGenerateKey(ctx), CRYPT_OK);
    EXPECT_EQ(cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(),
                              CRYPT_KEYOPT_CREATE),
              CRYPT_OK);
    EXPECT_EQ(cryptAddPrivateKey(keyset, ctx, pass), CRYPT_OK);
    EXPECT_EQ(cryptKeysetClose(keyset), CRYPT_OK);
    return ctx;
}

std::string wire_key_base64(int ctx) {
    int len = 0;
    EXPECT_EQ(cryptGetAttributeString(ctx, CRYPT_CTXINFO_SSH_WIRE_PUBKEY, nullptr, &len), CRYPT_OK);
    std::string wire(static_cast<size_t>(len), '\0');
    EXPECT_EQ(cryptGetAttributeString(ctx, CRYPT_CTXINFO_SSH_WIRE_PUBKEY, wire.data(), &len),
              CRYPT_OK);
    // The first four bytes are the length of the rest.
    const auto *w = reinterpret_cast<const unsigned char *>(wire.data());
    EXPECT_EQ(static_cast<size_t>(w[0] << 24 | w[1] << 16 | w[2] << 8 | w[3]), wire.size() - 4);
    std::string b64(4 * wire.size() / 3 + 8, '\0');
    int n = b64_encode(b64.data(), b64.size(), wire.data() + 4, wire.size() - 4);
    b64.resize(static_cast<size_t>(n));
    return b64;
}

TEST_F(CryptLayer, KeyFileIsPrivateFromTheStartAndHoldsTheKeySshKeygenReads) {
    if (access("/usr/bin/ssh-keygen", X_OK) != 0)
        GTEST_SKIP() << "ssh-keygen is missing (apt-get install openssh-client)";
    const std::string path = dir + "/ssh_keys.p15";
    // 1024 bits: the Base64 of its wire form (151 bytes) ends without a spare byte for a NUL.
    for (int bytes : {128, 256}) {
        std::filesystem::remove(path);
        const int ctx = make_key_file(path, bytes, "KEYFILE-PASS-07");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(read_file(path).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
        // ssh-keygen derives the public key from the file with the pass phrase.
        FILE *p = popen(("ssh-keygen -y -P KEYFILE-PASS-07 -f " + path).c_str(), "r");
        char line[4096] = "";
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        std::istringstream fields(line);
        std::string type, b64;
        fields >> type >> b64;
        EXPECT_EQ(type, "ssh-rsa");
        EXPECT_EQ(wire_key_base64(ctx), b64) << bytes * 8 << " bits";
        // Read back through the layer: the same key.
        int keyset = -1, loaded = -1;
        ASSERT_EQ(cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(),
                                  CRYPT_KEYOPT_READONLY),
                  CRYPT_OK);
        ASSERT_EQ(
            cryptGetPrivateKey(keyset, &loaded, CRYPT_KEYID_NAME, "ssh_key", "KEYFILE-PASS-07"),
            CRYPT_OK);
        cryptKeysetClose(keyset);
        EXPECT_EQ(wire_key_base64(loaded), b64);
        cryptDestroyContext(loaded);
        cryptDestroyContext(ctx);
    }
    // Nothing but the key file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(CryptLayer, AKeyFileThatDoesNotLoadIsReportedAndNeverReplaced) {
    const std::string path = dir + "/ssh_keys.p15";
    const int ctx = make_key_file(dir + "/other.p15", 128, "another pass phrase");
    std::filesystem::copy_file(dir + "/other.p15", dir + "/wrong-pass.p15");
    {
        std::ofstream(path) << "0\x82\x05\x1e" << std::string(300, '\x11'); // not PEM at all
    }
    struct {
        std::string file;
        int expected;
    } cases[] = {{path, CRYPT_ERROR_BADDATA}, {dir + "/wrong-pass.p15", CRYPT_ERROR_WRONGKEY}};
    for (const auto &c : cases) {
        const std::string before = read_file(c.file);
        int keyset = -1, loaded = -1;
        ASSERT_EQ(cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, c.file.c_str(),
                                  CRYPT_KEYOPT_READONLY),
                  CRYPT_OK);
        EXPECT_EQ(
            cryptGetPrivateKey(keyset, &loaded, CRYPT_KEYID_NAME, "ssh_key", "KEYFILE-PASS-07"),
            c.expected)
            << c.file;
        char text[256];
        int len = sizeof text;
        EXPECT_EQ(cryptGetAttributeString(keyset, CRYPT_ATTRIBUTE_ERRORMESSAGE, text, &len),
                  CRYPT_OK);
        cryptKeysetClose(keyset);
        // And a new key can never be written over it.
        EXPECT_EQ(cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, c.file.c_str(),
                                  CRYPT_KEYOPT_CREATE),
                  CRYPT_ERROR_OPEN);
        EXPECT_EQ(read_file(c.file), before);
    }
    cryptDestroyContext(ctx);
}

TEST_F(CryptLayer, AKeyFileThatAppearsMeanwhileIsNotReplaced) {
    const std::string path = dir + "/ssh_keys.p15";
    int ctx = -1, keyset = -1;
    ASSERT_EQ(cryptCreateContext(&ctx, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
    ASSERT_EQ(cryptSetAttribute(ctx, CRYPT_CTXINFO_KEYSIZE, 128), CRYPT_OK);
    ASSERT_EQ(cryptGenerateKey(ctx), CRYPT_OK);
    ASSERT_EQ(cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(),
                              CRYPT_KEYOPT_CREATE),
              CRYPT_OK);
    ASSERT_EQ(cryptAddPrivateKey(keyset, ctx, "pass"), CRYPT_OK);
    std::ofstream(path) << "someone else's";
    EXPECT_EQ(cryptKeysetClose(keyset), CRYPT_ERROR_WRITE);
    EXPECT_EQ(read_file(path), "someone else's");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1); // no temporary left
    cryptDestroyContext(ctx);
}

} // namespace
