// ZMODEM against lrzsz: sz sending to our receiver (sizes, text, batches, 8K subpackets, escaped
// control characters, CRC-16, short subpackets, a window), resume and skip against sz, and our
// sender to rz (batches, 8K, control escaping, protected files, injected CRC errors).
#include <sys/socket.h>

#include "peer_fixture.h"

namespace {

struct file_spec {
    std::string name;
    size_t size;
    char kind;  // 'r' random, 't' CRLF text, 'c' control-heavy
};

std::string make_contents(const file_spec &f, uint64_t seed) {
    switch (f.kind) {
        case 't': return crlf_text(f.size, seed);
        case 'c': return control_heavy(f.size, seed);
        default: return random_bytes(f.size, seed);
    }
}

std::string quoted_names(const std::vector<file_spec> &files) {
    std::string s;
    for (const auto &f : files) s += " '" + f.name + "'";
    return s;
}

struct download_case {
    const char *label;
    std::string options;
    std::vector<file_spec> files;
};

class sz_to_us : public peer_fixture, public ::testing::WithParamInterface<download_case> {};

TEST_P(sz_to_us, files_arrive_intact) {
    const download_case &c = GetParam();
    for (size_t i = 0; i < c.files.size(); i++) write_file(src + "/" + c.files[i].name, make_contents(c.files[i], 100 + i));
    connect("sz -b -q " + c.options + quoted_names(c.files), src);
    zmodem_engine();
    drain_initial(&link, 5000, 100);
    uint64_t bytes = 0;
    int n = zmodem_recv_files(zm.get(), dst.c_str(), &bytes);
    EXPECT_EQ(n, static_cast<int>(c.files.size())) << link.log_text();
    uint64_t total = 0;
    for (const auto &f : c.files) {
        EXPECT_TRUE(same_file(src + "/" + f.name, dst + "/" + f.name)) << f.name;
        total += f.size;
    }
    EXPECT_EQ(bytes, total);
    EXPECT_EQ(finish(), 0) << peer.errors();
}

INSTANTIATE_TEST_SUITE_P(
    lrzsz, sz_to_us,
    ::testing::Values(download_case{"empty", "", {{"empty.bin", 0, 'r'}}},
                      download_case{"one_byte", "", {{"one.bin", 1, 'r'}}},
                      download_case{"bytes_3000", "", {{"f3000.bin", 3000, 'r'}}},
                      download_case{"crlf_text", "", {{"text.txt", 300000, 't'}}},
                      download_case{"batch_of_three", "",
                                    {{"first file.bin", 10000, 'r'}, {"second.txt", 50000, 't'}, {"third.bin", 4096, 'c'}}},
                      download_case{"subpackets_8k", "-8", {{"big8.bin", 3 << 20, 'r'}}},
                      download_case{"escape_all_controls", "-e", {{"ctl.bin", 65536, 'c'}, {"ctl.txt", 40000, 't'}}},
                      download_case{"crc16", "-o", {{"crc16.bin", 262144, 'r'}}},
                      download_case{"subpackets_512", "-L 512", {{"l512.bin", 262144, 'r'}}},
                      download_case{"window_16k", "-w 16384", {{"win.bin", 1 << 20, 'r'}}}),
    [](const auto &info) { return std::string(info.param.label); });

struct resume_case : peer_fixture {
    std::string data;
    void prepare(bool corrupt) {
        data = random_bytes(3 << 20, 77);
        write_file(src + "/resume.bin", data);
        std::string prefix = data.substr(0, 1 << 20);
        if (corrupt) prefix[123456] ^= 0x40;
        write_file(dst + "/resume.bin", prefix);
    }
};

TEST_F(resume_case, correct_prefix_is_completed_by_appending) {
    prepare(false);
    connect("sz -b -q resume.bin", src);
    zmodem_engine();
    drain_initial(&link, 5000, 100);
    uint64_t bytes = 0;
    EXPECT_EQ(zmodem_recv_files(zm.get(), dst.c_str(), &bytes), 1);
    EXPECT_EQ(bytes, static_cast<uint64_t>(2 << 20));
    EXPECT_TRUE(same_file(src + "/resume.bin", dst + "/resume.bin"));
    EXPECT_TRUE(link.has_log("Resuming download of"));
    EXPECT_EQ(finish(), 0) << peer.errors();
}

TEST_F(resume_case, corrupted_prefix_is_not_kept_as_a_download) {
    prepare(true);
    connect("sz -b -q resume.bin", src);
    zmodem_engine();
    drain_initial(&link, 5000, 100);
    uint64_t bytes = 0;
    EXPECT_EQ(zmodem_recv_files(zm.get(), dst.c_str(), &bytes), 0);
    EXPECT_TRUE(link.has_log("Remote file has different CRC value"));
    EXPECT_TRUE(link.has_log("Skipping file"));
    std::string local;
    ASSERT_TRUE(read_file(dst + "/resume.bin", &local));
    EXPECT_EQ(local.size(), static_cast<size_t>(1 << 20));  // left as it was, never extended
    finish();
}

struct upload_case {
    const char *label;
    std::string rz_options;
    std::vector<file_spec> files;
    uint32_t max_block;
    bool escape_cr;
};

class us_to_rz : public peer_fixture, public ::testing::WithParamInterface<upload_case> {};

TEST_P(us_to_rz, files_arrive_intact) {
    const upload_case &c = GetParam();
    for (size_t i = 0; i < c.files.size(); i++) write_file(src + "/" + c.files[i].name, make_contents(c.files[i], 200 + i));
    connect("rz -b -q " + c.rz_options, dst);
    zmodem_engine();
    zm->max_block_size = c.max_block;
    zm->escape_cr = c.escape_cr;
    drain_initial(&link, 5000, 100);
    for (size_t i = 0; i < c.files.size(); i++) {
        std::string path = src + "/" + c.files[i].name;
        FILE *fp = fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        uint64_t sent = 0;
        EXPECT_EQ(zmodem_send_file(zm.get(), path.c_str(), fp, i == 0, nullptr, &sent), 1) << link.log_text();
        fclose(fp);
        EXPECT_FALSE(zm->file_skipped);
    }
    EXPECT_EQ(zmodem_get_zfin(zm.get()), ZFIN);
    EXPECT_EQ(finish(), 0) << peer.errors();
    for (const auto &f : c.files) EXPECT_TRUE(same_file(src + "/" + f.name, dst + "/" + f.name)) << f.name;
}

INSTANTIATE_TEST_SUITE_P(
    lrzsz, us_to_rz,
    ::testing::Values(upload_case{"empty", "", {{"empty.bin", 0, 'r'}}, 1024, true},
                      upload_case{"one_byte", "", {{"one.bin", 1, 'r'}}, 1024, true},
                      upload_case{"bytes_3000", "", {{"f3000.bin", 3000, 'r'}}, 1024, true},
                      upload_case{"batch_of_three", "",
                                  {{"first file.bin", 10000, 'r'}, {"second.txt", 50000, 't'}, {"third.bin", 4096, 'c'}},
                                  1024, true},
                      upload_case{"blocks_8k", "", {{"up8.bin", 4 << 20, 'r'}}, 8192, true},
                      // rz asks for every control character escaped; CRs must be escaped even
                      // when the driver's CR escaping is off.
                      upload_case{"rz_escapes_controls", "-e", {{"ctl.txt", 100000, 't'}, {"ctl.bin", 30000, 'c'}}, 1024,
                                  false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(peer_fixture, rz_protecting_its_file_skips_it) {
    write_file(src + "/kept.bin", random_bytes(5000, 300));
    write_file(dst + "/kept.bin", "the receiver's own file");
    connect("rz -b -q -p", dst);
    zmodem_engine();
    drain_initial(&link, 5000, 100);
    std::string path = src + "/kept.bin";
    FILE *fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(zmodem_send_file(zm.get(), path.c_str(), fp, true, nullptr, nullptr), 1);
    fclose(fp);
    EXPECT_TRUE(zm->file_skipped);
    zmodem_get_zfin(zm.get());
    finish();
    std::string kept;
    ASSERT_TRUE(read_file(dst + "/kept.bin", &kept));
    EXPECT_EQ(kept, "the receiver's own file");
}

// rz fakes a CRC error every 100000 bytes: every one is answered by repositioning.
TEST_F(peer_fixture, rz_with_crc_errors_still_gets_the_file) {
    std::string data = random_bytes(2 << 20, 301);
    write_file(src + "/noisy.bin", data);
    connect("rz -b -q --errors 100000", dst);
    zmodem_engine();
    zm->max_block_size = 8192;
    drain_initial(&link, 5000, 100);
    std::string path = src + "/noisy.bin";
    FILE *fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(zmodem_send_file(zm.get(), path.c_str(), fp, true, nullptr, nullptr), 1) << link.log_text();
    fclose(fp);
    EXPECT_EQ(zmodem_get_zfin(zm.get()), ZFIN);
    EXPECT_EQ(finish(), 0) << peer.errors();
    EXPECT_TRUE(same_file(path, dst + "/noisy.bin"));
    EXPECT_GE(link.count_log("zmodem_recv_header frame: ZRPOS"), 10u);
}

}  // namespace
