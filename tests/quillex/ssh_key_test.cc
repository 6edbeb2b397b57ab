// The client key and its installation against the real OpenSSH server: the key file made or
// loaded, the public key appended to ~/.ssh/authorized_keys once, a key login with it, and the
// cases where nothing may be written (key present, no sftp, no ~/.ssh, a disconnect meanwhile).
// Also the server-key check before any login, for password, keyboard-interactive and key logins
// (here because the key login needs an authorized key). Each test has a folder of its own in
// place of kUser's home for all of this (its server reads the keys there, and SFTP starts there).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "conn_test_util.h"
#include "quillex/crypt_session.h"
#include "quillexcore/checksums.h"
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
    std::string files_dir, key_file, key_home, authorized_keys;

    void SetUp() override {
        const std::string why = why_not_runnable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(ensure_users());
        key_home = make_key_home();
        ASSERT_FALSE(key_home.empty());
        init_crypt();
        char tmpl[] = "/tmp/qx_sshkey_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        files_dir = tmpl;
        linux_set_files_dir(files_dir.c_str());
        key_file = files_dir + "/ssh_keys.p15";
        authorized_keys = key_home + "/.ssh/authorized_keys";
        ssh_offer_key = 1;
        ssh_blank_login = 0;
        ssh_debug_clear_log();
    }
    void TearDown() override {
        conn_close();
        ssh_offer_key = 0;
        if (!files_dir.empty())
            std::filesystem::remove_all(files_dir);
        if (!key_home.empty())
            std::filesystem::remove_all(key_home);
    }

    // The server, with this test's stand-in for the user's home.
    bool start_server(sshd_options options = {}) {
        options.key_home = key_home;
        return sshd.start(options);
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

    // Connects, lets the installation run to its end, and disconnects. The installation takes
    // about a second and a dozen round trips to the server; a loaded machine that keeps the
    // server from running for seconds at a time makes that many seconds, hence the long wait.
    void connect_and_install(const char *password = kPassword) {
        bbs_entry e = entry(password, true);
        ASSERT_EQ(conn_connect(&e), 0) << debug_log() << sshd.log();
        const auto start = steady::now();
        while (pubkey_thread_running.load() && seconds_since(start) < 60)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(pubkey_thread_running.load())
            << "the installation still runs after " << seconds_since(start) << " s";
        EXPECT_TRUE(conn_connected()); // the terminal is not affected
        conn_close();
    }
};

TEST_F(SshKey, KeyIsInstalledOnceAndThenLogsIn) {
    ASSERT_TRUE(start_server()) << sshd.errors();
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
    ASSERT_TRUE(start_server()) << sshd.errors();
    ASSERT_FALSE(std::filesystem::exists(key_file));
    connect_and_install();
    struct stat st;
    ASSERT_EQ(stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(authorized_keys), public_key_text() + " Added by Quillex\n");
}

TEST_F(SshKey, AKeyFileThatDoesNotLoadStopsTheConnectAndStaysAsItWas) {
    ASSERT_TRUE(start_server()) << sshd.errors();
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
    ASSERT_TRUE(start_server()) << sshd.errors();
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
    const std::string ssh_dir = key_home + "/.ssh";
    // A server without the sftp subsystem: the terminal goes on, nothing is written.
    sshd_options no_sftp;
    no_sftp.sftp = false;
    ASSERT_TRUE(start_server(no_sftp)) << sshd.errors();
    make_key();
    connect_and_install();
    EXPECT_FALSE(std::filesystem::exists(authorized_keys));
    EXPECT_NE(sshd.log().find("subsystem request for sftp"), std::string::npos) << sshd.log();

    // No ~/.ssh: the file cannot be opened and the installation ends silently.
    ASSERT_TRUE(start_server()) << sshd.errors();
    std::filesystem::remove_all(ssh_dir);
    ssh_debug_clear_log();
    connect_and_install();
    EXPECT_FALSE(std::filesystem::exists(ssh_dir));
    EXPECT_EQ(debug_log().find("[dlgkitmsg]"), std::string::npos) << debug_log();
}

