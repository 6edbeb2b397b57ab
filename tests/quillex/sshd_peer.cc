/*
 * Runs a private OpenSSH server for the tests and gives them the means to prepare for it and to
 * inspect it. start writes an sshd_config into a fresh temporary folder and spawns sshd under
 * `timeout`. It counts the server as up only once both sshd's own log and /proc/net/tcp show it
 * listening, and it retries on a new port when sshd exits. The free helpers run shell commands as
 * root to set up test users, key homes, host keys and fingerprints. The session queries walk /proc
 * parent links below the spawned process, so connections can be killed or their kernel states
 * dumped. stop and the destructor end the server, and the destructor also removes the folder.
 */
#include "sshd_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "held_port.h"

// Passed to posix_spawn so that sshd inherits the test's environment.
extern char **environ;

namespace sshd_test {
namespace {

// Returns an empty string when the file cannot be opened, because a failed stream yields an empty
// iterator range.
std::string read_all(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Held for this process (see held_port.h); sshd listens with SO_REUSEADDR beside the hold.
int free_port() { return test_ports::held_port(AF_INET); }

// Seen in /proc/net/tcp, so that no connection is spent on a probe.
bool listening(int port) {
    char key[32];
    snprintf(key, sizeof key, ":%04X 00000000:0000 0A", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line))
        if (line.find(key) != std::string::npos)
            return true;
    return false;
}

// Uses TMPDIR when it is set and not empty, otherwise /tmp. The template is copied into a buffer
// because mkdtemp rewrites the X's in place. Returns an empty string on failure.
std::string make_temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qx_sshd_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

// Creates the account with a home and bash only when it is absent. An empty password removes the
// password entirely instead of hashing one. Returns false when creation or the password step
// fails.
bool ensure_user(const char *name, const char *password) {
    if (getpwnam(name) == nullptr) {
        std::string cmd = std::string("useradd -m -s /bin/bash ") + name + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0)
            return false;
    }
    // A cheap hash: every login of the tests checks it (the system default, yescrypt, costs
    // tens of milliseconds each time).
    std::string cmd = password[0] != '\0' ? "echo '" + std::string(name) + ":" + password +
                                                "' | chpasswd -c SHA512 -s 1000"
                                          : "passwd -d " + std::string(name) + " >/dev/null";
    if (system(cmd.c_str()) != 0)
        return false;
    // Give a possible earlier lock-out or expiry no say.
    std::string unlock = "usermod -U " + std::string(name) + " >/dev/null 2>&1; chage -E -1 -M " +
                         "-1 " + name + " >/dev/null 2>&1";
    // The outcome of the unlock commands does not affect the result.
    int ignored = system(unlock.c_str());
    (void)ignored;
    return true;
}

} // namespace

// Captures the command's standard output only. *status, when asked for, is the exit code, or -1
// when popen fails or the child did not exit normally.
std::string run_command(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr)
            *status = -1;
        return out;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    int rc = pclose(p);
    if (status != nullptr)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// An empty result means the tests can run; otherwise it returns the first reason found, with root
// checked before the programs.
std::string why_not_runnable() {
    if (geteuid() != 0)
        return "the sshd peer needs root (sshd privilege separation, test users)";
    for (const char *program : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/bin/timeout"})
        if (access(program, X_OK) != 0)
            return std::string(program) + " is missing (apt-get install openssh-server)";
    return {};
}

// Empty when the user is unknown.
std::string home_of(const char *user) {
    const passwd *pw = getpwnam(user);
    return pw != nullptr ? pw->pw_dir : "";
}

// call_once makes the user setup happen once per process. Every later call returns the first
// result, even a failed one. An existing /run/sshd makes mkdir fail harmlessly.
bool ensure_users() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = ensure_user(kUser, kPassword) && ensure_user(kBlankUser, "");
        mkdir("/run/sshd", 0755); // sshd's privilege-separation directory
    });
    return ok;
}

// Any earlier .ssh is removed with its errors ignored, then recreated with mode 700 and owned by
// kUser, so each test starts with no authorized keys.
bool fresh_ssh_dir(const std::string &key_home) {
    const std::string ssh_dir = key_home + "/.ssh";
    std::error_code ec;
    std::filesystem::remove_all(ssh_dir, ec);
    std::string cmd =
        "install -d -m 700 -o " + std::string(kUser) + " -g " + kUser + " '" + ssh_dir + "'";
    return system(cmd.c_str()) == 0;
}

// std::string::data is writable here, so mkdtemp fills in the name directly. On any later failure
// the half-made folder is removed and an empty string is returned. "user:" in chown also sets the
// group to the user's login group.
std::string make_key_home() {
    const char *base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qx_keyhome_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return {};
    const std::string cmd = "chown " + std::string(kUser) + ": '" + tmpl + "'";
    if (chmod(tmpl.c_str(), 0755) != 0 || system(cmd.c_str()) != 0 || !fresh_ssh_dir(tmpl)) {
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
        return {};
    }
    return tmpl;
}

