// The telnet receive and send filters and the option negotiation, driven chunk by chunk without
// a socket. Negotiation answers are read back from the send ring, where the filter queues them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <thread>
#include <atomic>
#include <string>
#include <vector>

#include "telnet_test_support.h"

namespace {

using std::string;

// Each test runs on a live telnet connection to a scripted peer, so that negotiation answers
// take the core's real send path; the peer reads them off the wire. The filters are called
// directly, as the reader of the connection would.
class TelnetFilter : public ::testing::Test {
  protected:
    void SetUp() override {
        set_window_size(80, 24);
        ASSERT_NE(peer_.port(), 0);
        entry_ = make_entry("quillex", peer_.port());
        ASSERT_EQ(conn_connect(&entry_), 0);
        ASSERT_TRUE(peer_.accept_client());
        ASSERT_EQ(hex(peer_.read(initial_offers.size())), hex(initial_offers));
        // The cases start from option tables that hold nothing.
        telnet_session_start(&entry_);
    }
    void TearDown() override { conn_close(); }

    // Everything queued for the peer since the last call: a marker is queued behind the answers
    // and the peer reads up to it.
    std::string take_answers() {
        static const std::string marker = "\0<end of answers>\0"_b;
        putcom(reinterpret_cast<const uint8_t *>(marker.data()), marker.size());
        return peer_.read_until(marker);
    }

    // Feeds one received chunk through the receive filter and returns what it hands on.
    static string rx(const string &chunk) {
        size_t n = 99999;
        uint8_t *out =
            telnet_rx_parse_cb(reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size(), &n);
        EXPECT_NE(out, nullptr);
        EXPECT_LE(n, chunk.size() + 1);
        string s(reinterpret_cast<char *>(out), n);
        std::free(out);
        return s;
    }
    // The same through the filter that runs in the reader's buffer.
    static string rx_in_place(const string &chunk) {
        std::vector<uint8_t> buf(chunk.begin(), chunk.end());
        buf.push_back(0xEE); // the one byte of room it may use
        const size_t n = telnet_rx_filter_in_place(buf.data(), chunk.size());
        EXPECT_LE(n, chunk.size() + 1);
        return string(reinterpret_cast<char *>(buf.data()), n);
    }
    static string tx(const string &chunk) {
        size_t n = 99999;
        uint8_t *out =
            telnet_tx_parse_cb(reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size(), &n);
        EXPECT_NE(out, nullptr);
        EXPECT_LE(n, 2 * chunk.size());
        string s(reinterpret_cast<char *>(out), n);
        std::free(out);
        return s;
    }

