// ZMODEM against lrzsz: sz sending to our receiver (sizes, text, batches, 8K subpackets, escaped
// control characters, CRC-16, short subpackets, a window), resume and skip against sz, and our
// sender to rz (batches, 8K, control escaping, protected files, injected CRC errors).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "peer_fixture.h"

namespace {

struct file_spec {
    std::string name;
    size_t size;
    char kind; // 'r' random, 't' CRLF text, 'c' control-heavy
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
    for (const auto &f : files)
        s += " '" + f.name + "'";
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
    for (size_t i = 0; i < c.files.size(); i++)
        write_file(src + "/" + c.files[i].name, make_contents(c.files[i], 100 + i));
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
                      download_case{"batch_of_three",
                                    "",
                                    {{"first file.bin", 10000, 'r'},
                                     {"second.txt", 50000, 't'},
                                     {"third.bin", 4096, 'c'}}},
                      download_case{"subpackets_8k", "-8", {{"big8.bin", 3 << 20, 'r'}}},
                      download_case{"escape_all_controls",
                                    "-e",
                                    {{"ctl.bin", 65536, 'c'}, {"ctl.txt", 40000, 't'}}},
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
        if (corrupt)
            prefix[123456] ^= 0x40;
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
    EXPECT_EQ(local.size(), static_cast<size_t>(1 << 20)); // left as it was, never extended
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
    for (size_t i = 0; i < c.files.size(); i++)
        write_file(src + "/" + c.files[i].name, make_contents(c.files[i], 200 + i));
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
        EXPECT_EQ(zmodem_send_file(zm.get(), path.c_str(), fp, i == 0, nullptr, &sent), 1)
            << link.log_text();
        fclose(fp);
        EXPECT_FALSE(zm->file_skipped);
    }
    EXPECT_EQ(zmodem_get_zfin(zm.get()), ZFIN);
    EXPECT_EQ(finish(), 0) << peer.errors();
    for (const auto &f : c.files)
        EXPECT_TRUE(same_file(src + "/" + f.name, dst + "/" + f.name)) << f.name;
}

INSTANTIATE_TEST_SUITE_P(
    lrzsz, us_to_rz,
    ::testing::Values(upload_case{"empty", "", {{"empty.bin", 0, 'r'}}, 1024, true},
                      upload_case{"one_byte", "", {{"one.bin", 1, 'r'}}, 1024, true},
                      upload_case{"bytes_3000", "", {{"f3000.bin", 3000, 'r'}}, 1024, true},
                      upload_case{"batch_of_three",
                                  "",
                                  {{"first file.bin", 10000, 'r'},
                                   {"second.txt", 50000, 't'},
                                   {"third.bin", 4096, 'c'}},
                                  1024,
                                  true},
                      upload_case{"blocks_8k", "", {{"up8.bin", 4 << 20, 'r'}}, 8192, true},
                      // rz asks for every control character escaped; CRs must be escaped even
                      // when the driver's CR escaping is off.
                      upload_case{"rz_escapes_controls",
                                  "-e",
                                  {{"ctl.txt", 100000, 't'}, {"ctl.bin", 30000, 'c'}},
                                  1024,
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

// rz fakes a CRC error every 50000 bytes it receives. Every one is answered by repositioning; the
// block size drops after each error and grows again on clean subpackets, and the file arrives
// intact. rz itself gives up after about twenty header searches in a row that find only data that
// was in flight; lrzsz's own sz meets that now and then against rz --errors (2 of 3 runs of
// 50 MiB, 1 of 2 runs of 8 MiB passed on the development machine with the buffers used here). So
// the socket buffers are kept small, as on a slower link, and an attempt that rz abandoned by
// cancelling is tried again, at most three times; a failure of ours is never retried.
TEST_F(peer_fixture, rz_with_crc_errors_still_gets_the_file) {
    const size_t size = 4u << 20;
    std::string data = random_bytes(size, 301);
    write_file(src + "/noisy.bin", data);
    std::string path = src + "/noisy.bin";
    for (int attempt = 1; attempt <= 3; attempt++) {
        xfer_link &l = link;
        if (attempt > 1) {
            peer.stop();
            close(l.fd);
            l.fd = -1;
            l.log.clear();
            l.block_sizes.clear();
            l.eof = l.broken = false;
            l.in_pos = l.in_len = 0;
            unlink((dst + "/noisy.bin").c_str());
        }
        connect("rz -b -q --errors 50000", dst, 120, ",rcvbuf=32768");
        int buf = 32768;
        setsockopt(l.fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        zmodem_engine();
        zm->max_block_size = 8192;
        l.keep_debug = false;
        l.watch = {"zmodem_recv_header frame: ZRPOS"};
        drain_initial(&l, 5000, 100);
        FILE *fp = fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        int sent = zmodem_send_file(zm.get(), path.c_str(), fp, true, nullptr, nullptr);
        fclose(fp);
        if (sent != 1 && l.has_log("Canceled remotely") && attempt < 3) {
            printf("attempt %d: rz gave up by itself, trying again\n", attempt);
            continue;
        }
        EXPECT_EQ(sent, 1) << l.log_text();
        EXPECT_EQ(zmodem_get_zfin(zm.get()), ZFIN);
        EXPECT_EQ(finish(), 0) << peer.errors();
        break;
    }
    EXPECT_TRUE(same_file(path, dst + "/noisy.bin"));
    size_t faked = size / 50000;
    size_t zrpos = link.count_log("zmodem_recv_header frame: ZRPOS");
    EXPECT_GE(zrpos, faked);
    // Block sizes seen at each read: below 8K after errors, back at 8K after clean runs.
    const auto &sizes = link.block_sizes;
    size_t drops = 0, rises = 0;
    for (size_t i = 1; i < sizes.size(); i++)
        (sizes[i] < sizes[i - 1] ? drops : rises)++;
    EXPECT_GE(drops, faked / 2);
    EXPECT_GE(rises, faked / 2);
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 8192u), sizes.end());
    printf("ZRPOS received: %zu; block size changes: %zu down, %zu up\n", zrpos, drops, rises);
}

} // namespace