// A disconnect at any moment of the installation waits until its thread has ended.
TEST_F(SshKey, DisconnectDuringTheInstallationWaitsForItsThread) {
    ASSERT_TRUE(start_server()) << sshd.errors();
    make_key();
    for (int delay_ms : {0, 20, 200, 1100, 1300}) {
        bbs_entry e = entry(kPassword, true);
        ASSERT_EQ(conn_connect(&e), 0) << debug_log();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        conn_close();
        EXPECT_FALSE(pubkey_thread_running.load()) << delay_ms;
    }
}

// The 40 hex digits of a host key's SHA-1 fingerprint, from ssh-keygen's "SHA1:<Base64>".
std::string sha1_hex_of(const std::string &pub_file) {
    std::string b64 = keygen_fingerprint(pub_file, "sha1");
    b64 = b64.substr(b64.find(':') + 1);
    char bytes[64];
    if (b64_decode(bytes, sizeof bytes, b64.c_str(), b64.size()) != 20)
        return "";
    char hex[41];
    SHA1_hex(hex, reinterpret_cast<const unsigned char *>(bytes));
    return hex;
}

// The part of the server's log written since `from`, once the server has finished with the
// connection (its unauthenticated process logs the close last).
std::string log_of_connect(const sshd_peer &sshd, size_t from) {
    std::string part;
    for (int i = 0; i < 500; ++i) {
        part = sshd.log().substr(from);
        if (part.find("Connection closed by") != std::string::npos ||
            part.find("Disconnected from") != std::string::npos)
            break;
        std::this_thread::sleep_for(10ms);
    }
    return part;
}

