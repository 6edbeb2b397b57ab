// Socket helpers that need no peer: the option table, host-name syntax, address conversion, error
// texts, the name-server list (a fixture bind-mounted over /etc/resolv.conf in a private mount
// namespace; root only).
#include "quillexcore/sockets.h"

#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>

namespace {

using rt_test::temp_dir;
using rt_test::write_file;

// The option table ends at a row with a null name, and rows are counted up to that row.
TEST(SocketOptions, TableRows) {
    const socket_option_desc *t = getSocketOptionList();
    int rows = 0;
    while (t[rows].name)
        ++rows;
    EXPECT_EQ(rows, 31);
    EXPECT_STREQ(t[0].name, "TYPE");
    EXPECT_STREQ(t[30].name, "IPV6_V6ONLY");
    EXPECT_EQ(t[30].level, 41);
    EXPECT_EQ(t[30].value, 26);
    EXPECT_EQ(t[3].type, 1);    // LINGER: stream sockets only
    EXPECT_EQ(t[14].type, 2);   // BROADCAST: datagram sockets only
    EXPECT_EQ(t[29].value, 12); // TCP_QUICKACK
}

// Each case gives a name, the option number expected and the level expected; unknown names give -1
// but still set level to 1.
TEST(SocketOptions, ByName) {
    struct {
        const char *name;
        int value, level;
    } cases[] = {{"tcp_nodelay", 1, 6}, {"TCP_NODELAY", 1, 6},  {"keepalive", 9, 1},
                 {"12", 12, 1},         {"0x10", 16, 1},        {"010", 8, 1},
                 {"nope", -1, 1},       {"ipv6_v6only", 26, 41}};
    for (const auto &c : cases) {
        // The start value -99 shows that the level is written even for an unknown name.
        int level = -99;
        EXPECT_EQ(getSocketOptionByName(c.name, &level), c.value) << c.name;
        EXPECT_EQ(level, c.level) << c.name;
    }
    // A null level pointer is accepted, and the option number is still returned.
    EXPECT_EQ(getSocketOptionByName("SNDBUF", nullptr), 7);
}

TEST(HostNames, SyntaxTable) {
    // The test treats 63 characters as the longest valid label and 64 as too long.
    const std::string l63(63, 'a'), l64(64, 'a');
    struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"my-host.example", true},
        {"-lead.example", false},
        {"host-.example", false},
        {"a..b", false},
        {".lead", false},
        {"under_score", false},
        {l63 + ".com", true},
        {l64 + ".com", false},
        {"ends-with-hyphen-", true},
        {"trailing.dot.", true},
        {"", false},
        {"127.0.0.1", true},
        {"::1", true},
        {"spa ce", false},
        {"x", true},
    };
    // The message quotes the text, so the empty and space cases stay readable when a check fails.
    for (const auto &c : cases)
        EXPECT_EQ(isValidHostname(c.text.c_str()), c.valid) << "'" << c.text << "'";
    // A null pointer is rejected rather than dereferenced.
    EXPECT_FALSE(isValidHostname(nullptr));
}

TEST(HostNames, TotalLength) {
    // 4 labels of 63 and a final label: 253 characters are the most, 254 only with a final dot.
    std::string l63(63, 'b');
    // 63 × 3 characters, plus 3 dots, plus 61 characters gives 253.
    std::string name253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'c');
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_TRUE(isValidHostname(name253.c_str()));
    // The final dot makes 254 characters, which is accepted; the next two names have 254 and 255
    // characters without a final dot and are rejected.
    EXPECT_TRUE(isValidHostname((name253 + ".").c_str()));
    EXPECT_FALSE(isValidHostname((name253 + "d").c_str()));
    EXPECT_FALSE(isValidHostname((name253 + ".d").c_str()));
}

TEST(HostNames, Resolvable) {
    // These checks use the host's own resolver, so localhost must be resolvable on the machine
    // that runs them.
    EXPECT_TRUE(isResolvableHostname("localhost"));
    EXPECT_TRUE(isResolvableHostname("127.0.0.1"));
    EXPECT_FALSE(isResolvableHostname("bad_name"));
    const char *name = getHostNameByAddr("127.0.0.1");
    ASSERT_NE(name, nullptr);
    EXPECT_NE(std::string(name).find("localhost"), std::string::npos);
    const char *text = "not.an.address";
    // When the text is not a numeric address, the same pointer comes back; EXPECT_EQ here compares
    // pointers, not strings.
    EXPECT_EQ(getHostNameByAddr(text), text);
    EXPECT_EQ(getHostNameByAddr(nullptr), nullptr);
}

