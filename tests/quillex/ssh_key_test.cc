// The client key and its installation against the real OpenSSH server: the key file made or
// loaded, the public key appended to ~/.ssh/authorized_keys once, a key login with it, and the
// cases where nothing may be written (key present, no sftp, no ~/.ssh, a disconnect meanwhile).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "conn_test_util.h"
#include "quillex/crypt_session.h"
#include "quillex/ssh_internal.h"
#include "sshd_peer.h"

extern "C" int32_t ssh_blank_login;
extern "C" int32_t ssh_offer_key;

namespace {

using namespace conn_test;
using namespace sshd_test;

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string debug_log() {
    static char text[16384];
    ssh_debug_get_log(text, sizeof text);
    return text;
}

class SshKey : public ::testing::Test {
  protected:
    sshd_peer sshd;
    std::string files_dir, key_file, authorized_keys;

    void SetUp() override {
        const std::string why = why_not_runnable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(ensure_users());
        ASSERT_TRUE(fresh_ssh_dir());
        init_crypt();
        char tmpl[] = "/tmp/qx_sshkey_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        files_dir = tmpl;
        linux_set_files_dir(files_dir.c_str());
        key_file = files_dir + "/ssh_keys.p15";
        authorized_keys = home_of(kUser) + "/.ssh/authorized_keys";
        ssh_offer_key = 1;
        ssh_blank_login = 0;
        ssh_debug_clear_log();
    }
    void TearDown() override {
        conn_close();
        ssh_offer_key = 0;
        if (!files_dir.empty())
            std::filesystem::remove_all(files_dir);
    }

    // A 1024-bit key in the key file, made through the layer as a first connect would. The
    // Base64 of its wire form has no spare byte for a NUL, which the key text must still get.
    std::string make_key() {
        using namespace qxcrypt;
        int ctx = -1, keyset = -1;
        EXPECT_EQ(cryptCreateContext(&ctx, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
        EXPECT_EQ(cryptSetAttribute(ctx, CRYPT_CTXINFO_KEYSIZE, 128), CRYPT_OK);
        EXPECT_EQ(cryptGenerateKey(ctx), CRYPT_OK);
        EXPECT_EQ(cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, key_file.c_str(),
                                  CRYPT_KEYOPT_CREATE),
                  CRYPT_OK);
        EXPECT_EQ(cryptAddPrivateKey(keyset, ctx, ssh_key_passphrase), CRYPT_OK);
        EXPECT_EQ(cryptKeysetClose(keyset), CRYPT_OK);
        cryptDestroyContext(ctx);
        return public_key_text();
    }
    // ssh-keygen's "ssh-rsa BASE64" of the key file.
    std::string public_key_text() {
        std::istringstream fields(run_command(
            "ssh-keygen -y -P '" + std::string(ssh_key_passphrase) + "' -f '" + key_file + "'"));
        std::string type, b64;
        fields >> type >> b64;
        return type + " " + b64;
    }

    bbs_entry entry(const char *password, bool install) {
        bbs_entry e = make_entry(CONN_TYPE_SSH, static_cast<uint16_t>(sshd.port()));
        snprintf(e.user, sizeof e.user, "%s", kUser);
        snprintf(e.password, sizeof e.password, "%s", password);
        e.sftp_public_key = install ? 1 : 0;
        return e;
    }

    // Connects, lets the installation run to its end, and disconnects.
    void connect_and_install(const char *password = kPassword) {
        bbs_entry e = entry(password, true);
        ASSERT_EQ(conn_connect(&e), 0) << debug_log() << sshd.log();
        const auto start = steady::now();
        while (pubkey_thread_running.load() && seconds_since(start) < 15)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(pubkey_thread_running.load());
        EXPECT_TRUE(conn_connected()); // the terminal is not affected
        conn_close();
    }
};

TEST_F(SshKey, KeyIsInstalledOnceAndThenLogsIn) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    const std::string key = make_key();
    ASSERT_EQ(key.rfind("ssh-rsa ", 0), 0u) << key;
    connect_and_install();
    const std::string line = key + " Added by Quillex\n";
    EXPECT_EQ(read_text(authorized_keys), line);
    // The key was offered first and refused (not installed yet); the password let us in.
    EXPECT_NE(sshd.log().find("Accepted password for qxtest"), std::string::npos);

