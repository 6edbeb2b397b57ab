// ZMODEM batch receive against scripted senders (the bytes a sender would send, written by the
// independent frame writer): file names that must stay inside the download directory, existing
// files that must not be overwritten, senders without a size, stale ZFILE data, ZEOF and ZDATA at
// wrong positions, and resume by CRC.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "peer_proc.h"
#include "xfer_link.h"
#include "zscript.h"

namespace {

using namespace std::string_literals;

// Builds a ZFILE offer: a 32-bit-CRC binary header, then the file information as one data
// subpacket ended by 'k' (ZCRCW), so the receiver answers before any data follows.
std::string zfile(const std::string &info) {
    return zs::bin32_header(ZFILE, zs::flags(0, 0, 0, 1)) + zs::data32(info, 'k');
}
// The default frame end 'h' (ZCRCE) closes the frame after this one subpacket, so the script can
// go straight on with the next header. 'i' (ZCRCG) leaves the receiver waiting for more data.
std::string zdata(uint32_t at, const std::string &data, char fe = 'h') {
    return zs::bin32_header(ZDATA, zs::pos(at)) + zs::data32(data, fe);
}
// ZEOF goes as a hex header carrying the offset the sender claims as the file's end. The receiver
// checks that offset against what it has written.
std::string zeof(uint32_t at) { return zs::hex_header(ZEOF, zs::pos(at)); }
// "OO" follows ZFIN, as a sender ends the session after the receiver's own ZFIN.
std::string zfin() { return zs::hex_header(ZFIN, zs::pos(0)) + "OO"; }

// What a sender sends for one whole file, after which the receiver's ZRINIT gets a ZFIN.
std::string whole_file(const std::string &info, const std::string &data) {
    // The whole script is fed before the receiver runs. Its replies (ZRINIT, ZRPOS and so on) are
    // only collected in link.sent and never steer what it reads next.
    return zfile(info) + zdata(0, data) + zeof(static_cast<uint32_t>(data.size()));
}

struct recv_fix : ::testing::Test {
    temp_dir tmp;
    std::string dl;
    xfer_link link;
    zmodem_state zm;
    uint64_t bytes = 0;
    void SetUp() override {
        dl = tmp / "dl";
        mkdir(dl.c_str(), 0755);
        attach_zmodem(&zm, &link);
        // With this short receive timeout, a script that runs out ends the session quickly instead
        // of stalling the test.
        zm.recv_timeout = 1;
    }
    // Returns the number of files the receiver counts as received; bytes adds up the payload it
    // wrote.
    int receive() { return zmodem_recv_files(&zm, dl.c_str(), &bytes); }
    // Lists only the directory's direct entries, so anything written elsewhere shows up in a
    // separate listing of tmp.
    std::set<std::string> entries(const std::string &dir) {
        std::set<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            names.insert(e.path().filename().string());
        return names;
    }
    std::string contents(const std::string &path) {
        std::string s;
        EXPECT_TRUE(read_file(path, &s)) << path;
        return s;
    }
};

TEST_F(recv_fix, sized_file_is_received_with_its_time) {
    std::string data = random_bytes(3000, 1);
    // The ZFILE information fields follow the name's NUL: length 3000 in decimal, then the
    // modification time 14000000000 in octal, then the remaining fields.
    link.feed(whole_file("f.bin\0"s
                         "3000 14000000000 0 0 1 3000 0",
                         data) +
              zfin());
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(bytes, 3000u);
    EXPECT_EQ(contents(dl + "/f.bin"), data);
    struct stat st;
    ASSERT_EQ(stat((dl + "/f.bin").c_str(), &st), 0);
    // The octal literal matches the octal mtime field: 014000000000 is 1610612736 seconds.
    EXPECT_EQ(st.st_mtime, 014000000000);
    EXPECT_EQ(zm.total_files, 1u);
}

TEST_F(recv_fix, sender_without_size_completes) {
    std::string data = random_bytes(5000, 2);
    // Only the name is offered, with no length, so the ZEOF at 5000 alone decides where the file
    // ends.
    link.feed(whole_file("nosize.bin\0"s, data) + zfin());
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(contents(dl + "/nosize.bin"), data);
    EXPECT_FALSE(link.has_log("Incomplete download"));
}

TEST_F(recv_fix, sender_without_size_cut_short_is_incomplete) {
    std::string data = random_bytes(5000, 3);
    // The single subpacket ends with ZCRCG and neither ZEOF nor ZFIN follows, so the receiver
    // times out after 2000 of 5000 bytes.
    link.feed(zfile("cut.bin\0"s) + zdata(0, data.substr(0, 2000), 'i'));
    EXPECT_EQ(receive(), 0);
    EXPECT_TRUE(link.has_log("Incomplete download"));
}

TEST_F(recv_fix, sized_file_cut_short_is_incomplete) {
    std::string data = random_bytes(5000, 4);
    link.feed(zfile("cut.bin\0"s
                    "5000") +
              zdata(0, data.substr(0, 2000)) + zeof(2000));
    EXPECT_EQ(receive(), 0);
    // Either log line is accepted, since the short ZEOF may be ignored first and the download then
    // reported incomplete.
    EXPECT_TRUE(link.has_log("Ignoring ZEOF as all bytes (2000) have not been received") ||
                link.has_log("Incomplete download"));
}

TEST_F(recv_fix, short_zeof_is_ignored) {
    link.feed(zfile("z.txt\0"s
                    "6") +
              zdata(0, "abc", 'h') + zeof(2) + zdata(3, "def", 'h') + zeof(6) + zfin());
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(contents(dl + "/z.txt"), "abcdef");
    EXPECT_TRUE(link.has_log("Ignoring ZEOF as all bytes (2) have not been received"));
}

TEST_F(recv_fix, zdata_at_wrong_position_asks_for_resend) {
    link.feed(zfile("w.txt\0"s
                    "6") +
              zdata(0, "abc", 'h') + zdata(5, "XX", 'h') + zdata(3, "def", 'h') + zeof(6) + zfin());
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(contents(dl + "/w.txt"), "abcdef");
    EXPECT_TRUE(link.has_log("Received ZDATA frame with invalid position: 5"));
    EXPECT_NE(link.sent.find(zs::hex_header(ZRPOS, zs::pos(3))), std::string::npos);
}

// A ZFILE subpacket without NULs must not pick up what an earlier, longer one left behind.
TEST_F(recv_fix, zfile_without_nuls_reads_no_stale_bytes) {
    std::string first = random_bytes(100, 5);
    link.feed(whole_file("previous-long-name.bin\0"s
                         "100 0 0 0 2 200",
                         first) +
              whole_file("new", "xyz") + zfin());
    EXPECT_EQ(receive(), 2);
    EXPECT_EQ(entries(dl), (std::set<std::string>{"previous-long-name.bin", "new"}));
    EXPECT_EQ(contents(dl + "/new"), "xyz");
}

struct name_case {
    const char *label;
    std::string offered;
    // The name expected in the download directory.
    std::string stored; // empty: refused
};

class recv_names : public recv_fix, public ::testing::WithParamInterface<name_case> {};

TEST_P(recv_names, stay_inside_the_download_directory) {
    const name_case &c = GetParam();
    // "\0"s keeps the NUL inside the std::string, then the length field "4" follows.
    link.feed(whole_file(c.offered + "\0"s
                                     "4",
                         "data") +
              zfin());
    int files = receive();
    if (c.stored.empty()) {
        EXPECT_EQ(files, 0);
        EXPECT_TRUE(entries(dl).empty());
        EXPECT_NE(link.sent.find(zs::hex_header(ZSKIP, zs::pos(0))), std::string::npos);
    } else {
        EXPECT_EQ(files, 1);
        EXPECT_EQ(entries(dl), std::set<std::string>{c.stored});
        EXPECT_EQ(contents(dl + "/" + c.stored), "data");
    }
    // Whatever the offered name, nothing but the download directory may appear in tmp.
    EXPECT_EQ(entries(tmp.path), std::set<std::string>{"dl"});
}

INSTANTIATE_TEST_SUITE_P(
    table, recv_names,
    ::testing::Values(name_case{"plain", "plain.txt", "plain.txt"},
                      name_case{"parent_dirs", "../../escape.txt", "escape.txt"},
                      name_case{"absolute", "/etc/abs.txt", "abs.txt"},
                      name_case{"backslashes", "c:\\dos\\win.txt", "win.txt"},
                      name_case{"dot_dot", "..", ""}, name_case{"dot", ".", ""},
                      name_case{"trailing_slash", "sub/", ""},
                      name_case{"dir_then_dotdot", "a/..", ""},
                      name_case{"control_bytes", "bell\x07name\x1b.txt", "bell_name_.txt"},
                      name_case{"wildcards_literal", "*.txt", "*.txt"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(recv_fix, wildcard_name_does_not_match_existing_files) {
    write_file(dl + "/a.txt", "keep");
    link.feed(whole_file("?.txt\0"s
                         "4",
                         "data") +
              zfin());
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(contents(dl + "/a.txt"), "keep");
    // "?.txt" is stored under that literal name, and the existing a.txt keeps its contents.
    EXPECT_EQ(contents(dl + "/?.txt"), "data");
}

TEST_F(recv_fix, existing_larger_file_is_skipped_untouched) {
    // The local file has 17 bytes against 4 offered, so the offer is skipped with ZSKIP before any
    // CRC request.
    write_file(dl + "/big.txt", "existing contents");
    link.feed(whole_file("big.txt\0"s
                         "4",
                         "data") +
              zfin());
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(contents(dl + "/big.txt"), "existing contents");
    EXPECT_FALSE(link.has_log("Requesting CRC"));
    EXPECT_NE(link.sent.find(zs::hex_header(ZSKIP, zs::pos(0))), std::string::npos);
}

TEST_F(recv_fix, existing_equal_file_is_skipped_without_crc) {
    write_file(dl + "/same.txt", "data");
    // The lengths are equal (4), so the file is skipped although its contents differ in case, and
    // no CRC is asked for.
    link.feed(whole_file("same.txt\0"s
                         "4",
                         "DATA") +
              zfin());
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(contents(dl + "/same.txt"), "data");
    EXPECT_FALSE(link.has_log("Requesting CRC"));
}

TEST_F(recv_fix, symlink_in_the_download_directory_is_not_followed) {
    write_file(tmp / "outside.txt", "outside");
    ASSERT_EQ(symlink((tmp / "outside.txt").c_str(), (dl + "/link.txt").c_str()), 0);
    link.feed(whole_file("link.txt\0"s
                         "40",
                         std::string(40, 'x')) +
              zfin());
    // No file is counted, and the symlink's target outside the download directory keeps its
    // contents.
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(contents(tmp / "outside.txt"), "outside");
}

TEST_F(recv_fix, shorter_file_with_matching_crc_is_resumed) {
    write_file(dl + "/r.txt", "hello");
    link.feed(zfile("r.txt\0"s
                    "11"));
    // This plays the sender's reply to the receiver's ZCRC for its 5 local bytes: the CRC-32 of
    // "hello" goes in the position field.
    link.feed(zs::hex_header(ZCRC, zs::pos(zs::crc32("hello"))));
    link.feed(zdata(5, " world") + zeof(11) + zfin());
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(contents(dl + "/r.txt"), "hello world");
    // Only the 6 appended bytes " world" count. 5 + 6 matches the offered length 11.
    EXPECT_EQ(bytes, 6u);
    EXPECT_TRUE(link.has_log("Resuming download of"));
    EXPECT_NE(link.sent.find(zs::hex_header(ZCRC, zs::pos(5))), std::string::npos);
    EXPECT_NE(link.sent.find(zs::hex_header(ZRPOS, zs::pos(5))), std::string::npos);
}

TEST_F(recv_fix, shorter_file_with_other_crc_is_skipped) {
    // "hellp" differs from the sender's "hello" in its last byte, so the CRCs differ and the file
    // is skipped unchanged.
    write_file(dl + "/r.txt", "hellp");
    link.feed(zfile("r.txt\0"s
                    "11"));
    link.feed(zs::hex_header(ZCRC, zs::pos(zs::crc32("hello"))));
    link.feed(zfin());
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(contents(dl + "/r.txt"), "hellp");
    EXPECT_TRUE(link.has_log("Remote file has different CRC value"));
}

// An empty local file asks for the CRC of length 0, which the sender answers for its whole file.
TEST_F(recv_fix, empty_local_file_is_compared_by_whole_crc) {
    write_file(dl + "/e.txt", "");
    link.feed(zfile("e.txt\0"s
                    "4"));
    // Here the CRC answered is that of the whole 4-byte remote file.
    link.feed(zs::hex_header(ZCRC, zs::pos(zs::crc32("data"))));
    link.feed(zfin());
    EXPECT_EQ(receive(), 0);
    EXPECT_NE(link.sent.find(zs::hex_header(ZCRC, zs::pos(0))), std::string::npos);
    EXPECT_EQ(contents(dl + "/e.txt"), "");
}

TEST_F(recv_fix, crc16_sender_with_sinit_and_batch) {
    std::string a = random_bytes(2500, 6), b = control_heavy(700, 7);
    std::string script = zs::bin16_header(ZSINIT, zs::flags(0, 0, 0, 0)) + zs::data16("\0"s, 'k');
    script += zs::bin16_header(ZFILE, zs::flags(0, 0, 0, 1)) + zs::data16("a.bin\0"s
                                                                          "2500 0 0 0 2 3200",
                                                                          'k');
    // File a is split into a 1024-byte ZCRCG subpacket and a 1476-byte ZCRCE one. The byte count
    // becomes 2500 + 700 = 3200.
    script += zs::bin16_header(ZDATA, zs::pos(0)) + zs::data16(a.substr(0, 1024), 'i') +
              zs::data16(a.substr(1024), 'h') + zeof(2500);
    script += zs::bin16_header(ZFILE, zs::flags(0, 0, 0, 1)) + zs::data16("b.bin\0"s
                                                                          "700 0 0 0 1 700",
                                                                          'k');
    script += zs::bin16_header(ZDATA, zs::pos(0)) + zs::data16(b, 'h') + zeof(700) + zfin();
    link.feed(script);
    EXPECT_EQ(receive(), 2);
    EXPECT_EQ(contents(dl + "/a.bin"), a);
    EXPECT_EQ(contents(dl + "/b.bin"), b);
    EXPECT_EQ(bytes, 3200u);
    EXPECT_EQ(zm.block_size, 1024u); // length of the last ZCRCG subpacket
}

TEST_F(recv_fix, repeated_crc_errors_end_the_file_and_remove_it_when_empty) {
    std::string bad = zs::data32("payload", 'h');
    // Flipping one bit of the first payload byte makes the subpacket's CRC-32 fail each of the 12
    // times it is sent.
    bad[0] ^= 1;
    std::string script = zfile("bad.bin\0"s
                               "7");
    for (int i = 0; i < 12; i++)
        script += zs::bin32_header(ZDATA, zs::pos(0)) + bad;
    link.feed(script);
    // With 12 bad subpackets against max_errors 3, the error limit is reached well before the
    // script runs out.
    zm.max_errors = 3;
    EXPECT_EQ(receive(), 0);
    EXPECT_TRUE(link.has_log("Maximum errors (3) exceeded"));
    // The file never got a valid byte, so it is removed and the directory stays empty.
    EXPECT_TRUE(entries(dl).empty());
}

TEST_F(recv_fix, nothing_offered_ends_after_zrinit_attempts) {
    // No input at all: with max_errors 2, the receiver sends ZRINIT three times before giving up.
    zm.max_errors = 2;
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(link.count_log("Sending ZRINIT"), 3u);
}

} // namespace
