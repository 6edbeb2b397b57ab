// SSH receive throughput: the remote shell `cat`s a 256 MiB file through the SSH connection, and
// the reader takes it out with conn_recv_upto; the same run times OpenSSH's own client
// (`ssh -T ... cat FILE > /dev/null`) against the same server with the cipher and MAC our
// session negotiated, and reports the ratio. The server is the tests' sshd (root needed).
//
// Our connection carries a pseudo-terminal (the terminal channel always asks for one) and the
// file has no line ends, so the terminal passes it byte for byte. OpenSSH's client is timed from
// its start to its end, less the time of the same command with nothing to send (the login), so
// that both figures are for the data alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_peers.h"
#include "quillex/conn_internal.h"
#include "quillex/crypt_session.h"
#include "quillex/ssh_internal.h"
#include "sshd_peer.h"

namespace {

constexpr size_t k_total = size_t{256} << 20;
constexpr char k_end[] = "#END-OF-FILE#";

using steady = std::chrono::steady_clock;
using namespace sshd_test;

double since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

// The server, its test user, a key for OpenSSH's client and the file, made once per run.
struct ssh_setup {
    sshd_peer sshd;
    std::string dir, file, client_key;
    std::string error;

    ssh_setup() {
        error = why_not_runnable();
        if (!error.empty())
            return;
        if (!ensure_users() || !sshd.start()) {
            error = "the sshd peer did not start: " + sshd.errors();
            return;
        }
        char tmpl[] = "/tmp/qx_ssh_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0755);
        file = dir + "/data.txt";
        // Printable bytes and no line end: a pseudo-terminal passes them unchanged.
        bench_peers::write_letters(file, k_total, k_end);
        chmod(file.c_str(), 0644);
        client_key = dir + "/client_key";
        run_command("ssh-keygen -q -t ed25519 -N '' -f " + client_key);
        const std::string ssh_dir = home_of(kUser) + "/.ssh", keys = ssh_dir + "/authorized_keys";
        run_command("install -d -m 700 -o " + std::string(kUser) + " -g " + kUser + " " + ssh_dir +
                    "; cat " + client_key + ".pub >> " + keys + "; chown " + kUser + ": " + keys);
    }
    ~ssh_setup() {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

ssh_setup &setup() {
    static ssh_setup s;
    return s;
}

// Seconds for the connection to deliver the whole file; 0 on failure. Names the cipher and MAC.
double receive_with_conn(ssh_setup &s, std::string *cipher, std::string *mac) {
    init_crypt();
    bbs_entry entry{};
    snprintf(entry.address, sizeof entry.address, "127.0.0.1");
    entry.port = static_cast<uint16_t>(s.sshd.port());
    entry.connection_type = CONN_TYPE_SSH;
    entry.hidepopups = 1;
    snprintf(entry.user, sizeof entry.user, "%s", kUser);
    snprintf(entry.password, sizeof entry.password, "%s", kPassword);
    ssh_offer_key = 0;
    if (conn_connect(&entry) != 0)
        return 0;
    char text[64];
    for (auto [attribute, out] : {std::pair{qxcrypt::QX_SESSINFO_CIPHER, cipher},
                                  std::pair{qxcrypt::QX_SESSINFO_MAC, mac}}) {
        int len = sizeof text - 1;
        if (qxcrypt::cryptGetAttributeString(ssh_session.load(), attribute, text, &len) == 0)
            out->assign(text, static_cast<size_t>(len));
    }
    const std::string command = "cat " + s.file + "\n";
    std::vector<char> buf(16384);
    std::string tail;
    size_t received = 0;
    bool complete = false;
    const auto start = steady::now();
    conn_send(command.data(), command.size(), 1000);
    while (!complete) {
        int n = conn_recv_upto(buf.data(), buf.size(), 2000);
        if (n <= 0)
            break;
        received += static_cast<size_t>(n);
        tail.append(buf.data(), static_cast<size_t>(n));
        if (tail.size() > 64)
            tail.erase(0, tail.size() - 64);
        complete = tail.find(k_end) != std::string::npos && received >= k_total;
    }
    const double elapsed = since(start);
    conn_close();
    return complete ? elapsed : 0;
}

// Seconds of one run of OpenSSH's client with `remote_command` (`tty`: "-T", or "-tt" for a
// pseudo-terminal like ours); -1 on failure.
double run_openssh(ssh_setup &s, const std::string &cipher, const std::string &mac,
                   const std::string &remote_command, const char *tty = "-T") {
    std::vector<std::string> args = {"/usr/bin/ssh",
                                     "-F",
                                     "/dev/null",
                                     "-i",
                                     s.client_key,
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "LogLevel=ERROR",
                                     tty,
                                     "-c",
                                     cipher,
                                     "-m",
                                     mac,
                                     "-p",
                                     std::to_string(s.sshd.port()),
                                     std::string(kUser) + "@127.0.0.1",
                                     remote_command};
    std::string line;
    for (const auto &a : args)
        line += "'" + a + "' ";
    const auto start = steady::now();
    int status = 0;
    run_command(line + "< /dev/null > /dev/null", &status);
    return status == 0 ? since(start) : -1;
}

void BM_SshCatReceive256MiB(benchmark::State &state) {
    ssh_setup &s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    if (access("/usr/bin/ssh", X_OK) != 0) {
        state.SkipWithError("ssh is not installed (package openssh-client)");
        return;
    }
    double conn_s = 0, openssh_s = 0, openssh_pty_s = 0;
    std::string cipher, mac;
    for (auto _ : state) {
        const double c = receive_with_conn(s, &cipher, &mac);
        // The login alone, best of three, is taken off OpenSSH's figures.
        double login = 1e9, login_pty = 1e9;
        for (int i = 0; i < 3; ++i) {
            login = std::min(login, run_openssh(s, cipher, mac, "true"));
            login_pty = std::min(login_pty, run_openssh(s, cipher, mac, "true", "-tt"));
        }
        const double whole = run_openssh(s, cipher, mac, "cat " + s.file);
        const double whole_pty = run_openssh(s, cipher, mac, "cat " + s.file, "-tt");
        if (c <= 0 || login < 0 || whole < 0 || login_pty < 0 || whole_pty < 0) {
            state.SkipWithError("a transfer did not complete");
            return;
        }
        state.SetIterationTime(c);
        conn_s += c;
        openssh_s += std::max(whole - login, 1e-6);
        openssh_pty_s += std::max(whole_pty - login_pty, 1e-6);
    }
    const double n = static_cast<double>(state.iterations());
    const double mib = static_cast<double>(k_total >> 20);
    state.counters["conn_MiBps"] = mib / (conn_s / n);
    state.counters["openssh_MiBps"] = mib / (openssh_s / n);
    state.counters["ratio"] = openssh_s / conn_s;
    // The same with a pseudo-terminal on OpenSSH's side too (-tt), which our terminal channel
    // always has: the kernel's terminal layer then limits both.
    state.counters["openssh_pty_MiBps"] = mib / (openssh_pty_s / n);
    state.counters["ratio_pty"] = openssh_pty_s / conn_s;
    state.SetLabel(cipher + " " + mac);
    state.SetBytesProcessed(static_cast<int64_t>(k_total) * state.iterations());
}
BENCHMARK(BM_SshCatReceive256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