    ScriptedPeer peer_;
    bbs_entry entry_;
};

// ---------------------------------------------------------------------------------------------
// Receive filter: data, NVT carriage returns, escaped 0xFF, commands split across chunks.

struct RxCase {
    const char *name;
    std::vector<string> chunks;
    std::vector<string> outputs; // what each chunk hands on
    string answers;              // everything queued for the peer afterwards
};

std::ostream &operator<<(std::ostream &os, const RxCase &c) { return os << c.name; }

class RxTable : public TelnetFilter, public ::testing::WithParamInterface<RxCase> {};

TEST_P(RxTable, HandsOnTheDataAndAnswers) {
    const RxCase &c = GetParam();
    ASSERT_EQ(c.chunks.size(), c.outputs.size());
    for (size_t i = 0; i < c.chunks.size(); i++)
        EXPECT_EQ(hex(rx(c.chunks[i])), hex(c.outputs[i])) << "chunk " << i;
    EXPECT_EQ(hex(take_answers()), hex(c.answers));
}

const RxCase rx_cases[] = {
    {"PlainText", {"hello"}, {"hello"}, ""},
    {"Empty", {""}, {""}, ""},
    {"CrNulIsCr", {"a\r" + string(1, '\0') + "b"}, {"a\rb"}, ""},
    {"CrLfIsCrLf", {"a\r\nb"}, {"a\r\nb"}, ""},
    {"CrIacIacIsCrFF", {"\r\xff\xff"}, {"\r\xff"}, ""},
    {"IacIacIsOneFF", {"x\xff\xffy"}, {"x\xffy"}, ""},
    {"CrCrNulKeepsTheSecondCrAsData", {"\r\r" + string(1, '\0')}, {"\r\r" + string(1, '\0')}, ""},
    {"CrAtChunkEndWaitsForNextByte", {"ab\r", "x"}, {"ab", "\rx"}, ""},
    {"CrThenNulInNextChunk", {"\r", string(1, '\0') + "z"}, {"", "\rz"}, ""},
    {"CrThenLfInNextChunk", {"\r", "\n"}, {"", "\r\n"}, ""},
    {"CrThenIacIacInNextChunk", {"\r", "\xff\xff"}, {"", "\r\xff"}, ""},
    {"CrThenIacSplit", {"\r", "\xff", "\xff"}, {"", "\r", "\xff"}, ""},
    {"IacSplitFromIac",
     {"a\xff", "\xff"
               "b"},
     {"a", "\xff"
           "b"},
     ""},
    {"NopAndGaDropped",
     {"a\xff\xf1"
      "b\xff\xf9"
      "c"},
     {"abc"},
     ""},
    {"StrayByteAfterIacDropped",
     {"\xff"
      "Ab"},
     {"b"},
     ""},
    {"LoneSeDropped",
     {"\xff\xf0"
      "ok"},
     {"ok"},
     ""},
    {"NegotiationSplitThreeWays",
     {"\xff", "\xfd",
      "\x01"
      "after"},
     {"", "", "after"},
     "\xff\xfc\x01"},
    {"DataAroundNegotiation",
     {"ab\xff\xfb\x03"
      "cd"},
     {"abcd"},
     "\xff\xfd\x03"},
    {"LongSubnegotiationDiscarded",
     {"<\xff\xfa\x63" + string(100, 'x') +
      "\xff\xf0"
      "data"},
     {"<data"},
     ""},
    {"SubnegotiationAcrossChunks",
     {"\xff\xfa\x63" + string(40, 'x'), string(40, 'y'), "\xff",
      "\xf0"
      "tail"},
     {"", "", "", "tail"},
     ""},
    {"EscapedIacInsideSubnegotiation",
     {"\xff\xfa\x63"
      "a\xff\xff\xf0"
      "b\xff\xf0"
      "ok"},
     {"ok"},
     ""},
    {"RemoteBinaryKeepsCrNul",
     {"\xff\xfb\x00"_b, "\r" + string(1, '\0')},
     {"", "\r" + string(1, '\0')},
     "\xff\xfd\x00"_b},
    {"BinarySwitchesWithinAChunk",
     {"\r" + string(1, '\0') + "\xff\xfb\x00\r"_b + string(1, '\0') + "\xff\xfc\x00\r"_b +
      string(1, '\0')},
     {"\r\r" + string(1, '\0') + "\r"},
     "\xff\xfd\x00\xff\xfe\x00"_b},
    {"BinaryPassesBareCrAtChunkEnd",
     {"\xff\xfb\x00"_b, "a\r", "b"},
     {"", "a\r", "b"},
     "\xff\xfd\x00"_b},
};

INSTANTIATE_TEST_SUITE_P(Telnet, RxTable, ::testing::ValuesIn(rx_cases),
                         [](const auto &info) { return string(info.param.name); });

// The same stream cut into chunks anywhere (down to single bytes) gives the same text and the same
// answers as in one piece: nothing depends on where a chunk ends. The streams mix text with every
// kind of escape, including BINARY switched on and off between carriage returns.
TEST_F(TelnetFilter, AnyChunkingGivesTheSameResult) {
    const string tokens[] = {
        "text ",
        "\r\n",
        "\r"_b + '\0',
        "\r",
        "\n",
        "\0"_b,
        "\xff\xff",
        "\xff\xf1",
        "\xff\xfa\x18\x01\xff\xf0",
        "\xff\xfa\x27" + string(70, 'e') + "\xff\xf0",
        "\xff\xfa\x05\xff\xff\xf0\xff\xf0",
        "\xff\xfb\x00"_b,
        "\xff\xfc\x00"_b,
        "\xff\xfd\x01",
        "\xff\xfd\x1f",
        "\xff\xfb\x03",
    };
    std::mt19937 random(20240611);
    for (int round = 0; round < 60; round++) {
        string stream;
        const int count = 5 + static_cast<int>(random() % 40);
        for (int i = 0; i < count; i++)
            stream += tokens[random() % std::size(tokens)];

        telnet_session_start(&entry_);
        const string whole = rx(stream);
        const string whole_answers = take_answers();

        // Byte by byte and in random pieces, through the filter that allocates and through the
        // one that works in the reader's buffer (also on the whole stream).
        for (int way = 0; way < 5; way++) {
            telnet_session_start(&entry_);
            string pieces;
            for (size_t at = 0; at < stream.size();) {
                const size_t n = way == 4 ? stream.size() : way % 2 == 0 ? 1 : 1 + random() % 7;
                pieces += way < 2 ? rx(stream.substr(at, n)) : rx_in_place(stream.substr(at, n));
                at += n;
            }
            ASSERT_EQ(hex(pieces), hex(whole)) << "round " << round << " stream " << hex(stream);
            ASSERT_EQ(hex(take_answers()), hex(whole_answers)) << "round " << round;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Negotiation: answers and the state tables.

struct NegCase {
    const char *name;
    std::vector<string> chunks;
    string answers;
    std::vector<std::pair<int, int>> local;  // option, expected telnet_local_option value
    std::vector<std::pair<int, int>> remote; // option, expected telnet_remote_option value
};

std::ostream &operator<<(std::ostream &os, const NegCase &c) { return os << c.name; }

class NegotiationTable : public TelnetFilter, public ::testing::WithParamInterface<NegCase> {};

TEST_P(NegotiationTable, AnswersAndTables) {
    const NegCase &c = GetParam();
    for (const string &chunk : c.chunks)
        EXPECT_EQ(rx(chunk), "");
    EXPECT_EQ(hex(take_answers()), hex(c.answers));
    for (auto [option, value] : c.local)
        EXPECT_EQ(telnet_local_option[option], value) << "local option " << option;
    for (auto [option, value] : c.remote)
        EXPECT_EQ(telnet_remote_option[option], value) << "remote option " << option;
}

const NegCase negotiation_cases[] = {
    {"DoEchoRefused", {"\xff\xfd\x01"}, "\xff\xfc\x01", {{1, 0}}, {}},
    {"WillEchoAcceptedOnce", {"\xff\xfb\x01", "\xff\xfb\x01"}, "\xff\xfd\x01", {}, {{1, 251}}},
    {"DoSgaAccepted", {"\xff\xfd\x03"}, "\xff\xfb\x03", {{3, 253}}, {}},
    {"DontSgaAfterDo", {"\xff\xfd\x03\xff\xfe\x03"}, "\xff\xfb\x03\xff\xfc\x03", {{3, 254}}, {}},
    {"DoTtypeAccepted", {"\xff\xfd\x18"}, "\xff\xfb\x18", {{24, 253}}, {}},
    {"DontUnknownIgnored", {"\xff\xfe\x05"}, "", {{5, 0}}, {}},
    {"WontUnknownIgnored", {"\xff\xfc\x05"}, "", {}, {{5, 0}}},
    {"WillStatusRefused", {"\xff\xfb\x05"}, "\xff\xfe\x05", {}, {{5, 0}}},
    {"DoLinemodeRefused", {"\xff\xfd\x22"}, "\xff\xfc\x22", {{34, 0}}, {}},
    {"WillOption255Refused", {"\xff\xfb\xff"}, "\xff\xfe\xff", {}, {{255, 0}}},
    {"WillSgaAccepted", {"\xff\xfb\x03"}, "\xff\xfd\x03", {}, {{3, 251}}},
    {"WontBinaryAfterWill",
     {"\xff\xfb\x00"_b, "\xff\xfc\x00"_b},
     "\xff\xfd\x00\xff\xfe\x00"_b,
     {},
     {{0, 252}}},
    {"DoNawsTwiceOneWillTwoReports",
     {"\xff\xfd\x1f", "\xff\xfd\x1f"},
     string("\xff\xfb\x1f") + "\xff\xfa\x1f" + string("\0\x50\0\x18", 4) + "\xff\xf0" +
         "\xff\xfa\x1f" + string("\0\x50\0\x18", 4) + "\xff\xf0",
     {{31, 253}},
     {}},
    {"TtypeSendAnsweredThenWillNaws",
     {"\xff\xfa\x18\x01\xff\xf0"},
     "\xff\xfa\x18\x00"_b + "quillex\xff\xf0\xff\xfb\x1f",
     {{31, 253}},
     {}},
    {"TtypeSendTwiceOneWillNaws",
     {"\xff\xfa\x18\x01\xff\xf0", "\xff\xfa\x18\x01\xff\xf0"},
     "\xff\xfa\x18\x00"_b + "quillex\xff\xf0\xff\xfb\x1f" + "\xff\xfa\x18\x00"_b +
         "quillex\xff\xf0",
     {},
     {}},
    {"TtypeSendAfterNawsAgreed",
     {"\xff\xfd\x1f", "\xff\xfa\x18\x01\xff\xf0"},
     string("\xff\xfb\x1f") + "\xff\xfa\x1f" + string("\0\x50\0\x18", 4) + "\xff\xf0" +
         "\xff\xfa\x18\x00"_b + "quillex\xff\xf0",
     {},
     {}},
    {"OtherSubnegotiationIgnored",
     {"\xff\xfa\x18\x00xy\xff\xf0"_b, "\xff\xfa\x1f\x01\xff\xf0"},
     "",
     {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Telnet, NegotiationTable, ::testing::ValuesIn(negotiation_cases),
                         [](const auto &info) { return string(info.param.name); });

TEST_F(TelnetFilter, BinaryModeFollowsBothBinaryEntries) {
    EXPECT_FALSE(conn_api.binary_mode);
    rx("\xff\xfb\x00"_b); // the peer will send binary
    EXPECT_FALSE(conn_api.binary_mode);
    rx("\xff\xfd\x00"_b); // the peer asks us to send binary
    EXPECT_TRUE(conn_api.binary_mode);
    rx("\xff\xfe\x00"_b);
    EXPECT_FALSE(conn_api.binary_mode);
    EXPECT_EQ(hex(take_answers()), hex("\xff\xfd\x00\xff\xfb\x00\xff\xfc\x00"_b));
}

// Senders, a transfer switching binary mode and the reader negotiating BINARY all at once: every
// send sees one binary state for its whole call (CR sent as CR LF or unchanged, 0xFF always
// doubled), and under ThreadSanitizer nothing races.
TEST_F(TelnetFilter, SendersAndNegotiationOnOtherThreads) {
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop.load())
            peer_.read(65536, 20);
    });
    std::atomic<int> bad_counts{0};
    std::thread sender([&] {
        for (int i = 0; i < 2000; i++) {
            const int n = conn_send("a\rb\xff", 4, 1000);
            if (n != 5 && n != 6) // "a\rb\xff\xff" in binary, "a\r\nb\xff\xff" outside it
                bad_counts++;
        }
    });
    std::thread transfer([] {
        for (int i = 0; i < 300; i++) {
            conn_binary_mode_on();
            conn_binary_mode_off();
        }
    });
    for (int i = 0; i < 300; i++)
        rx("\xff\xfb\x00\xff\xfd\x00x\r\0y\xff\xfc\x00\xff\xfe\x00"_b);
    sender.join();
    transfer.join();
    stop.store(true);
    drain.join();
    EXPECT_EQ(bad_counts.load(), 0);
    EXPECT_TRUE(conn_connected());
}

// ---------------------------------------------------------------------------------------------
// Window-size reports: 0xFF size bytes are doubled inside the subnegotiation.

struct NawsCase {
    int width, height;
    string report;
};

std::ostream &operator<<(std::ostream &os, const NawsCase &c) {
    return os << c.width << "x" << c.height;
}

class NawsTable : public TelnetFilter, public ::testing::WithParamInterface<NawsCase> {};

TEST_P(NawsTable, ReportsTheWindowSize) {
    set_window_size(GetParam().width, GetParam().height);
    rx("\xff\xfd\x1f");
    EXPECT_EQ(hex(take_answers()), hex("\xff\xfb\x1f" + GetParam().report));
}

INSTANTIATE_TEST_SUITE_P(
    Telnet, NawsTable,
    ::testing::Values(NawsCase{80, 24, "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"_b},
                      NawsCase{132, 50, "\xff\xfa\x1f\x00\x84\x00\x32\xff\xf0"_b},
                      NawsCase{255, 24, "\xff\xfa\x1f\x00\xff\xff\x00\x18\xff\xf0"_b},
                      NawsCase{511, 767,
                               string("\xff\xfa\x1f\x01\xff\xff\x02\xff\xff\xff\xf0", 11)},
                      NawsCase{1000, 255, "\xff\xfa\x1f\x03\xe8\x00\xff\xff\xff\xf0"_b}));

// ---------------------------------------------------------------------------------------------
// Terminal type reply.

TEST_F(TelnetFilter, TerminalTypeIsCutTo31AndDoublesFF) {
    bbs_entry e = make_entry("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678"); // 35 characters
    telnet_session_start(&e);
    rx("\xff\xfa\x18\x01\xff\xf0");
    EXPECT_EQ(hex(take_answers()),
              hex("\xff\xfa\x18\x00"_b + "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234\xff\xf0\xff\xfb\x1f"));

    bbs_entry f = make_entry("ab\xff"
                             "c");
    telnet_session_start(&f);
    rx("\xff\xfa\x18\x01\xff\xf0");
    EXPECT_EQ(hex(take_answers()), hex("\xff\xfa\x18\x00"_b + "ab\xff\xff"
                                                              "c\xff\xf0\xff\xfb\x1f"));
}

// ---------------------------------------------------------------------------------------------
// The initial negotiation, at once or deferred to the first chunk without commands.

TEST_F(TelnetFilter, InitialStateWithAndWithoutBinary) {
    send_initial_state();
    EXPECT_EQ(hex(take_answers()),
              hex("\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00\xff\xfd\x01"_b));
    send_initial_state(); // every entry already holds the expected answer
    EXPECT_EQ(take_answers(), "");

    bbs_entry e = make_entry("quillex");
    e.no_telnet_binary = 1;
    telnet_session_start(&e);
    send_initial_state();
    EXPECT_EQ(hex(take_answers()), hex("\xff\xfb\x03\xff\xfd\x03\xff\xfd\x01"));
}

TEST_F(TelnetFilter, DeferredNegotiationWaitsForAChunkWithoutCommands) {
    bbs_entry e = make_entry("quillex");
    e.defer_telnet_negotiation = 1;
    telnet_session_start(&e);
    EXPECT_EQ(telnet_deferred, 1);

    EXPECT_EQ(rx("\xff\xfb\x03"
                 "a"),
              "a"); // a command: answered, no initial negotiation yet
    EXPECT_EQ(hex(take_answers()), hex("\xff\xfd\x03"));
    EXPECT_EQ(rx("line\r\n"), "line\r\n"); // a CR outside binary also holds it back
    EXPECT_EQ(take_answers(), "");
    EXPECT_EQ(telnet_deferred, 1);

    EXPECT_EQ(rx("plain"), "plain");
    // DO SGA is left out: the peer already said WILL SGA.
    EXPECT_EQ(hex(take_answers()), hex("\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00\xff\xfd\x01"_b));
    EXPECT_EQ(telnet_deferred, 0);
    EXPECT_EQ(rx("more"), "more");
    EXPECT_EQ(take_answers(), "");
}

TEST_F(TelnetFilter, BinaryModeOperationsRequestBothDirections) {
    telnet_binary_mode_on();
    EXPECT_EQ(hex(take_answers()), hex("\xff\xfd\x00\xff\xfb\x00"_b));
    EXPECT_TRUE(conn_api.binary_mode);
    EXPECT_EQ(telnet_remote_option[0], 251);
    EXPECT_EQ(telnet_local_option[0], 253);
    telnet_binary_mode_on();
    EXPECT_EQ(take_answers(), "");
    telnet_binary_mode_off();
    EXPECT_EQ(hex(take_answers()), hex("\xff\xfe\x00\xff\xfc\x00"_b));
    EXPECT_FALSE(conn_api.binary_mode);
}

// ---------------------------------------------------------------------------------------------
// Send filter.

struct TxCase {
    const char *name;
    bool local_binary;
    std::vector<string> calls;
    std::vector<string> outputs;
};

std::ostream &operator<<(std::ostream &os, const TxCase &c) { return os << c.name; }

class TxTable : public TelnetFilter, public ::testing::WithParamInterface<TxCase> {};

TEST_P(TxTable, Escapes) {
    const TxCase &c = GetParam();
    if (c.local_binary) {
        rx("\xff\xfd\x00"_b); // the peer asks us to send binary
        take_answers();
    }
    ASSERT_EQ(c.calls.size(), c.outputs.size());
    for (size_t i = 0; i < c.calls.size(); i++)
        EXPECT_EQ(hex(tx(c.calls[i])), hex(c.outputs[i])) << "call " << i;
}

const TxCase tx_cases[] = {
    {"Plain", false, {"hello"}, {"hello"}},
    {"Empty", false, {""}, {""}},
    {"CrBecomesCrLf", false, {"a\rb"}, {"a\r\nb"}},
    {"CrLfStaysCrLf", false, {"a\r\nb"}, {"a\r\nb"}},
    {"LfsAfterCrDropped", false, {"a\r\n\n\nb"}, {"a\r\nb"}},
    {"LoneLfUnchanged", false, {"a\nb"}, {"a\nb"}},
    {"CrThenLfInNextCall", false, {"\r", "\n"}, {"\r\n", ""}},
    {"CrThenLfLfInNextCall", false, {"\r", "\n\n"}, {"\r\n", "\n"}},
    {"CrLfThenLfInNextCall", false, {"x\r\n", "\ny"}, {"x\r\n", "y"}},
    {"CrThenOtherByteClearsTheLf", false, {"\r", "x", "\n"}, {"\r\n", "x", "\n"}},
    {"CrFollowedByDataKeepsNextLf", false, {"\rz", "\n"}, {"\r\nz", "\n"}},
    {"FFDoubled", false, {"\xff"}, {"\xff\xff"}},
    {"CrAndFF", false, {"\r\xff"}, {"\r\n\xff\xff"}},
    {"BinaryCrUnchanged", true, {"a\rb", "\n"}, {"a\rb", "\n"}},
    {"BinaryFFDoubled", true, {"\r\xff\xff"}, {"\r\xff\xff\xff\xff"}},
};

INSTANTIATE_TEST_SUITE_P(Telnet, TxTable, ::testing::ValuesIn(tx_cases),
                         [](const auto &info) { return string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A new connection never inherits a partial command, a held CR or a pending LF drop.

struct LeftoverCase {
    const char *name;
    string cut; // the last chunk of the old connection
};

std::ostream &operator<<(std::ostream &os, const LeftoverCase &c) { return os << c.name; }

class Leftover : public TelnetFilter, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(Leftover, NewSessionStartsClean) {
    rx(GetParam().cut);
    tx("\r");
    take_answers();
    bbs_entry e = make_entry("quillex");
    telnet_session_start(&e);
    EXPECT_EQ(telnet_cmdlen, 0);
    EXPECT_EQ(rx(string("\0hello", 6)), string("\0hello", 6));
    EXPECT_EQ(tx("\nx"), "\nx");
    EXPECT_EQ(take_answers(), "");
}

INSTANTIATE_TEST_SUITE_P(Telnet, Leftover,
                         ::testing::Values(LeftoverCase{"Iac", "a\xff"},
                                           LeftoverCase{"IacVerb", "a\xff\xfd"},
                                           LeftoverCase{"Subnegotiation", "a\xff\xfa\x18\x01"},
                                           LeftoverCase{"SubnegotiationIac", "a\xff\xfa\x18\xff"},
                                           LeftoverCase{"Cr", "a\r"}),
                         [](const auto &info) { return string(info.param.name); });

TEST_F(TelnetFilter, NewSessionClearsTheOptionTables) {
    rx("\xff\xfb\x00\xff\xfd\x00\xff\xfd\x1f"_b);
    EXPECT_TRUE(conn_api.binary_mode);
    bbs_entry e = make_entry("quillex");
    telnet_session_start(&e);
    EXPECT_FALSE(conn_api.binary_mode);
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(telnet_local_option[i], 0) << i;
        EXPECT_EQ(telnet_remote_option[i], 0) << i;
    }
    EXPECT_EQ(rx("\r" + string(1, '\0')), "\r"); // no longer binary
}

// The negotiation's lines go to the connection log, and only at levels the connection's telnet
// log level lets through.
TEST_F(TelnetFilter, LogLinesFollowTheTelnetLogLevel) {
    const struct {
        int32_t level;
        const char *log;
    } cases[] = {
        {5, ""},
        {6, "Telnet INFO RX: DO Echo\nTelnet INFO TX: WON'T Echo\n"},
        {7, "Telnet INFO RX: DO Echo\nTelnet INFO TX: WON'T Echo\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        FILE *file = tmpfile();
        ASSERT_NE(file, nullptr);
        log_fp = file;
        telnet_log_level = c.level;
        rx("\xff\xfd\x01"_b); // DO ECHO: refused
        log_fp = nullptr;
        telnet_log_level = 0;
        std::string text(4096, '\0');
        rewind(file);
        text.resize(fread(text.data(), 1, text.size(), file));
        fclose(file);
        EXPECT_EQ(text, c.log);
        take_answers();
    }
}

// ---------------------------------------------------------------------------------------------
// Names, verbs and the stand-alone escaper.

TEST(TelnetNames, CommandsAndOptions) {
    const std::pair<int, const char *> commands[] = {
        {241, "NOP"},  {242, "SYNC"},  {244, "IP"}, {249, "GA"},    {250, "SB"},
        {251, "WILL"}, {252, "WON'T"}, {253, "DO"}, {254, "DON'T"}, {255, "IAC"},
        {240, "240"},  {0, "0"},       {-3, "-3"},
    };
    for (auto [cmd, name] : commands)
        EXPECT_STREQ(telnet_cmd_desc(cmd), name) << cmd;
    const std::pair<int, const char *> options[] = {
        {0, "Binary Transmission"},
        {1, "Echo"},
        {3, "Suppress Go Ahead"},
        {24, "Terminal Type"},
        {31, "Negotiate About Window Size"},
        {34, "Linemode"},
        {40, "TN3270E"},
        {41, "41"},
        {254, "254"},
        {255, "Extended Options List"},
        {256, "256"},
    };
    for (auto [option, name] : options)
        EXPECT_STREQ(telnet_opt_desc(option), name) << option;
}

TEST(TelnetNames, Verbs) {
    struct {
        uint8_t verb, ack, nak;
        bool enabled;
    } const verbs[] = {
        {251, 253, 254, true},  {252, 254, 253, false}, {253, 251, 252, true},
        {254, 252, 251, false}, {250, 0, 0, false},     {0, 0, 0, false},
    };
    for (const auto &v : verbs) {
        EXPECT_EQ(telnet_opt_ack(v.verb), v.ack) << int(v.verb);
        EXPECT_EQ(telnet_opt_nak(v.verb), v.nak) << int(v.verb);
        EXPECT_EQ(telnet_opt_enabled(v.verb), v.enabled) << int(v.verb);
    }
}

TEST(TelnetExpand, Table) {
    struct {
        string in;
        bool expand_cr;
        size_t out_size;
        string expected;
        bool in_place;
    } const cases[] = {
        {"plain", true, 16, "plain", true},
        {"a\rb", false, 16, "a\rb", true},
        {"a\rb", true, 16, "a\r\nb", false},
        {"\xff"
         "a",
         false, 16,
         "\xff\xff"
         "a",
         false},
        {"ab\xff", false, 3, "ab", false}, // the pair does not fit: not split
        {"a\r\xff", true, 4, "a\r\n", false},
        {"abcdef\xff", false, 4, "abcd", false},
        {"", true, 4, "", true},
    };
    for (const auto &c : cases) {
        uint8_t out[32];
        std::memset(out, 0xAA, sizeof out);
        const uint8_t *result = nullptr;
        const auto *in = reinterpret_cast<const uint8_t *>(c.in.data());
        size_t n = telnet_expand(in, c.in.size(), out, c.out_size, c.expand_cr, &result);
        EXPECT_EQ(hex(string(reinterpret_cast<const char *>(result), n)), hex(c.expected))
            << hex(c.in);
        EXPECT_EQ(result == in, c.in_place) << hex(c.in);
        if (!c.in_place) {
            EXPECT_EQ(out[c.out_size], 0xAA) << "wrote past out_size for " << hex(c.in);
        }
    }
}

} // namespace
