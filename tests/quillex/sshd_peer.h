// A real OpenSSH server for the SSH tests: /usr/sbin/sshd started as an ordinary process on
// 127.0.0.1 with its own configuration, host key and log in a temporary folder, bounded by
// timeout(1) and stopped by its pid. Logins go to two test users made on first use (root is
// needed for that and for sshd itself; without it the tests skip).
#ifndef QX_TESTS_QUILLEX_SSHD_PEER_H
#define QX_TESTS_QUILLEX_SSHD_PEER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace sshd_test {

// The users and their passwords. kBlankUser has an empty password (the "none" login).
inline constexpr const char *kUser = "qxtest";
inline constexpr const char *kPassword = "Qx-test-pass-1";
inline constexpr const char *kBlankUser = "qxblank";

// Empty when the tests can run; else why not (for GTEST_SKIP).
std::string why_not_runnable();

// Makes the test users (once per process). False on failure.
bool ensure_users();
// A new folder that stands in for kUser's home where keys are concerned (see
// sshd_options::key_home), owned by kUser and holding an empty .ssh; its path, or empty. The
// key tests use one of their own, so that two runs of them at once, from two build trees on one
// machine say, never write into each other's list of authorized keys.
std::string make_key_home();
// Empties the .ssh folder of such a home. False on failure.
bool fresh_ssh_dir(const std::string &key_home);
std::string home_of(const char *user);

struct sshd_options {
    bool password = true;              // PasswordAuthentication
    bool keyboard_interactive = false; // through PAM; password logins then go through PAM too
    bool permit_empty = false;         // PermitEmptyPasswords: the "none" login of kBlankUser
    bool sftp = true;                  // Subsystem sftp
    // A folder that takes the place of kUser's home for keys: the server reads the authorized
    // keys from its .ssh/authorized_keys, and SFTP sessions start in it (so that the key
    // installation writes there). Empty: the user's own home.
    std::string key_home;
    bool tty = true; // PermitTTY
    int max_auth_tries = 6;
    std::string host_key;                    // a private host key file; empty: a new ECDSA key
    std::vector<std::string> more_host_keys; // further host keys the server offers beside it
    // Signs with an RSA host key the old way too (ssh-rsa, SHA-1), the only way libssh2 1.10
    // knows: without it a server offers its RSA key only with SHA-2 signatures.
    bool rsa_sha1_host_key = false;
    int port = 0; // 0: a free one
};

class sshd_peer {
  public:
    sshd_peer() = default;
    sshd_peer(const sshd_peer &) = delete;
    sshd_peer &operator=(const sshd_peer &) = delete;
    ~sshd_peer();

    // Starts sshd on a free port and waits until it listens. False (with errors()) on failure.
    bool start(const sshd_options &options = {});
    void stop();
    int port() const { return port_; }
    const std::string &dir() const { return dir_; }
    // The host key the server offers (private key file; ".pub" beside it).
    const std::string &host_key() const { return host_key_; }
    std::string log() const;
    // The part of the log written since `from` once the server has finished with the connection
    // (its last line for it says the connection closed), or after 5 s.
    std::string log_of_connect(size_t from) const;
    // Processes the server runs for connections (0 once every connection has ended).
    int session_processes() const { return static_cast<int>(session_pids().size()); }
    // Ends every connection's server processes at once (SIGKILL) and waits until each has
    // exited: only then are their descriptors, the connection's socket among them, closed, and
    // the peer has vanished. A loaded machine may leave a killed process unscheduled for
    // seconds. False if one is still there after `wait_s` seconds.
    bool kill_sessions(double wait_s = 60) const;
    // For a failure report: each connection process's state, what it waits in (wchan) and its
    // kernel stack.
    std::string session_states() const;
    std::string errors() const { return errors_; }

  private:
    int spawn(const sshd_options &options);
    std::vector<pid_t> session_pids() const;
    std::string dir_;
    std::string host_key_;
    std::string errors_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A new key pair of ssh-keygen's `type` ("ecdsa", "ed25519", "rsa") in `dir` named `name`; the
// private key's path, or empty.
std::string make_host_key(const std::string &dir, const std::string &name,
                          const char *type = "ecdsa");
// The 40 lower-case hex digits of the SHA-1 of a public key file's key, or empty.
std::string key_sha1_hex(const std::string &pub_file);
// ssh-keygen's fingerprint of a public key file: "SHA1:..." or "SHA256:...".
std::string keygen_fingerprint(const std::string &pub_file, const char *hash);
// Runs a shell command; its standard output (and the exit status through *status).
std::string run_command(const std::string &command, int *status = nullptr);

} // namespace sshd_test

#endif
