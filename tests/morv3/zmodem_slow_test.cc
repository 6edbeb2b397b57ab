// The 50 MiB ZMODEM transfers against lrzsz: sz to us and us to rz.
#include <cstdio>

#include "peer_fixture.h"

namespace {

// 50 << 20 is 52,428,800 bytes, large enough to need many subpackets and windows.
constexpr size_t kBig = 50u << 20;

struct big_transfer : peer_fixture {
    void SetUp() override {
        peer_fixture::SetUp();
        // If the base setup skipped the test, no source file is written.
        if (IsSkipped())
            return;
        write_file(src + "/big.bin", random_bytes(kBig, 5050));
        link.keep_debug = false;
    }
    void send_big(const std::string &rz_options, uint32_t max_block,
                  const std::string &listen_options = "") {
        connect("rz -b -q " + rz_options, dst, 600, listen_options);
        zmodem_engine();
        // Set only after zmodem_engine() has run, so the cap applies to the engine that zm holds.
        zm->max_block_size = max_block;
        drain_initial(&link, 5000, 100);
        std::string path = src + "/big.bin";
        FILE *fp = fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        uint64_t sent = 0;
        EXPECT_EQ(zmodem_send_file(zm.get(), path.c_str(), fp, true, nullptr, &sent), 1)
            << link.log_text();
        fclose(fp);
        // At least the file size, since resent bytes are counted again.
        EXPECT_GE(sent, static_cast<uint64_t>(kBig));
        // The ZFIN exchange ends the session before finish() waits for rz to exit.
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
    // The result is the number of files received, here the single big.bin.
    EXPECT_EQ(zmodem_recv_files(zm.get(), dst.c_str(), &bytes), 1) << link.log_text();
    EXPECT_EQ(bytes, static_cast<uint64_t>(kBig));
    EXPECT_EQ(finish(30000), 0) << peer.errors();
    EXPECT_TRUE(same_file(src + "/big.bin", dst + "/big.bin"));
}

// rz with no extra options, and blocks capped at 1024 bytes.
TEST_F(big_transfer, us_to_rz) { send_big("", 1024); }

} // namespace