// Writes an unencrypted key pair at dir/name and dir/name.pub. Returns the private key's path, or
// an empty string when ssh-keygen fails.
std::string make_host_key(const std::string &dir, const std::string &name, const char *type) {
    const std::string path = dir + "/" + name;
    // 2048 bits: a test's RSA key need not cost the default size's time.
    const std::string size = std::string(type) == "rsa" ? " -b 2048" : "";
    std::string cmd = "ssh-keygen -q -t " + std::string(type) + size + " -N '' -f '" + path +
                      "' </dev/null >/dev/null";
    return system(cmd.c_str()) == 0 ? path : std::string();
}

// Takes the second whitespace-separated field of ssh-keygen's line. Empty output gives an empty
// string.
std::string keygen_fingerprint(const std::string &pub_file, const char *hash) {
    // "256 SHA1:xxxx comment (ECDSA)"
    std::string out =
        run_command("ssh-keygen -l -E " + std::string(hash) + " -f '" + pub_file + "'");
    std::istringstream in(out);
    std::string bits, fingerprint;
    in >> bits >> fingerprint;
    return fingerprint;
}

std::string key_sha1_hex(const std::string &pub_file) {
    // The fingerprint is the SHA-1 of the key's wire form, which the file holds in Base64.
    const std::string out =
        run_command("awk '{print $2}' '" + pub_file + "' | base64 -d | sha1sum");
    // sha1sum prints "hex  -", so the first 40 characters must all be lowercase hex.
    // find_first_not_of returns npos or an index of at least 40 only then. Anything else gives an
    // empty string.
    return out.size() >= 40 && out.find_first_not_of("0123456789abcdef") >= 40 ? out.substr(0, 40)
                                                                               : std::string();
}

// Stops the server before removing its folder, so sshd is not still writing its log there.
sshd_peer::~sshd_peer() {
    stop();
    std::error_code ec;
    if (!dir_.empty())
        std::filesystem::remove_all(dir_, ec);
}

// Each start stops any earlier server and uses a fresh folder. An automatically chosen port gets
// up to 5 tries. A fixed port, or a failure other than sshd exiting, ends the loop at once.
bool sshd_peer::start(const sshd_options &options) {
    stop();
    std::error_code ec;
    if (!dir_.empty())
        std::filesystem::remove_all(dir_, ec);
    dir_ = make_temp_dir();
    if (dir_.empty()) {
        errors_ = "no temporary folder";
        return false;
    }
    chmod(dir_.c_str(), 0755);
    host_key_ = options.host_key.empty() ? make_host_key(dir_, "host_ecdsa") : options.host_key;
    if (host_key_.empty()) {
        errors_ = "ssh-keygen failed";
        return false;
    }
    // The server is ours only once its own log says it listens: a port that was free a moment
    // ago may be taken by another program before sshd binds it, and a listener seen in the
    // socket table would then be that program's. sshd that cannot bind exits; a port chosen here
    // is then chosen again.
    errors_.clear();
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = options.port != 0 ? options.port : free_port();
        const int started = spawn(options);
        if (started > 0)
            return true;
        if (started < 0 || options.port != 0)
            break;
    }
    // errors_ here holds spawn's reason, which is empty when sshd simply exited on every try.
    // sshd's stderr and log are added to it.
    errors_ = "sshd did not start (" + errors_ + "): " + read_all(dir_ + "/sshd.err") + log();
    stop();
    return false;
}

// Writes the configuration for port_ and starts sshd: 1 once it listens there, 0 when it exited
// (its port taken: sshd that cannot bind exits), -1 on any other failure (errors_ says which).
int sshd_peer::spawn(const sshd_options &options) {
    // PAM is enabled exactly when keyboard-interactive login is wanted.
    const bool pam = options.keyboard_interactive;
    std::ofstream cfg(dir_ + "/sshd_config");
    cfg << "ListenAddress 127.0.0.1:" << port_ << "\n"
        << "HostKey " << host_key_ << "\n";
    for (const std::string &key : options.more_host_keys)
        cfg << "HostKey " << key << "\n";
    if (options.rsa_sha1_host_key)
        cfg << "HostKeyAlgorithms +ssh-rsa\n";
    cfg << "PidFile none\n"
        << "LogLevel DEBUG1\n"
        << "UsePAM " << (pam ? "yes" : "no") << "\n"
        << "PasswordAuthentication " << (options.password ? "yes" : "no") << "\n"
        << "KbdInteractiveAuthentication " << (options.keyboard_interactive ? "yes" : "no") << "\n"
        << "PermitEmptyPasswords " << (options.permit_empty ? "yes" : "no") << "\n"
        << "PubkeyAuthentication yes\n"
        // libssh2 1.10 signs with ssh-rsa (SHA-1) only.
        << "PubkeyAcceptedAlgorithms +ssh-rsa\n"
        << "AuthorizedKeysFile "
        << (options.key_home.empty() ? std::string(".ssh") : options.key_home + "/.ssh")
        << "/authorized_keys\n"
        << "StrictModes no\n"
        << "PermitRootLogin no\n"
        << "AllowUsers " << kUser << " " << kBlankUser << "\n"
        << "MaxAuthTries " << options.max_auth_tries << "\n"
        << "PermitTTY " << (options.tty ? "yes" : "no") << "\n"
        << "PrintMotd no\n"
        << "PrintLastLog no\n"
        << "UseDNS no\n"
        << "MaxStartups 100:30:200\n";
    if (options.sftp)
        cfg << "Subsystem sftp internal-sftp"
            << (options.key_home.empty() ? "" : " -d " + options.key_home) << "\n";
    cfg.close();

    const std::string config = dir_ + "/sshd_config", log_file = dir_ + "/sshd.log";
    // Retries reuse the folder, so the old log is removed. The wait below then sees only this
    // run's lines.
    std::filesystem::remove(log_file);
    // timeout ends sshd after 600 s even if stop is never called. -D keeps sshd in the foreground
    // as timeout's child, so pid_ tracks it.
    std::vector<std::string> args = {
        "/usr/bin/timeout", "600", "/usr/sbin/sshd", "-D", "-f", config, "-E", log_file};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input and output go to /dev/null. Standard error goes to sshd.err, which start
    // reports on failure.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/sshd.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        errors_ = "cannot start it";
        return -1;
    }
    const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
    // 1000 polls of 10 ms give the 10 s stated in the error.
    for (int i = 0; i < 1000; ++i) {
        if (log().find(ready) != std::string::npos && listening(port_))
            return 1;
        // Reaping the exited process here keeps it from becoming a zombie and tells start to try
        // another port.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    errors_ = "it did not listen within 10 s";
    return -1;
}