TEST(Addresses, PtonAndParsers) {
    unsigned char out[16];
    // The test expects 0 for text outside the family's syntax and 1 on success; an unknown family
    // and a host name under AF_INET give -1.
    EXPECT_EQ(xp_inet_pton(AF_INET, "::1", out), 0);
    EXPECT_EQ(xp_inet_pton(AF_INET6, "::1", out), 1);
    EXPECT_EQ(memcmp(out, &in6addr_loopback, 16), 0);
    EXPECT_EQ(xp_inet_pton(AF_INET, "10.1.2.3", out), 1);
    EXPECT_EQ(memcmp(out, "\x0a\x01\x02\x03", 4), 0);
    errno = 0;
    EXPECT_EQ(xp_inet_pton(7, "10.1.2.3", out), -1);
    EXPECT_EQ(errno, 97);
    EXPECT_EQ(xp_inet_pton(AF_INET, "host.example", out), -1);
    EXPECT_TRUE(isValidAddressString("::1"));
    EXPECT_TRUE(isValidAddressString("10.0.0.1"));
    EXPECT_FALSE(isValidAddressString("host.example"));

    EXPECT_EQ(parseIPv4Address("255.255.255.255"), INADDR_NONE);
    EXPECT_EQ(parseIPv4Address("1.2.3"), INADDR_NONE);
    uint32_t a = parseIPv4Address("1.2.3.4");
    EXPECT_EQ(memcmp(&a, "\x01\x02\x03\x04", 4), 0); // network byte order
    EXPECT_EQ(parseIPv4Address("1234"), 1234u);      // no '.': the number as it is
    char buf[INET_ADDRSTRLEN];
    EXPECT_STREQ(IPv4AddressToStr(a, buf, sizeof buf), "1.2.3.4");
    in6_addr six = parseIPv6Address("::1");
    EXPECT_EQ(memcmp(&six, &in6addr_loopback, 16), 0);
    // IPv4 text given to the IPv6 parser yields in6addr_any rather than an error value.
    six = parseIPv6Address("10.0.0.1");
    EXPECT_EQ(memcmp(&six, &in6addr_any, 16), 0);
}

TEST(Addresses, PtoaddrCopiesOnlyTheResolvedBytes) {
    socket_address sa;
    // Filling the union with 0xAB shows which bytes inet_ptoaddr writes; after an IPv4 result, the
    // bytes up to the size of sockaddr_in6 must be zero.
    memset(&sa, 0xAB, sizeof sa);
    ASSERT_EQ(inet_ptoaddr("127.0.0.1", &sa, sizeof sa), &sa);
    EXPECT_EQ(sa.addr.sa_family, AF_INET);
    EXPECT_EQ(ntohl(sa.in.sin_addr.s_addr), INADDR_LOOPBACK);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&sa);
    for (size_t i = sizeof(sockaddr_in); i < sizeof(sockaddr_in6); ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    ASSERT_EQ(inet_ptoaddr("::1", &sa, sizeof sa), &sa);
    EXPECT_EQ(sa.addr.sa_family, AF_INET6);
    // A buffer the size of sockaddr_in is too small for an IPv6 result, and a host name is not
    // resolved; both calls return null.
    EXPECT_EQ(inet_ptoaddr("::1", &sa, sizeof(sockaddr_in)), nullptr);
    EXPECT_EQ(inet_ptoaddr("localhost", &sa, sizeof sa), nullptr);
}

