// Replays of what lrzsz's sz sent to rz (recorded with socat, tests/data/zmodem/make_captures.sh):
// plain, with every control character escaped and a ZSINIT, CRC-16 headers, 8K subpackets and
// 512-byte subpackets. Every header and subpacket must decode and the files must equal their
// sources.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "peer_proc.h"
#include "xfer_link.h"

namespace {

struct replay_case {
    const char *capture;
    std::vector<std::string> files;
};

class zmodem_replay : public ::testing::TestWithParam<replay_case> {};

TEST_P(zmodem_replay, lrzsz_capture_decodes) {
    const replay_case &c = GetParam();
    const std::string data_dir = QX_TEST_DATA_DIR "/zmodem/";
    std::string stream;
    ASSERT_TRUE(read_file(data_dir + c.capture, &stream));
    temp_dir tmp;
    xfer_link link;
    zmodem_state zm;
    attach_zmodem(&zm, &link);
    zm.recv_timeout = 1;
    link.feed(stream);
    uint64_t bytes = 0;
    EXPECT_EQ(zmodem_recv_files(&zm, tmp.path.c_str(), &bytes), static_cast<int>(c.files.size()));
    for (const auto &f : c.files) {
        std::string want, got;
        ASSERT_TRUE(read_file(data_dir + f, &want));
        ASSERT_TRUE(read_file(tmp / f, &got)) << f;
        EXPECT_TRUE(want == got) << f;
    }
    EXPECT_GT(link.count_log("Successful receipt of subpacket type: ZCRC"), c.files.size());
    EXPECT_FALSE(link.has_log("CRC ERROR")) << link.log_text();
    EXPECT_FALSE(link.has_log("INVALID HEADER"));
    EXPECT_EQ(link.chunk_pos, stream.size()) << "the whole capture, \"OO\" included, was read";
}

INSTANTIATE_TEST_SUITE_P(captures, zmodem_replay,
                         ::testing::Values(replay_case{"sz_plain.cap", {"a.bin", "t.txt"}},
                                           replay_case{"sz_escape.cap", {"c.bin", "t.txt"}},
                                           replay_case{"sz_crc16.cap", {"a.bin"}},
                                           replay_case{"sz_8k.cap", {"big.bin"}},
                                           replay_case{"sz_512.cap", {"a.bin"}}),
                         [](const auto &info) {
                             std::string n = info.param.capture;
                             return n.substr(0, n.find('.'));
                         });

} // namespace
