// Telnet sessions through the connection core: connect as type Telnet, read with
// conn_recv_upto. The peers are a scripted server inside the test (for what real servers never
// send) and the real inetutils telnetd started through socat.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telnet_test_support.h"
#include "held_port.h"

namespace {

using std::string;
using clock_type = std::chrono::steady_clock;

// Client side: waits until at least `raw_bytes` wait in the receive ring, then reads them all
// through the filter.
string client_read(size_t raw_bytes, int ms = 3000) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (conn_data_waiting() < raw_bytes && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    string out;
    uint8_t buf[4096];
    while (conn_data_waiting() > 0) {
        int n = conn_recv_upto(buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
    return out;
}

bbs_entry entry_for(uint16_t port) { return make_entry("", port); }

class TelnetSession : public ::testing::Test {
  protected:
    void TearDown() override { conn_close(); }

    // Connects to the scripted peer and takes the initial offers off the wire.
    void connect(ScriptedPeer &peer, bbs_entry e, const string &expected_offers = initial_offers) {
        ASSERT_NE(peer.port(), 0);
        ASSERT_EQ(conn_connect(&e), 0);
        ASSERT_TRUE(peer.accept_client());
        EXPECT_EQ(hex(peer.read(expected_offers.size())), hex(expected_offers));
    }
};

// ---------------------------------------------------------------------------------------------
// Scripted peer: one step sends bytes (in one segment, read by the client before the next step,
// so that chunk boundaries fall where the step ends) and checks the filtered text and the
// answers on the wire.

struct Step {
    string send;
    string text;    // what the client reads after the filter
    string answers; // what the peer receives in return
};

struct ScriptCase {
    const char *name;
    bool deferred;
    std::vector<Step> steps;
};

std::ostream &operator<<(std::ostream &os, const ScriptCase &c) { return os << c.name; }

class ScriptTable : public TelnetSession, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptTable, Session) {
    const ScriptCase &c = GetParam();
    set_window_size(80, 24);
    ScriptedPeer peer;
    bbs_entry e = entry_for(peer.port());
    e.defer_telnet_negotiation = c.deferred ? 1 : 0;
    connect(peer, e, c.deferred ? string() : initial_offers);
    for (size_t i = 0; i < c.steps.size(); i++) {
        const Step &s = c.steps[i];
        ASSERT_TRUE(peer.send_bytes(s.send));
        EXPECT_EQ(hex(client_read(s.send.size())), hex(s.text)) << "step " << i;
        // With no answer expected, wait a little to see that none comes.
        const string got = peer.read(s.answers.size(), s.answers.empty() ? 150 : 2000);
        EXPECT_EQ(hex(got), hex(s.answers)) << "step " << i;
    }
}

const string naws_80x24 = "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"_b;
const string ttype_reply = "\xff\xfa\x18\x00quillex\xff\xf0"_b;

// Our DO BINARY stores the expected WILL at once, so until the peer refuses, its stream is read
// as binary and a CR is not held back; cases about NVT carriage returns begin with the refusal.
const Step refuse_binary = {"\xff\xfc\x00"_b, "", "\xff\xfe\x00"_b};

const ScriptCase script_cases[] = {
    {"DoNawsTwice",
     false,
     {{"\xff\xfd\x1f", "", "\xff\xfb\x1f" + naws_80x24}, {"\xff\xfd\x1f", "", naws_80x24}}},
    {"TerminalTypeThenWillNaws",
     false,
     {{"\xff\xfa\x18\x01\xff\xf0", "", ttype_reply + "\xff\xfb\x1f"},
      {"\xff\xfa\x18\x01\xff\xf0", "", ttype_reply}}},
    {"LongSubnegotiationThenData",
     false,
     {{"\xff\xfa\x27" + string(200, 'v') +
           "\xff\xf0"
           "Welcome",
       "Welcome", ""}}},
    {"CrAtChunkEndThenNul", false, {refuse_binary, {"one\r", "one", ""}, {"\0two"_b, "\rtwo", ""}}},
    {"CrAtChunkEndThenLf", false, {refuse_binary, {"one\r", "one", ""}, {"\ntwo", "\r\ntwo", ""}}},
    {"CrAtChunkEndThenIacIac",
     false,
     {refuse_binary, {"one\r", "one", ""}, {"\xff\xffz", "\r\xffz", ""}}},
    {"CrAtChunkEndThenNegotiation",
     false,
     {refuse_binary,
      {"one\r", "one", ""},
      {"\xff\xfd\x18"
       "z",
       "\rz", "\xff\xfb\x18"}}},
    {"IacSplitAcrossSegments",
     false,
     {{"a\xff", "a", ""},
      {"\xfd", "", ""},
      {"\x18"
       "b",
       "b", "\xff\xfb\x18"}}},
    {"DoEchoRefused", false, {{"\xff\xfd\x01", "", "\xff\xfc\x01"}}},
    {"PeerBinaryKeepsCrNul",
     false,
     {{"\xff\xfb\x00"_b, "", ""},
      {"x\r\0y"_b, "x\r\0y"_b, ""},
      refuse_binary,
      {"x\r\0y"_b, "x\ry", ""}}},
    {"DeferredWaitsForPlainChunk",
     true,
     {{"\xff\xfb\x01", "", "\xff\xfd\x01"},
      {"\xff\xfb\x01", "", ""},
      {"login: ", "login: ", "\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00"_b},
      {"more", "more", ""}}},
};

INSTANTIATE_TEST_SUITE_P(Telnet, ScriptTable, ::testing::ValuesIn(script_cases),
                         [](const auto &info) { return string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A session cut in the middle of a command: the next session's first bytes come through whole.

struct CutCase {
    const char *name;
    string tail; // the last bytes of the old session
};

std::ostream &operator<<(std::ostream &os, const CutCase &c) { return os << c.name; }

class CutTable : public TelnetSession, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutTable, NextSessionStartsClean) {
    {
        ScriptedPeer first;
        connect(first, entry_for(first.port()));
        // Binary refused first, so that a CR at the end is held back as a pending CR.
        ASSERT_TRUE(first.send_bytes("\xff\xfc\x00"
                                     "bye"_b +
                                     GetParam().tail));
        EXPECT_EQ(client_read(6 + GetParam().tail.size()), "bye");
        first.drop();
        const auto deadline = clock_type::now() + std::chrono::seconds(3);
        while (conn_connected() && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        conn_close();
    }
    ScriptedPeer second;
    connect(second, entry_for(second.port()));
    ASSERT_TRUE(second.send_bytes("\0Hello"_b));
    EXPECT_EQ(hex(client_read(6)), hex("\0Hello"_b));
    EXPECT_EQ(second.read(1, 150), "");
}

INSTANTIATE_TEST_SUITE_P(Telnet, CutTable,
                         ::testing::Values(CutCase{"Iac", "\xff"}, CutCase{"IacDo", "\xff\xfd"},
                                           CutCase{"Subnegotiation", "\xff\xfa\x18\x01"},
                                           CutCase{"SubnegotiationIac", "\xff\xfa\x18\x01\xff"},
                                           CutCase{"Cr", "\r"}),
                         [](const auto &info) { return string(info.param.name); });

// Answers go out through the core's send path, which never raises SIGPIPE: here the socket can
// no longer send when the answer to DO NAWS is written, so that write fails with EPIPE. Without
// MSG_NOSIGNAL the signal's default action would end the test program.
TEST_F(TelnetSession, AnswerOnASocketThatCannotSendRaisesNoSignal) {
    set_window_size(80, 24);
    ScriptedPeer peer;
    connect(peer, entry_for(peer.port()));
    ASSERT_EQ(shutdown(rlogin_sock_load(), SHUT_WR), 0);
    ASSERT_TRUE(peer.send_bytes("\xff\xfd\x1f"
                                "after"));
    EXPECT_EQ(client_read(8), "after");
    const auto deadline = clock_type::now() + std::chrono::seconds(3);
    while (conn_state(conn_api.output_thread_running) != 2 && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(conn_state(conn_api.output_thread_running), 2); // its send failed
    EXPECT_EQ(peer.read(1, 200), "");                         // nothing arrived
}

// ---------------------------------------------------------------------------------------------
// Peers run through socat: a port to listen on, and the wait until they listen.

// Held for this process (see held_port.h): socat listens on it with reuseaddr.
uint16_t free_port() { return test_ports::held_port(AF_INET); }

// The inodes of the sockets listening on the port (IPv4, /proc/net/tcp).
std::vector<string> listening_inodes(uint16_t port) {
    char key[16];
    std::snprintf(key, sizeof key, ":%04X", port);
    std::vector<string> inodes;
    std::ifstream tcp("/proc/net/tcp");
    string line;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, key) == 0 && state == "0A")
            inodes.push_back(inode);
    }
    return inodes;
}

string read_text(const string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The processes of a process group.
std::vector<pid_t> group_members(pid_t pgid) {
    std::vector<pid_t> pids;
    std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
    for (dirent *d; proc != nullptr && (d = readdir(proc.get())) != nullptr;) {
        const pid_t pid = static_cast<pid_t>(std::atoi(d->d_name));
        if (pid <= 0)
            continue;
        // "pid (comm) state ppid pgrp ...": the fields after the command's closing parenthesis.
        const string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        string state;
        pid_t ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid)
            pids.push_back(pid);
    }
    return pids;
}

// The process that holds the socket of the inode, or 0.
pid_t socket_holder(const string &inode) {
    const string want = "socket:[" + inode + "]";
    std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
    for (dirent *d; proc != nullptr && (d = readdir(proc.get())) != nullptr;) {
        const pid_t pid = static_cast<pid_t>(std::atoi(d->d_name));
        if (pid <= 0)
            continue;
        const string fds = "/proc/" + std::to_string(pid) + "/fd";
        std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(fds.c_str()), closedir);
        for (dirent *f; dir != nullptr && (f = readdir(dir.get())) != nullptr;) {
            char link[64];
            const ssize_t n = readlink((fds + "/" + f->d_name).c_str(), link, sizeof link - 1);
            if (n > 0 && string(link, size_t(n)) == want)
                return pid;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// A session with a peer that socat plays from a folder of the test's own. The peer runs in a
// process group of its own, which ends with the test, and the folder goes with it.

class SocatSession : public TelnetSession {
  protected:
    // Makes the test's folder under /tmp; false (with a failure) when it cannot be made.
    bool make_dir(const char *prefix) {
        string name = string("/tmp/") + prefix + "_XXXXXX";
        if (mkdtemp(name.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
            return false;
        }
        dir_ = name;
        return true;
    }
    void TearDown() override {
        TelnetSession::TearDown();
        stop_peer();
        if (!dir_.empty())
            std::system(("rm -rf " + dir_).c_str());
    }
    void stop_peer() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM); // socat and the script it runs
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // Starts the peer (argv, run through `timeout`) in a process group of its own, its standard
    // error into the folder's peer.log, and waits until it listens on the port: true once a
    // process of its group holds the socket listening there. False once the peer has ended (the
    // port was taken meanwhile: a port free when it was chosen can be bound by another program
    // first, whose listener must not be taken for the peer's; a silent one left the session
    // without a byte). No time is set for this: a peer that neither listens nor ends is ended by
    // its `timeout`.
    bool start_peer(std::vector<string> args, uint16_t port) {
        std::vector<char *> argv;
        for (string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const string log = dir_ + "/peer.log";
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0)
                dup2(fd, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        setpgid(pid_, pid_); // either of the two calls comes first
        for (;;) {
            for (const string &inode : listening_inodes(port)) {
                const pid_t holder = socket_holder(inode);
                if (holder > 0 && getpgid(holder) == pid_)
                    return true;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // For a failure: what listens on the port and who holds it, each process of the peer's group
    // (command, state, wait channel and kernel stack), the peer's standard error, and the state of
    // this side of the session.
    string peer_report(uint16_t port) const {
        std::ostringstream out;
        out << "\n--- the peer on port " << port << ":\n";
        for (const string &inode : listening_inodes(port)) {
            const pid_t holder = socket_holder(inode);
            out << "listener (inode " << inode << ") held by " << holder << " ("
                << read_text("/proc/" + std::to_string(holder) + "/comm").substr(0, 32)
                << "), its group " << getpgid(holder) << "\n";
        }
        for (pid_t pid : pid_ > 0 ? group_members(pid_) : std::vector<pid_t>{}) {
            const string proc = "/proc/" + std::to_string(pid);
            string cmdline = read_text(proc + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            out << "process " << pid << ": " << cmdline << "\n  " << read_text(proc + "/stat")
                << "  wait channel: " << read_text(proc + "/wchan") << "\n"
                << read_text(proc + "/stack");
        }
        out << "peer.log:\n" << read_text(dir_ + "/peer.log");
        out << "this side: input thread " << int(conn_state(conn_api.input_thread_running))
            << ", output thread " << int(conn_state(conn_api.output_thread_running))
            << ", terminate " << int(conn_terminating()) << ", binary " << int(conn_api.binary_mode)
            << "; remote options (BINARY ECHO SGA TTYPE NAWS) " << int(telnet_remote_option[0])
            << " " << int(telnet_remote_option[1]) << " " << int(telnet_remote_option[3]) << " "
            << int(telnet_remote_option[24]) << " " << int(telnet_remote_option[31])
            << ", local options " << int(telnet_local_option[0]) << " "
            << int(telnet_local_option[1]) << " " << int(telnet_local_option[3]) << " "
            << int(telnet_local_option[24]) << " " << int(telnet_local_option[31]) << "\n";
        return out.str();
    }

    string dir_;
    pid_t pid_ = -1; // the peer's process group
};

// ---------------------------------------------------------------------------------------------
// The real telnetd of inetutils, run through socat with a script in place of login.

class RealTelnetd : public SocatSession {
  protected:
    static constexpr const char *TELNETD = "/usr/sbin/telnetd";

    void SetUp() override {
        if (access(TELNETD, X_OK) != 0 || system("command -v socat >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "telnetd (package inetutils-telnetd) or socat is not installed";
        ASSERT_TRUE(make_dir("qx_telnetd"));
    }

    // Writes the session script and starts socat with telnetd on a free port. The script then
    // reads its input to the end, which never comes before the fixture ends it: telnetd closes
    // the connection as soon as the session's program exits, and what the program wrote last
    // may still be in the pseudo-terminal then, never sent (under load the session lost its last
    // lines, or all it printed after the test's input).
    void start(const string &script) {
        const string path = dir_ + "/session.sh";
        std::ofstream(path) << "#!/bin/sh\n" << script << "\ncat >/dev/null\n";
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        for (int attempt = 0; attempt < 5 && port_ == 0; attempt++) {
            const uint16_t port = free_port();
            if (start_peer({"timeout", "30", "socat", "-d",
                            "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1",
                            string("EXEC:") + TELNETD + " -h -E " + path + ",nofork"},
                           port))
                port_ = port;
        }
        ASSERT_NE(port_, 0) << "socat did not start listening" << peer_report(0);
    }

    // Connects with the given window size.
    void open_session(int width, int height) {
        set_window_size(width, height);
        bbs_entry e = entry_for(port_);
        EXPECT_EQ(conn_connect(&e), 0) << peer_report(port_);
    }

    // Reads the session's text until `needle` (when not empty) shows up, until done() holds
    // (asked between reads, when given), or until the session ends. No time is set for the session: the peer's
    // `timeout` ends a session that would not, and the minute here only keeps a hung connection
    // from holding the test for ever.
    string read_until(const string &needle, const std::function<bool()> &done = nullptr) {
        const auto limit = clock_type::now() + std::chrono::seconds(60);
        string out;
        uint8_t buf[4096];
        while ((needle.empty() || out.find(needle) == string::npos) && !(done && done()) &&
               clock_type::now() < limit) {
            int n = conn_recv_upto(buf, sizeof buf, 50);
            if (n > 0)
                out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
            else if (!conn_connected() && conn_data_waiting() == 0)
                break;
        }
        return out;
    }

    // Connects with the given window size and returns the session's text up to `needle`.
    string session(int width, int height, const string &needle) {
        open_session(width, height);
        return read_until(needle);
    }

    uint16_t port_ = 0;
};

TEST_F(RealTelnetd, ReportsWindowSizeAndTerminalType) {
    start("sleep 1; echo \"SIZE=$(stty size) TERM=$TERM\"");
    const string text = session(132, 50, "TERM=");
    EXPECT_NE(text.find("SIZE=50 132 TERM=quillex"), string::npos)
        << hex(text) << peer_report(port_);
}

TEST_F(RealTelnetd, WidthWithAnFFByte) {
    start("sleep 1; echo \"SIZE=$(stty size) END\"");
    const string text = session(255, 24, "END");
    EXPECT_NE(text.find("SIZE=24 255 END"), string::npos) << hex(text) << peer_report(port_);
}

// In a cooked terminal telnetd agrees to send binary and then revokes it; its CR is then sent
// as CR NUL and must come out as a bare CR. The script prints once the test, having seen the
// revocation, says so (a line of input): not after a second that a loaded machine may outlast.
TEST_F(RealTelnetd, BinaryRevokedAndCrNulDecoded) {
    start("read go; printf 'left\\rright\\n'; echo DONE");
    open_session(80, 24);
    string text = read_until(
        "", [] { return std::atomic_ref<uint8_t>(telnet_remote_option[0]).load() == 252; });
    ASSERT_EQ(telnet_remote_option[0], 252) // WONT BINARY: the peer revoked it
        << "the session ended first: " << hex(text) << peer_report(port_);
    ASSERT_EQ(conn_send("go\r\n", 4, 1000), 4);
    text += read_until("DONE");
    EXPECT_NE(text.find("left\rright\r\n"), string::npos) << hex(text) << peer_report(port_);
    EXPECT_NE(text.find("DONE"), string::npos) << hex(text) << peer_report(port_);
    EXPECT_EQ(text.find('\0'), string::npos) << hex(text);
    EXPECT_EQ(telnet_remote_option[0], 252);
    EXPECT_EQ(telnet_local_option[0], 253); // we still send binary
    EXPECT_FALSE(conn_api.binary_mode);
}

// ---------------------------------------------------------------------------------------------
// Answers that find the answer queue full are dropped, and the log says why: the remote did not
// take what it was sent, or it asked for more answers at once than the queue holds. Every DO NAWS
// is answered with the window size (9 bytes), so a batch of them asks for many answers; the peers
// are socat playing such a batch, one reading everything it is sent, one reading nothing.

class AnswerDrops : public SocatSession {
  protected:
    void SetUp() override {
        if (system("command -v socat >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "socat is not installed";
        ASSERT_TRUE(make_dir("qx_telnet_drops"));
        set_window_size(80, 24);
    }

    // Writes `count` DO NAWS into a file and starts socat with `args`, where PORT stands for the
    // port it listens on and BATCH for the file. Returns the port, 0 when it did not listen.
    uint16_t start(size_t count, const std::vector<string> &args) {
        batch_ = dir_ + "/batch";
        string bytes;
        for (size_t i = 0; i < count; i++)
            bytes += "\xff\xfd\x1f";
        std::ofstream(batch_, std::ios::binary) << bytes;
        for (int attempt = 0; attempt < 5; attempt++) {
            const uint16_t port = free_port();
            std::vector<string> argv = {"timeout", "600", "socat"};
            for (string a : args) {
                for (size_t at; (at = a.find("PORT")) != string::npos;)
                    a.replace(at, 4, std::to_string(port));
                for (size_t at; (at = a.find("BATCH")) != string::npos;)
                    a.replace(at, 5, batch_);
                argv.push_back(a);
            }
            if (start_peer(argv, port))
                return port;
        }
        return 0;
    }

    // Waits until the whole batch is in the receive ring, unread.
    static bool batch_arrived(size_t count) {
        const auto deadline = clock_type::now() + std::chrono::seconds(30);
        while (conn_data_waiting() < 3 * count && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return conn_data_waiting() >= 3 * count;
    }

    // Runs the whole batch through the receive filter in one read.
    static void read_batch(size_t count) {
        std::vector<uint8_t> buf(3 * count + 16);
        EXPECT_EQ(conn_recv_upto(buf.data(), buf.size(), 0), 0); // commands only
        EXPECT_EQ(conn_data_waiting(), 0u);
    }

    string batch_;
};

// The answers to n DO NAWS in a row are n + 1: WILL NAWS once, then the size each time. Of those,
// an empty queue takes WILL NAWS and the first sizes while they fit.
constexpr size_t answers_queued = 2 + (CONN_ANSWER_QUEUE_SIZE - 3 - 9) / 9;

size_t count_of(const string &text, const string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The thread of this process with the given name, or 0.
pid_t thread_named(const string &name) {
    for (int i = 0; i < 1000; i++) {
        const string task = "/proc/self/task";
        std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(task.c_str()), closedir);
        for (dirent *d; dir != nullptr && (d = readdir(dir.get())) != nullptr;) {
            string comm;
            std::getline(std::ifstream(task + "/" + d->d_name + "/comm"), comm);
            if (comm == name)
                return static_cast<pid_t>(std::atoi(d->d_name));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

// The remote reads everything, but one batch asks for more answers than the queue holds before
// the output thread takes any. To be sure the output thread does not run while the batch is
// read, it is moved to the idle scheduling class and onto the one processor that the reading
// thread, of the normal class, is kept on: the reader keeps that processor until it waits again.
TEST_F(AnswerDrops, OneBatchAskingForMoreThanTheQueueHoldsIsSaidSo) {
    const size_t count = 16384 / 3;
    const uint16_t port = start(count, {"-b", "65536", "TCP-LISTEN:PORT,reuseaddr,bind=127.0.0.1",
                                        "SYSTEM:cat BATCH; cat >/dev/null"});
    ASSERT_NE(port, 0) << "socat did not start listening";
    bbs_entry e = entry_for(port);
    ASSERT_EQ(conn_connect(&e), 0);
    // The initial negotiation leaves first, so that the batch finds the answer queue empty.
    for (int i = 0; i < 10000 && conn_answers_waiting(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(conn_answers_waiting());
    const pid_t output = thread_named("RLogin Output");
    ASSERT_NE(output, 0);
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    const sched_param idle{};
    ASSERT_EQ(sched_setaffinity(output, sizeof one, &one), 0);
    ASSERT_EQ(sched_setscheduler(output, SCHED_IDLE, &idle), 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    ::testing::internal::CaptureStderr();
    if (batch_arrived(count))
        read_batch(count);
    conn_close();
    const string err = ::testing::internal::GetCapturedStderr();
    sched_setaffinity(0, sizeof before, &before);
    const string why = " protocol answers were dropped: the remote system asked for more answers "
                       "at once than the 4096-byte answer queue holds\n";
    // Every drop is said to come from the batch asking too much. The reader may still wait for a
    // lock while the batch is read, and let the output thread take answers then, which ends one
    // run of drops and starts another: each run has its line.
    const size_t runs = count_of(err, why);
    EXPECT_GE(runs, 1u) << err;
    EXPECT_EQ(count_of(err, "dropped"), runs) << err;
    // At most the answers the queue could not take; fewer when the output thread took some.
    unsigned long dropped = 0;
    for (size_t at = err.find("conn: "); at != string::npos; at = err.find("conn: ", at + 1))
        dropped += std::strtoul(err.c_str() + at + 6, nullptr, 10);
    EXPECT_GT(dropped, 0u) << err;
    EXPECT_LE(dropped, count + 1 - answers_queued) << err;
}

// The remote stops reading: the send ring and the socket fill and the output thread waits for it,
// and then a batch asks for answers. socat -U only sends; it never reads the connection. The
// output thread is known to wait for the remote once a whole second passes in which it takes
// nothing from the full send ring (on a loaded machine a thread may be held off for a while, and
// it must not be taken for the remote's doing). The peer stays for minutes: under the thread
// sanitizer on two loaded cores, filling the send path took half a minute, and a peer gone by
// then takes the answers away with the connection.
TEST_F(AnswerDrops, ARemoteThatDoesNotReadIsSaidNotToTakeThem) {
    const size_t count = 1000;
    const uint16_t port =
        start(count, {"-U", "TCP-LISTEN:PORT,reuseaddr,bind=127.0.0.1,rcvbuf=4096",
                      "SYSTEM:cat BATCH; sleep 300"});
    ASSERT_NE(port, 0) << "socat did not start listening";
    bbs_entry e = entry_for(port);
    ASSERT_EQ(conn_connect(&e), 0);
    // Both ends' buffers are small, so that the path fills after some tens of kilobytes: an
    // output thread starved of the processor (thread sanitizer, two loaded cores) moved 16 KB a
    // second into the megabytes a send buffer grows to, and never came to wait in the minute.
    const int small = 4096;
    ASSERT_EQ(setsockopt(rlogin_sock_load(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_TRUE(batch_arrived(count));
    const string data(16 << 20, 'x');
    int queued = 0;
    for (int i = 0; i < 60; i++)
        if ((queued = conn_send(data.data(), data.size(), 1000)) == 0)
            break;
    ASSERT_EQ(queued, 0) << "the remote kept taking bytes";
    ::testing::internal::CaptureStderr();
    read_batch(count);
    conn_close();
    const string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "conn: " + std::to_string(count + 1 - answers_queued) +
                                " protocol answers were dropped: the remote system did not take "
                                "them in time\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "dropped"), 1u) << err;
}

} // namespace