// A server that offers another key than the one stored for it is refused right after the key
// exchange: the server sees no login request of any kind (not even the user name), nothing
// reaches the terminal, and the stored line stays as it was. A stored line that is not a
// fingerprint is refused the same way, with its own status text. The same servers with their own
// key stored let each login in, so the refusals are the key's doing; the user's other answers to
// the choice (Update, Ignore) log in too. One server takes password and key logins, a second one
// keyboard-interactive logins (both with key B).
TEST_F(SshKey, AServerWithAnotherKeyIsRefusedBeforeAnyLogin) {
    const std::string key = make_key();
    { std::ofstream(authorized_keys) << key << "\n"; }
    run_command("chown " + std::string(kUser) + ": '" + authorized_keys + "'");
    const std::string key_a = make_host_key(files_dir, "host_a");
    const std::string key_b = make_host_key(files_dir, "host_b");
    ASSERT_FALSE(key_a.empty() || key_b.empty());
    const std::string fp_a = sha1_hex_of(key_a + ".pub"), fp_b = sha1_hex_of(key_b + ".pub");
    ASSERT_EQ(fp_a.size(), 40u);
    ASSERT_EQ(fp_b.size(), 40u);
    const std::string list = files_dir + "/quillex.lst";
    snprintf(settings.list_path, sizeof settings.list_path, "%s", list.c_str());

    enum login { PASSWORD, KEY, PROMPTS };
    struct row {
        const char *what;
        login how;
        std::string stored; // the SSHFingerprint line's value
        int answer;         // to the "Fingerprint Changed" choice: 0 Disconnect (the bridge's)
        bool connects;
        const char *note;  // the status text of a refusal
        std::string after; // the SSHFingerprint line's value after a connect
    };
    const char *changed = "server key changed (known SHA1:";
    const row rows[] = {
        {"password, key A stored", PASSWORD, fp_a, 0, false, changed, ""},
        {"client key, key A stored", KEY, fp_a, 0, false, changed, ""},
        {"password, junk stored", PASSWORD, "not-a-fingerprint", 0, false, "cannot be read; remove",
         ""},
        {"password, key B stored", PASSWORD, fp_b, 0, true, "", fp_b},
        // The choice keeps its other answers, now given before the login.
        {"password, key A stored, Update", PASSWORD, fp_a, 1, true, "", fp_b},
        {"password, key A stored, Ignore", PASSWORD, fp_a, 2, true, "", fp_a},
        {"keyboard-interactive, key A stored", PROMPTS, fp_a, 0, false, changed, ""},
        {"keyboard-interactive, key B stored", PROMPTS, fp_b, 0, true, "", fp_b},
    };
    static int answer;
    struct list_answers { // the dialog answers `answer` until the test ends
        decltype(dlgkit.list) saved = dlgkit.list;
        list_answers() {
            dlgkit.list = [](int, int, int, int, int *, int *, const char *, char **) {
                return answer;
            };
        }
        ~list_answers() { dlgkit.list = saved; }
    } answering;
    bool prompts_server = false;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (!sshd.port() || prompts_server != (r.how == PROMPTS)) {
            sshd_options o;
            o.host_key = key_b;
            o.password = r.how != PROMPTS;
            o.keyboard_interactive = r.how == PROMPTS;
            ASSERT_TRUE(start_server(o)) << sshd.errors();
            prompts_server = r.how == PROMPTS;
        }
        bbs_entry e = entry(r.how == KEY ? "" : kPassword, false);
        snprintf(e.entry_name, sizeof e.entry_name, "127.0.0.1:%d", sshd.port());
        const std::string stored_list =
            "[" + std::string(e.entry_name) + "]\nSSHFingerprint=" + r.stored + "\n";
        { std::ofstream(list, std::ios::trunc) << stored_list; }
        // As the bridge fills the entry from the list.
        for (size_t i = 0; r.stored.size() == 40 && i < 20; ++i)
            e.ssh_fingerprint[i] =
                static_cast<uint8_t>(std::stoi(r.stored.substr(2 * i, 2), nullptr, 16));
        e.has_fingerprint = r.stored.size() == 40;
        ssh_offer_key = r.how == KEY ? 1 : 0;
        answer = r.answer;
        ssh_debug_clear_log();
        conn_status_note(nullptr);
        const size_t log_from = sshd.log().size();
        const uint8_t failed = conn_connect(&e);
        EXPECT_EQ(failed, r.connects ? 0 : 1) << debug_log();
        if (r.connects) {
            const std::string typed = "echo IN-$((6*7))\n";
            conn_send(typed.data(), typed.size(), 1000);
            std::string out;
            char buf[4096];
            for (int i = 0; i < 100 && out.find("IN-42") == std::string::npos; ++i) {
                int n = conn_recv_upto(buf, sizeof buf, 100);
                if (n > 0)
                    out.append(buf, static_cast<size_t>(n));
            }
            EXPECT_NE(out.find("IN-42"), std::string::npos) << out;
            conn_close();
            EXPECT_NE(log_of_connect(sshd, log_from).find("Accepted "), std::string::npos);
            EXPECT_NE(read_text(list).find("SSHFingerprint=" + r.after + "\n"), std::string::npos)
                << read_text(list);
            continue;
        }
        EXPECT_EQ(conn_data_waiting(), 0u);
        conn_close();
        const std::string server_saw = log_of_connect(sshd, log_from);
        EXPECT_NE(server_saw.find("Connection from 127.0.0.1"), std::string::npos) << server_saw;
        EXPECT_EQ(server_saw.find("userauth-request"), std::string::npos) << server_saw;
        EXPECT_EQ(server_saw.find("Accepted"), std::string::npos) << server_saw;
        EXPECT_EQ(server_saw.find("Starting session"), std::string::npos) << server_saw;
        EXPECT_EQ(read_text(list), stored_list);
        EXPECT_NE(debug_log().find("[hostkey] refused before login"), std::string::npos)
            << debug_log();
        char note[256];
        conn_status_note_get(note, sizeof note);
        EXPECT_NE(std::string(note).find(r.note), std::string::npos) << note;
    }
    settings.list_path[0] = '\0';
}

} // namespace