TEST(Addresses, TextPortsAndMatching) {
    socket_address a, b;
    char buf[128];
    inet_ptoaddr("192.0.2.7", &a, sizeof a);
    inet_setaddrport(&a, 2323);
    EXPECT_EQ(inet_addrport(&a), 2323);
    EXPECT_EQ(ntohs(a.in.sin_port), 2323);
    EXPECT_STREQ(inet_addrtop(&a, buf, sizeof buf), "192.0.2.7");
    inet_ptoaddr("192.0.2.7", &b, sizeof b);
    EXPECT_TRUE(inet_addrmatch(&a, &b)); // ports are ignored
    inet_ptoaddr("2001:db8::5", &b, sizeof b);
    EXPECT_FALSE(inet_addrmatch(&a, &b));
    inet_setaddrport(&b, 22);
    EXPECT_EQ(inet_addrport(&b), 22);
    EXPECT_STREQ(inet_addrtop(&b, buf, sizeof buf), "2001:db8::5");
    inet_ptoaddr("2001:db8::5", &a, sizeof a);
    EXPECT_TRUE(inet_addrmatch(&a, &b));

    // For a Unix socket, inet_addrtop gives the path, the port is 0, and the address does not
    // match even itself.
    socket_address u{};
    u.un.sun_family = AF_UNIX;
    strcpy(u.un.sun_path, "/run/some.sock");
    EXPECT_STREQ(inet_addrtop(&u, buf, sizeof buf), "/run/some.sock");
    char small[5];
    // A 5-byte buffer holds four characters and the terminator.
    EXPECT_STREQ(inet_addrtop(&u, small, sizeof small), "/run");
    EXPECT_EQ(inet_addrport(&u), 0);
    EXPECT_FALSE(inet_addrmatch(&u, &u));

    socket_address odd{};
    odd.addr.sa_family = 99;
    // For an unknown family the result is null, but the buffer still receives a message that names
    // the family number.
    EXPECT_EQ(inet_addrtop(&odd, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "<unknown address family: 99>");
    char untouched[2] = {'Z', 'Z'};
    // With a size of 0 nothing is written; the 'Z' bytes on both sides of the pointer prove it.
    EXPECT_EQ(inet_addrtop(&odd, untouched + 1, 0), nullptr);
    EXPECT_EQ(untouched[0], 'Z');
    EXPECT_EQ(untouched[1], 'Z');
}

TEST(Addresses, ErrorTexts) {
    char buf[64];
    EXPECT_STREQ(socket_strerror(2, buf, sizeof buf), "No such file or directory");
    EXPECT_STREQ(socket_strerror(9999, buf, sizeof buf), "Unknown error: 9999");
    set_socket_errno(ECONNRESET);
    EXPECT_EQ(errno, ECONNRESET);
}

// With the terminated flag already set, retry_bind gives up before binding; the zeroed sin_port
// lets the second call bind any free port and return 0.
TEST(RetryBind, StopsAtOnceWhenTerminated) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool terminated = true;
    EXPECT_EQ(retry_bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a, 3, 1, "TEST", &terminated,
                         nullptr),
              -1);
    terminated = false;
    EXPECT_EQ(retry_bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a, 3, 1, "TEST", &terminated,
                         nullptr),
              0);
    close(s);
}

// The fixture replaces /etc/resolv.conf only inside a child's private mount namespace.
TEST(NameServers, FixtureFile) {
    // The temporary directory and the fixture file are removed when d goes out of scope.
    temp_dir d;
    // The fixture mixes a comment, padding, a bare keyword, an upper-case keyword and a longer
    // word that starts with the keyword.
    write_file(d / "resolv.conf", "# comment\n"
                                  "  nameserver   192.0.2.53   \n"
                                  "search example\n"
                                  "nameserver\n"
                                  "NAMESERVER ::1\n"
                                  "nameserverx 10.9.9.9\n");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child, out stays "skip" if unsharing or either mount fails, which happens without
    // root.
    if (pid == 0) {
        close(fds[0]);
        std::string out = "skip";
        // Making / recursively private keeps the bind mount over /etc/resolv.conf from reaching
        // the parent's namespace.
        if (unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount((d / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) ==
                0) {
            string_list list = getNameServerList();
            out.clear();
            // Each server is wrapped in brackets, so an empty entry still shows as "[]".
            for (size_t i = 0; list && list[i]; ++i)
                out += std::string("[") + list[i] + "]";
            freeNameServerList(list);
        }
        // The child sends its result in a single write and exits; the parent reads it with a
        // single read of up to 255 bytes.
        ssize_t w = write(fds[1], out.data(), out.size());
        (void)w;
        _exit(0);
    }
    close(fds[1]);
    char buf[256] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    // The child is reaped before any ASSERT can return, so no zombie is left behind.
    waitpid(pid, nullptr, 0);
    ASSERT_GT(n, 0);
    if (std::string(buf) == "skip")
        GTEST_SKIP() << "needs root for a private mount namespace";
    // "nameserverx" begins with the keyword too: its text after the first blank run counts.
    EXPECT_STREQ(buf, "[192.0.2.53][][::1][10.9.9.9]");
}

// Only checks that the host's real configuration yields a non-null list.
TEST(NameServers, RealFileGivesAList) {
    string_list list = getNameServerList();
    ASSERT_NE(list, nullptr);
    freeNameServerList(list);
}

} // namespace