    // The second time the key is there: it logs in with the key, and nothing is added.
    connect_and_install();
    EXPECT_EQ(read_text(authorized_keys), line);
    EXPECT_NE(sshd.log().find("Accepted publickey for qxtest from 127.0.0.1"), std::string::npos)
        << sshd.log();

    // And with no password at all.
    ssh_debug_clear_log();
    bbs_entry e = entry("", false);
    ASSERT_EQ(conn_connect(&e), 0) << debug_log();
    const std::string typed = "echo KEY-$((6*7))\n";
    conn_send(typed.data(), typed.size(), 1000);
    std::string out;
    char buf[4096];
    for (int i = 0; i < 100 && out.find("KEY-42") == std::string::npos; ++i) {
        int n = conn_recv_upto(buf, sizeof buf, 100);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(out.find("KEY-42"), std::string::npos) << out;
}

TEST_F(SshKey, AFirstConnectMakesThePrivateKeyFile) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    ASSERT_FALSE(std::filesystem::exists(key_file));
    connect_and_install();
    struct stat st;
    ASSERT_EQ(stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(authorized_keys), public_key_text() + " Added by Quillex\n");
}

TEST_F(SshKey, AKeyFileThatDoesNotLoadStopsTheConnectAndStaysAsItWas) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    { std::ofstream(key_file) << "a keyset of another program"; }
    bbs_entry e = entry(kPassword, false);
    EXPECT_EQ(conn_connect(&e), 1);
    EXPECT_EQ(read_text(key_file), "a keyset of another program");
    EXPECT_NE(debug_log().find("[dlgkitmsg] Error -32 creating context"), std::string::npos)
        << debug_log();
    EXPECT_EQ(sshd.log().find("Connection from"), std::string::npos); // not even connected
}

// What is on the server decides whether anything is written.
TEST_F(SshKey, ExistingFilesAreReadLineByLine) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    const std::string key = make_key();
    const std::string other = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOther user@host";
    const std::string mine = key + " Added by Quillex\n";
    struct {
        const char *name;
        std::string before, after;
    } cases[] = {
        {"key already on a line", other + "\n" + key + " mine\r\n" + other + "\n",
         other + "\n" + key + " mine\r\n" + other + "\n"},
        {"key on a last line without a line end", other + "\n" + key, other + "\n" + key},
        {"other keys only", other + "\n\n" + other + "\n", other + "\n\n" + other + "\n" + mine},
        {"last line without a line end", other, other + "\n" + mine},
        {"long lines", std::string(5000, 'x') + "\n" + other + "\n",
         std::string(5000, 'x') + "\n" + other + "\n" + mine},
        {"empty file", "", mine},
    };
    for (const auto &c : cases) {
        { std::ofstream(authorized_keys, std::ios::binary) << c.before; }
        run_command("chown " + std::string(kUser) + ": '" + authorized_keys + "'");
        connect_and_install();
        EXPECT_EQ(read_text(authorized_keys), c.after) << c.name;
    }
}

TEST_F(SshKey, NothingIsWrittenWhereTheInstallationCannotWork) {
    const std::string ssh_dir = home_of(kUser) + "/.ssh";
    // A server without the sftp subsystem: the terminal goes on, nothing is written.
    sshd_options no_sftp;
    no_sftp.sftp = false;
    ASSERT_TRUE(sshd.start(no_sftp)) << sshd.errors();
    make_key();
    connect_and_install();
    EXPECT_FALSE(std::filesystem::exists(authorized_keys));
    EXPECT_NE(sshd.log().find("subsystem request for sftp"), std::string::npos) << sshd.log();

    // No ~/.ssh: the file cannot be opened and the installation ends silently.
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    std::filesystem::remove_all(ssh_dir);
    ssh_debug_clear_log();
    connect_and_install();
    EXPECT_FALSE(std::filesystem::exists(ssh_dir));
    EXPECT_EQ(debug_log().find("[dlgkitmsg]"), std::string::npos) << debug_log();
}

// A disconnect at any moment of the installation waits until its thread has ended.
TEST_F(SshKey, DisconnectDuringTheInstallationWaitsForItsThread) {
    ASSERT_TRUE(sshd.start()) << sshd.errors();
    make_key();
    for (int delay_ms : {0, 20, 200, 1100, 1300}) {
        bbs_entry e = entry(kPassword, true);
        ASSERT_EQ(conn_connect(&e), 0) << debug_log();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        conn_close();
        EXPECT_FALSE(pubkey_thread_running.load()) << delay_ms;
    }
}

} // namespace
