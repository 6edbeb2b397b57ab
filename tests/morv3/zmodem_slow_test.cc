// The 50 MiB ZMODEM transfers against lrzsz: sz to us, us to rz, and us to rz while rz fakes a
// CRC error every 50000 bytes.
#include <algorithm>
#include <cstdio>

#include "peer_fixture.h"

namespace {

constexpr size_t kBig = 50u << 20;

struct big_transfer : peer_fixture {
    void SetUp() override {
        peer_fixture::SetUp();
        if (IsSkipped()) return;
        write_file(src + "/big.bin", random_bytes(kBig, 5050));
        link.keep_debug = false;
    }
    void send_big(const std::string &rz_options, uint32_t max_block, const std::string &listen_options = "") {
        connect("rz -b -q " + rz_options, dst, 600, listen_options);
        if (!listen_options.empty()) {
            int size = 65536;
            setsockopt(link.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        zmodem_engine();
        zm->max_block_size = max_block;
        drain_initial(&link, 5000, 100);
        std::string path = src + "/big.bin";
        FILE *fp = fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        uint64_t sent = 0;
        EXPECT_EQ(zmodem_send_file(zm.get(), path.c_str(), fp, true, nullptr, &sent), 1) << link.log_text();
        fclose(fp);
        EXPECT_GE(sent, static_cast<uint64_t>(kBig));
        EXPECT_EQ(zmodem_get_zfin(zm.get()), ZFIN);
        EXPECT_EQ(finish(30000), 0) << peer.errors();
        EXPECT_TRUE(same_file(path, dst + "/big.bin"));
    }
};

TEST_F(big_transfer, sz_to_us) {
    connect("sz -b -q big.bin", src, 600);
    zmodem_engine();
    drain_initial(&link, 5000, 100);
    uint64_t bytes = 0;
    EXPECT_EQ(zmodem_recv_files(zm.get(), dst.c_str(), &bytes), 1) << link.log_text();
    EXPECT_EQ(bytes, static_cast<uint64_t>(kBig));
    EXPECT_EQ(finish(30000), 0) << peer.errors();
    EXPECT_TRUE(same_file(src + "/big.bin", dst + "/big.bin"));
}

TEST_F(big_transfer, us_to_rz) { send_big("", 1024); }

// Every faked error is answered by repositioning; the block size drops after each error and grows
// again on clean subpackets. rz gives up by itself after about twenty retries that find nothing
// but old data, which happens when megabytes are in flight (lrzsz's own sz fails this way on this
// test), so the socket buffers on both ends are kept to 64 KiB, as on a slower link.
TEST_F(big_transfer, us_to_rz_with_crc_errors) {
    link.watch = {"zmodem_recv_header frame: ZRPOS"};
    send_big("--errors 50000", 8192, ",rcvbuf=65536");
    size_t faked = kBig / 50000;
    size_t zrpos = link.count_log("zmodem_recv_header frame: ZRPOS");
    EXPECT_GE(zrpos, faked);
    const auto &sizes = link.block_sizes;
    size_t drops = 0, rises = 0;
    for (size_t i = 1; i < sizes.size(); i++) (sizes[i] < sizes[i - 1] ? drops : rises)++;
    EXPECT_GE(drops, faked / 2);
    EXPECT_GE(rises, faked / 2);
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 8192u), sizes.end());
    printf("ZRPOS received: %zu; block size changes: %zu down, %zu up\n", zrpos, drops, rises);
}

}  // namespace