// Sends SIGTERM and polls for up to 3 s (300 × 10 ms). Only then does it send SIGKILL and wait
// without limit. It does nothing when no server is running.
void sshd_peer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
}

// Reads a snapshot of every process's parent from /proc and then walks it level by level from
// pid_. Depth 0 finds the listening sshd, which is skipped. From depth 1 on, each connection's
// process and all of its descendants are collected. Returns nothing when no server is running.
std::vector<pid_t> sshd_peer::session_pids() const {
    std::vector<pid_t> pids;
    if (pid_ <= 0)
        return pids;
    std::vector<std::pair<pid_t, pid_t>> parent_of; // (pid, parent)
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name may hold spaces or ')', so the last ')' marks where the state and
        // parent fields begin.
        size_t close = line.rfind(')'); // the command may hold spaces
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        if (rest >> state >> ppid)
            parent_of.emplace_back(static_cast<pid_t>(std::stoi(name)), ppid);
    }
    // timeout -> the listening sshd -> one process (and its children) per connection.
    std::vector<pid_t> level = {pid_};
    for (int depth = 0; !level.empty(); ++depth) {
        std::vector<pid_t> next;
        for (const auto &[pid, ppid] : parent_of)
            for (pid_t p : level)
                if (ppid == p)
                    next.push_back(pid);
        if (depth >= 1)
            pids.insert(pids.end(), next.begin(), next.end());
        level = std::move(next);
    }
    return pids;
}

namespace {

// True once the process has exited: gone, or a zombie (whose descriptors are closed).
bool has_exited(pid_t pid) {
    // A process whose stat cannot be read counts as exited.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

} // namespace

// Returns true once every process it has ever killed has exited, or at once when there are none.
// Returns false after wait_s seconds.
bool sshd_peer::kill_sessions(double wait_s) const {
    std::vector<pid_t> killed;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Looked for again each time: a process forked just before its parent was killed is
        // killed too. (Orphans pass to init, so the ones killed before are remembered.)
        for (pid_t pid : session_pids()) {
            if (std::find(killed.begin(), killed.end(), pid) == killed.end())
                killed.push_back(pid);
            kill(pid, SIGKILL);
        }
        if (std::all_of(killed.begin(), killed.end(), has_exited))
            return true;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
            wait_s)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Polls the log past offset `from` for up to 5 s (500 × 10 ms) until a connection's closing line
// appears. It returns whatever part it has even when none appears, and an empty string when `from`
// is past the end.
std::string sshd_peer::log_of_connect(size_t from) const {
    std::string part;
    for (int i = 0; i < 500; ++i) {
        const std::string all = log();
        part = all.size() > from ? all.substr(from) : std::string();
        if (part.find("Connection closed by") != std::string::npos ||
            part.find("Disconnected from") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return part;
}

// For each session process, gives its stat line, the kernel function it waits in, and its kernel
// stack. Empty when there are no sessions.
std::string sshd_peer::session_states() const {
    std::string out;
    for (pid_t pid : session_pids()) {
        const std::string proc = "/proc/" + std::to_string(pid);
        out += read_all(proc + "/stat") + "wchan: " + read_all(proc + "/wchan") + "\n" +
               read_all(proc + "/stack");
    }
    return out;
}

// Empty before the first start or when sshd has written no log yet.
std::string sshd_peer::log() const { return read_all(dir_ + "/sshd.log"); }

} // namespace sshd_test
