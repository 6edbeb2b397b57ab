// The SFTP client: packets built and read (byte tables worked out by hand from the wire format),
// the client against a server scripted here (ids, versions, replies that arrive together or not
// at all), and against OpenSSH's real sftp-server run over a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "quillex/sftp.h"

// Declared here so that posix_spawn can hand the child the test process's own environment.
extern char **environ;

namespace {

// Big-endian, most significant byte first: u32(5) gives 00 00 00 05, and each cast keeps only the
// low eight bits of its shift.
std::string u32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
// The length comes from size(), not from a terminating NUL, so strings with embedded NULs keep
// every byte: str("en") gives 00 00 00 02 'e' 'n'.
std::string str(const std::string &s) { return u32(static_cast<uint32_t>(s.size())) + s; }
// One packet: length, type, fields.
std::string packet(uint8_t type, const std::string &fields) {
    // The length counts the type byte and the fields but not itself: packet(t, u32(1)) starts with
    // u32(5).
    return u32(static_cast<uint32_t>(fields.size() + 1)) + static_cast<char>(type) + fields;
}
// A STATUS reply carries the request id, the code, the message and the language tag "en".
std::string status(uint32_t id, uint32_t code, const std::string &msg = "m") {
    return packet(SSH_FXP_STATUS, u32(id) + u32(code) + str(msg) + str("en"));
}
// Expected and actual bytes are compared as hex so that a failing assertion prints readable bytes
// rather than raw control characters.
std::string hex(const std::string &bytes) {
    std::string out;
    // Four bytes hold two hex digits, the space and the terminating NUL.
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

std::string wire_of(sftp_tx_pkt *pkt) {
    uint8_t *bytes = nullptr;
    size_t len = 0;
    if (!sftp_prep_tx_packet(pkt, &bytes, &len))
        return "<none>";
    return std::string(reinterpret_cast<char *>(bytes), len);
}

// ---- Packets ----

TEST(SftpPackets, AppendedFieldsGiveTheWireBytes) {
    sftp_fattr *size_only = sftp_fattr_alloc();
    sftp_fattr_set_size(size_only, 5000000000ull);
    sftp_fattr *all = sftp_fattr_alloc();
    sftp_fattr_set_size(all, 1);
    sftp_fattr_set_uid_gid(all, 2, 3);
    sftp_fattr_set_permissions(all, 0644);
    sftp_fattr_set_times(all, 4, 5);
    sftp_str *t = sftp_strdup("t"), *d = sftp_strdup("dd");
    // The attribute set is passed by address, so sftp_fattr_add_ext may give back a different
    // pointer in `all`.
    ASSERT_TRUE(sftp_fattr_add_ext(&all, t, d));
    free_sftp_str(t);
    free_sftp_str(d);
    // Each case builds on an empty packet, receives both attribute sets, and states the expected
    // wire bytes including the leading length word.
    struct {
        const char *name;
        bool (*build)(sftp_tx_pkt **, sftp_fattr *, sftp_fattr *);
        std::string wire;
    } cases[] = {
        {"byte", [](sftp_tx_pkt **p, sftp_fattr *, sftp_fattr *) { return sftp_appendbyte(p, 7); },
         std::string("\0\0\0\1\7", 5)},
        {"u32 and u64",
         [](sftp_tx_pkt **p, sftp_fattr *, sftp_fattr *) {
             // The && stops at the first refused append, and the case then fails its ASSERT_TRUE.
             return sftp_append32(p, 0x01020304) && sftp_append64(p, 0x1122334455667788ull);
         },
         u32(12) + "\x01\x02\x03\x04\x11\x22\x33\x44\x55\x66\x77\x88"},
        {"strings",
         [](sftp_tx_pkt **p, sftp_fattr *, sftp_fattr *) {
             // The middle string holds a NUL; sftp_appendstring goes by its length, so all three
             // bytes travel. The packet length is 18, that is 7 + 7 + 4.
             sftp_str *s = sftp_memdup("a\0b", 3);
             bool ok = sftp_appendcstring(p, "xyz") && sftp_appendstring(p, s) &&
                       sftp_appendcstring(p, "");
             free_sftp_str(s);
             return ok;
         },
         u32(18) + str("xyz") + str(std::string("a\0b", 3)) + str("")},
        {"size-only attributes of five thousand million bytes",
         [](sftp_tx_pkt **p, sftp_fattr *a, sftp_fattr *) { return sftp_appendfattr(p, a); },
         u32(12) + std::string("\0\0\0\1\0\0\0\1\x2a\x05\xf2\0", 12)},
        {"every attribute",
         [](sftp_tx_pkt **p, sftp_fattr *, sftp_fattr *b) { return sftp_appendfattr(p, b); },
         u32(4 + 8 + 8 + 4 + 8 + 4 + 5 + 6) + u32(0x8000000f) + std::string("\0\0\0\0\0\0\0\1", 8) +
             u32(2) + u32(3) + u32(0644) + u32(4) + u32(5) + u32(1) + str("t") + str("dd")},
    };
    for (const auto &c : cases) {
        // Each case starts from a null packet, which the first append allocates.
        sftp_tx_pkt *pkt = nullptr;
        ASSERT_TRUE(c.build(&pkt, size_only, all)) << c.name;
        // Every case's packet is small, so each should occupy exactly one page.
        EXPECT_EQ(pkt->sz, 4096u) << c.name;
        EXPECT_EQ(hex(wire_of(pkt)), hex(c.wire)) << c.name;
        sftp_free_tx_pkt(pkt);
    }
    // Refused inputs leave the packet as it was.
    sftp_tx_pkt *pkt = nullptr;
    // Null inputs are refused without touching pkt, which stays null.
    EXPECT_FALSE(sftp_appendcstring(&pkt, nullptr));
    EXPECT_FALSE(sftp_appendfattr(&pkt, nullptr));
    EXPECT_FALSE(sftp_tx_pkt_reset(nullptr));
    // Resetting through a valid pointer to a null packet succeeds, while a null pointer-to-pointer
    // on the line above does not.
    EXPECT_TRUE(sftp_tx_pkt_reset(&pkt));
    sftp_fattr_free(size_only);
    sftp_fattr_free(all);
}

TEST(SftpPackets, BlocksGrowAndShrinkByWholePages) {
    sftp_tx_pkt *pkt = nullptr;
    const std::string big(10000, 'x');
    ASSERT_TRUE(sftp_appendcstring(&pkt, big.c_str()));
    EXPECT_EQ(pkt->sz, 12288u); // 8 header + 10004 bytes -> three pages
    ASSERT_TRUE(sftp_tx_pkt_reset(&pkt));
    ASSERT_TRUE(sftp_appendbyte(&pkt, 1));
    // After the reset only one byte is held, so reclaim can give back the two extra pages.
    ASSERT_TRUE(sftp_tx_pkt_reclaim(&pkt));
    EXPECT_EQ(pkt->sz, 4096u);
    sftp_free_tx_pkt(pkt);

    sftp_rx_pkt *rx = nullptr;
    // The received side counts only the data: 5000 bytes need two pages, and 10000 bytes need
    // three.
    ASSERT_TRUE(sftp_rx_pkt_append(&rx, big.data(), 5000));
    EXPECT_EQ(rx->sz, 8192u);
    ASSERT_TRUE(sftp_rx_pkt_append(&rx, big.data(), 5000));
    EXPECT_EQ(rx->sz, 12288u);
    EXPECT_EQ(rx->used, 10000u);
    sftp_remove_packet(rx); // the "length" 0x78787878 is more than is held: everything goes
    EXPECT_EQ(rx->used, 0u);
    // Once the buffer is empty, reclaim brings it back to a single page.
    ASSERT_TRUE(sftp_rx_pkt_reclaim(&rx));
    EXPECT_EQ(rx->sz, 4096u);
    sftp_free_rx_pkt(rx);
}

// EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
sftp_rx_pkt *received(const std::string &bytes) {
    sftp_rx_pkt *rx = nullptr;
    EXPECT_TRUE(sftp_rx_pkt_append(&rx, bytes.data(), bytes.size()));
    return rx;
}

TEST(SftpPackets, ReadersStayInsideTheCurrentPacket) {
    // Two packets back to back; the first one's string promises more than the packet holds.
    sftp_rx_pkt *rx =
        received(packet(SSH_FXP_DATA, u32(9) + u32(50) + "abc") + packet(SSH_FXP_NAME, u32(1)));
    EXPECT_TRUE(sftp_have_full_pkt(rx));
    EXPECT_EQ(sftp_pkt_type(rx), SSH_FXP_DATA);
    // The size is the packet's length word, not counting itself: a type byte plus 4 + 4 + 3 field
    // bytes gives 12.
    EXPECT_EQ(sftp_pkt_sz(rx), 12u);
    EXPECT_EQ(sftp_get32(rx), 9u);
    EXPECT_EQ(sftp_getstring(rx), nullptr); // 50 bytes are not there
    EXPECT_EQ(rx->cur, 4u);                 // nothing was consumed
    EXPECT_EQ(sftp_get64(rx), 0u);          // only 7 bytes left in this packet
    // The failed get64 consumed nothing, so this read returns the string's length word.
    EXPECT_EQ(sftp_get32(rx), 50u);
    EXPECT_EQ(sftp_getbyte(rx), 'a');
    EXPECT_EQ(sftp_get32(rx), 0u); // 2 left: not read
    // Dropping the first packet moves the second one to the front and rewinds cur to its start.
    sftp_remove_packet(rx);
    EXPECT_EQ(rx->cur, 0u);
    EXPECT_EQ(sftp_pkt_type(rx), SSH_FXP_NAME);
    EXPECT_EQ(sftp_get32(rx), 1u);
    EXPECT_EQ(sftp_get32(rx), 0u); // the end of the bytes held
    sftp_free_rx_pkt(rx);

    // Cut short: length and type, but not yet the whole packet.
    rx = received(u32(20) + "\x67" + "xx");
    EXPECT_TRUE(sftp_have_pkt_type(rx));
    EXPECT_FALSE(sftp_have_full_pkt(rx));
    // A null rx packet reads as size 0 and type 0.
    EXPECT_EQ(sftp_pkt_sz(nullptr), 0u);
    EXPECT_EQ(sftp_pkt_type(nullptr), 0u);
    sftp_free_rx_pkt(rx);
}

// An attribute record counts as readable only if every field its flags announce lies inside the
// packet.
TEST(SftpPackets, AttributesAreReadBackWhole) {
    struct {
        const char *name;
        std::string record;
        bool readable;
        uint64_t size;
        uint32_t ext_count;
    } cases[] = {
        {"size only, five thousand million", std::string("\0\0\0\1\0\0\0\1\x2a\x05\xf2\0", 12),
         true, 5000000000ull, 0},
        {"empty", u32(0), true, 0, 0},
        {"two extension pairs", u32(0x80000000) + u32(2) + str("a") + str("1") + str("b") + str(""),
         true, 0, 2},
        {"pair count taken modulo 2^30", u32(0x80000000) + u32(0x40000001) + str("a") + str("1"),
         true, 0, 1},
        {"size cut short", u32(1) + u32(7), false, 0, 0},
        {"pair data missing", u32(0x80000000) + u32(1) + str("a"), false, 0, 0},
        {"no flags word", std::string("\0\0", 2), false, 0, 0},
    };
    for (const auto &c : cases) {
        sftp_rx_pkt *rx = received(packet(SSH_FXP_DATA, c.record));
        sftp_fattr *a = sftp_getfattr(rx);
        EXPECT_EQ(a != nullptr, c.readable) << c.name;
        if (a != nullptr) {
            uint64_t size = 0;
            // Only the cases that set a size have a nonzero expected size, so the getter should
            // succeed exactly for those.
            EXPECT_EQ(sftp_fattr_get_size(a, &size), c.size != 0) << c.name;
            EXPECT_EQ(size, c.size) << c.name;
            EXPECT_EQ(sftp_fattr_get_ext_count(a), c.ext_count) << c.name;
        }
        sftp_fattr_free(a);
        sftp_free_rx_pkt(rx);
    }
    sftp_rx_pkt *rx = received(packet(SSH_FXP_DATA, u32(0x80000000) + u32(2) + str("a") + str("1") +
                                                        str("b") + str("22")));
    sftp_fattr *a = sftp_getfattr(rx);
    ASSERT_NE(a, nullptr);
    // Extension pairs are found by index, counting from 0, or by type name; a missing type or an
    // index past the count gives null.
    EXPECT_STREQ(sftp_fattr_get_ext_type(a, 1)->c_str, "b");
    EXPECT_STREQ(sftp_fattr_get_ext_data(a, 0)->c_str, "1");
    EXPECT_STREQ(sftp_fattr_get_ext_by_type(a, "b")->c_str, "22");
    EXPECT_EQ(sftp_fattr_get_ext_by_type(a, "c"), nullptr);
    EXPECT_EQ(sftp_fattr_get_ext_type(a, 2), nullptr);
    uint32_t v = 99;
    // A failed getter leaves the output value untouched.
    EXPECT_FALSE(sftp_fattr_get_uid(a, &v));
    EXPECT_EQ(v, 99u);
    sftp_fattr_free(a);
    sftp_free_rx_pkt(rx);
}

TEST(SftpPackets, NamesOfTypesAndStatusCodes) {
    EXPECT_STREQ(sftp_get_type_name(1), "INIT");
    EXPECT_STREQ(sftp_get_type_name(20), "SYMLINK");
    EXPECT_STREQ(sftp_get_type_name(105), "ATTRS");
    EXPECT_STREQ(sftp_get_type_name(201), "EXTENDED REPLY");
    EXPECT_STREQ(sftp_get_type_name(21), "<UNKNOWN>");
    EXPECT_STREQ(sftp_get_type_name(0), "<UNKNOWN>");
    EXPECT_STREQ(sftp_get_errcode_name(1), "End Of File");
    EXPECT_STREQ(sftp_get_errcode_name(8), "Operation Unsupported");
    EXPECT_STREQ(sftp_get_errcode_name(9), "<UNKNOWN>");
}

// ---- The client against a scripted server ----

// Each request the client sends is answered, on a thread of its own (the way the connection's
// input thread feeds the client), with the next reply the test queued: bytes, or no answer.
class scripted_server {
  public:
    scripted_server() {
        // The lambda captures nothing, so it converts to a plain function pointer; `this` travels
        // as the context argument.
        client = sftpc_begin(
            [](uint8_t *bytes, size_t len, void *self) {
                return static_cast<scripted_server *>(self)->on_request(bytes, len);
            },
            this);
        // The responder starts only after the client exists, because it calls sftpc_recv on it.
        responder_ = std::thread([this] { respond(); });
    }
    // The responder is stopped and joined first, so no sftpc_recv can run while the client is
    // finished and ended.
    ~scripted_server() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        responder_.join();
        sftpc_finish(client);
        sftpc_end(client);
    }
    void reply(const std::string &bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back(bytes);
    }
    // Returns an empty string until the i-th request has been sent; index 0 is the INIT request.
    std::string request(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return i < requests_.size() ? requests_[i] : std::string();
    }
    // When set, the send callback reports failure and records nothing.
    bool refuse_sends = false;
    sftpc_state *client = nullptr;

  private:
    // Runs on the thread that issued the request. It records the request and counts one more
    // request waiting for an answer.
    bool on_request(uint8_t *bytes, size_t len) {
        if (refuse_sends)
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.emplace_back(reinterpret_cast<char *>(bytes), len);
        ++pending_;
        cv_.notify_all();
        return true;
    }
    // Each pending request takes the next queued reply. With no reply queued, the request is
    // simply left unanswered; an empty reply uses up its slot but delivers nothing.
    void respond() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return done_ || pending_ != 0; });
            if (done_)
                return;
            --pending_;
            if (replies_.empty())
                continue;
            std::string r = replies_.front();
            replies_.pop_front();
            // The mutex is released during sftpc_recv so that the test thread's reply() and
            // request() calls, and on_request, are not held up while the client handles the bytes.
            lock.unlock();
            if (!r.empty())
                sftpc_recv(client, r.data(), r.size());
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> replies_;
    std::vector<std::string> requests_;
    int pending_ = 0;
    bool done_ = false;
    std::thread responder_;
};

// A VERSION reply for version 3 that carries one extension pair.
const std::string k_version3 = packet(SSH_FXP_VERSION, u32(3) + str("ext") + str("1"));

TEST(SftpClient, InitWithVersionThreeStartsTheIdsAgain) {
    scripted_server s;
    s.reply(k_version3);
    ASSERT_TRUE(sftpc_init(s.client));
    // INIT is length 5, type byte 1 and version 3. It carries no id, so the next request takes id
    // 1.
    EXPECT_EQ(hex(s.request(0)), hex(u32(5) + "\x01" + u32(3)));
    s.reply(packet(SSH_FXP_HANDLE, u32(1) + str("h1")));
    sftp_str *handle = nullptr;
    ASSERT_TRUE(sftpc_open(s.client, "f", SSH_FXF_READ, nullptr, &handle));
    // OPEN carries id 1, the name, pflags 1 and an attribute flags word of 0 when no attributes
    // are given.
    EXPECT_EQ(hex(s.request(1)), hex(packet(SSH_FXP_OPEN, u32(1) + str("f") + u32(1) + u32(0))));
    EXPECT_EQ(std::string(handle->c_str, handle->len), "h1");
    free_sftp_str(handle);
}

TEST(SftpClient, ServerVersionAboveThreeFailsInit) {
    scripted_server s;
    // A server offering version 4 makes init fail.
    s.reply(packet(SSH_FXP_VERSION, u32(4)));
    EXPECT_FALSE(sftpc_init(s.client));
}

TEST(SftpClient, RepliesAndWhatTheyLeave) {
    struct {
        const char *name;
        std::string reply;
        bool result;
        uint32_t err;
        bool data_left;
    } cases[] = {
        {"DATA of the request", packet(SSH_FXP_DATA, u32(1) + str("hello")), true, 0, false},
        {"end of file", status(1, SSH_FX_EOF), false, 1, false},
        {"another request's id", packet(SSH_FXP_DATA, u32(7) + str("x")), false, 0, false},
        {"the right reply and one more", packet(SSH_FXP_DATA, u32(1) + str("a")) + status(9, 4),
         true, 0, true},
        {"a HANDLE where DATA was asked for", packet(SSH_FXP_HANDLE, u32(1) + str("h")), false, 0,
         false},
    };
    for (const auto &c : cases) {
        scripted_server s;
        s.reply(k_version3);
        ASSERT_TRUE(sftpc_init(s.client)) << c.name;
        s.reply(c.reply);
        // A zeroed handle is enough here, because the scripted server never looks at what is sent.
        sftp_str handle_text = {};
        sftp_str *data = nullptr;
        // Every case's reply answers request id 1, the first one after INIT.
        EXPECT_EQ(sftpc_read(s.client, &handle_text, 0, 1024, &data), c.result) << c.name;
        EXPECT_EQ(sftpc_get_err(s.client), c.err) << c.name;
        if (c.result) {
            EXPECT_NE(data, nullptr) << c.name;
        }
        free_sftp_str(data);
        // The event is set exactly while a complete packet is left; the bytes of a wrong reply
        // are all dropped.
        EXPECT_EQ(WaitForEvent(s.client->recv_event, 0) == event_signalled, c.data_left) << c.name;
        EXPECT_EQ(s.client->rxp->used != 0, c.data_left) << c.name;
    }
}

TEST(SftpClient, TwoRepliesInOneDeliveryServeTwoRequests) {
    scripted_server s;
    s.reply(k_version3);
    ASSERT_TRUE(sftpc_init(s.client));
    // Both STATUS replies arrive in one delivery, answering the first write's id 1 and the second
    // write's id 2.
    s.reply(status(1, SSH_FX_OK) + status(2, SSH_FX_OK));
    sftp_str *handle = sftp_strdup("h"), *data = sftp_strdup("d");
    EXPECT_TRUE(sftpc_write(s.client, handle, 0, data));
    // The first write used status 1, and the complete status 2 left behind keeps the event set.
    EXPECT_EQ(WaitForEvent(s.client->recv_event, 0), event_signalled);
    s.reply(""); // nothing more comes: the second reply is already there
    EXPECT_TRUE(sftpc_write(s.client, handle, 5, data));
    // The second write was answered from the held bytes, so nothing remains and the event is
    // clear.
    EXPECT_EQ(WaitForEvent(s.client->recv_event, 0), event_timed_out);
    free_sftp_str(handle);
    free_sftp_str(data);
}

TEST(SftpClient, StatusTextIsKeptFromVersionThreeOn) {
    for (uint32_t version : {2u, 3u}) {
        scripted_server s;
        s.reply(packet(SSH_FXP_VERSION, u32(version)));
        ASSERT_TRUE(sftpc_init(s.client));
        // A STATUS reply with code 3 and the text "denied".
        s.reply(status(1, 3, "denied"));
        sftp_str *handle = nullptr;
        EXPECT_FALSE(sftpc_open(s.client, "f", SSH_FXF_READ, nullptr, &handle));
        EXPECT_EQ(sftpc_get_err(s.client), 3u);
        // The code is kept for both versions, but the message is kept only when the version is 3.
        EXPECT_EQ(s.client->err_msg != nullptr, version == 3) << version;
    }
}

TEST(SftpClient, RealpathAndCloseReplies) {
    scripted_server s;
    s.reply(k_version3);
    ASSERT_TRUE(sftpc_init(s.client));
    // A NAME reply with a count of 1: file name, long name and an attribute flags word of 0.
    // realpath returns the file name.
    s.reply(packet(SSH_FXP_NAME, u32(1) + u32(1) + str("/home/x") + str("long") + u32(0)));
    sftp_str *name = nullptr;
    ASSERT_TRUE(sftpc_realpath(s.client, ".", &name));
    EXPECT_STREQ(name->c_str, "/home/x");
    free_sftp_str(name);
    name = nullptr;
    // Under id 2, a count of 2 makes realpath fail and leaves name null.
    s.reply(packet(SSH_FXP_NAME, u32(2) + u32(2) + str("a") + str("b")));
    EXPECT_FALSE(sftpc_realpath(s.client, ".", &name));
    EXPECT_EQ(name, nullptr);

    // Any reply ends the handle; only STATUS 0 is success.
    sftp_str *handle = sftp_strdup("h");
    // Code 4 arrives under id 3; sftpc_get_err then reports 4, while sftpc_close returns false and
    // nulls the handle.
    s.reply(status(3, SSH_FX_FAILURE));
    EXPECT_FALSE(sftpc_close(s.client, &handle));
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(sftpc_get_err(s.client), 4u);
    // No reply (the send itself fails): the handle stays with the caller.
    handle = sftp_strdup("h");
    // With sends refused, close fails before any request goes out.
    s.refuse_sends = true;
    EXPECT_FALSE(sftpc_close(s.client, &handle));
    ASSERT_NE(handle, nullptr);
    free_sftp_str(handle);
}

TEST(SftpClient, FinishWhileARequestWaitsMakesItFail) {
    scripted_server s;
    s.reply(k_version3);
    ASSERT_TRUE(sftpc_init(s.client));
    // No reply is queued: the read waits until the client is finished.
    bool result = true;
    // The read blocks in its own thread, because no reply is queued for it.
    std::thread reader([&] {
        sftp_str handle = {};
        sftp_str *data = nullptr;
        result = sftpc_read(s.client, &handle, 0, 10, &data);
        free_sftp_str(data);
    });
    // Waits until the read request, the second one after INIT, has actually been sent before
    // finishing the client.
    while (s.request(1).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sftpc_finish(s.client);
    EXPECT_EQ(s.client->running.load(), 0u); // the reader has left
    reader.join();
    EXPECT_FALSE(result);
    // After finish, init, recv and close all fail, and the error code is 4.
    EXPECT_FALSE(sftpc_init(s.client));
    EXPECT_EQ(sftpc_get_err(s.client), 4u);
    sftp_str handle = {};
    EXPECT_FALSE(sftpc_recv(s.client, "x", 1));
    EXPECT_FALSE(sftpc_close(s.client, nullptr));
    (void)handle;
}

TEST(SftpClient, ARemoteThatPromisesAHugeReplyIsRefused) {
    scripted_server s;
    const std::string huge_header = u32(0x7fffffff) + "\x67";
    // A header that promises a packet this large is refused, and none of its bytes are kept.
    EXPECT_FALSE(sftpc_recv(s.client, huge_header.data(), huge_header.size()));
    EXPECT_EQ(s.client->rxp->used, 0u);
}

// ---- The client against OpenSSH's sftp-server ----

constexpr const char *k_server = "/usr/lib/openssh/sftp-server";

// sftp-server on a pair of pipes, in its own folder; a reader thread feeds its output to the
// client as the connection's input thread would.
class pipe_server {
  public:
    explicit pipe_server(const std::string &dir) {
        // to carries the client's requests to the server, and from carries the server's replies
        // back.
        int to[2], from[2];
        // O_CLOEXEC keeps the pipe ends out of the child; dup2 in the spawn actions gives it plain
        // descriptors 0 and 1.
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        // The server starts in dir, so relative names such as "keys" are resolved there.
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        // timeout bounds the server's life at 60 seconds, even if the test never closes its input.
        char *argv[] = {const_cast<char *>("/usr/bin/timeout"), const_cast<char *>("60"),
                        const_cast<char *>(k_server), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends so that end of file can happen both ways: the server
        // sees it when to_ is closed, and the reader sees it when the server exits.
        close(to[0]);
        close(from[1]);
        to_ = to[1];
        from_ = from[0];
        client = sftpc_begin(
            [](uint8_t *bytes, size_t len, void *self) {
                int fd = static_cast<pipe_server *>(self)->to_;
                // A send succeeds only if a single write takes every byte.
                return write(fd, bytes, len) == static_cast<ssize_t>(len);
            },
            this);
        reader_ = std::thread([this] {
            char buf[1000]; // less than a reply at times: replies arrive in pieces
            for (ssize_t n; (n = read(from_, buf, sizeof buf)) > 0;)
                sftpc_recv(client, buf, static_cast<size_t>(n));
        });
    }
    // Closing to_ ends the server, whose closed output ends the reader's loop; only then are the
    // client finished and ended, and the child reaped.
    ~pipe_server() {
        close(to_); // the server ends at the end of its input
        reader_.join();
        close(from_);
        sftpc_finish(client);
        sftpc_end(client);
        int status;
        if (pid_ > 0)
            waitpid(pid_, &status, 0);
    }
    sftpc_state *client = nullptr;

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::thread reader_;
};

TEST(SftpClient, RealServerOpensWritesAppendsReadsAndCloses) {
    // The test is skipped, not failed, when no sftp-server is installed.
    if (access(k_server, X_OK) != 0)
        GTEST_SKIP() << k_server << " is missing (apt-get install openssh-sftp-server)";
    char tmpl[] = "/tmp/qx_sftp_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        pipe_server s(dir);
        ASSERT_TRUE(sftpc_init(s.client));
        EXPECT_EQ(s.client->version, 3u);

        sftp_str *name = nullptr;
        ASSERT_TRUE(sftpc_realpath(s.client, ".", &name));
        // The server resolves "." to the real path of dir, so /tmp/... is compared through
        // std::filesystem::canonical.
        EXPECT_EQ(std::string(name->c_str), std::filesystem::canonical(dir).string());
        free_sftp_str(name);

        sftp_str *handle = nullptr;
        EXPECT_FALSE(sftpc_open(s.client, "absent", SSH_FXF_READ, nullptr, &handle));
        // Opening a file that does not exist fails with code 2.
        EXPECT_EQ(sftpc_get_err(s.client), 2u); // No Such File

        // The flags of the key installation: read, write, append, create.
        const uint32_t flags = SSH_FXF_READ | SSH_FXF_WRITE | SSH_FXF_APPEND | SSH_FXF_CREAT;
        ASSERT_TRUE(sftpc_open(s.client, "keys", flags, nullptr, &handle));
        sftp_str *data = nullptr;
        // The file has just been created and is empty, so the first read fails with end of file,
        // code 1.
        EXPECT_FALSE(sftpc_read(s.client, handle, 0, 1024, &data)); // empty file
        EXPECT_EQ(sftpc_get_err(s.client), 1u);
        sftp_str *line = sftp_asprintf("ssh-rsa %s Added by Quillex\n", "AAAA");
        EXPECT_TRUE(sftpc_write(s.client, handle, 0, line));
        EXPECT_TRUE(sftpc_write(s.client, handle, 0, line)); // appended, not over the first
        ASSERT_TRUE(sftpc_read(s.client, handle, 0, 1024, &data));
        EXPECT_EQ(std::string(data->c_str, data->len),
                  "ssh-rsa AAAA Added by Quillex\nssh-rsa AAAA Added by Quillex\n");
        free_sftp_str(data);
        data = nullptr;
        // Offset 2 * line->len is exactly the end of the two lines written.
        EXPECT_FALSE(sftpc_read(s.client, handle, 2 * line->len, 1024, &data));
        EXPECT_EQ(sftpc_get_err(s.client), 1u); // past the end
        free_sftp_str(line);
        EXPECT_TRUE(sftpc_close(s.client, &handle));
        EXPECT_EQ(handle, nullptr);
        // After close returns true, the handle pointer is nulled and reclaim should succeed.
        EXPECT_TRUE(sftpc_reclaim(s.client));
    }
    // The directory is removed only after the block has ended the server.
    std::filesystem::remove_all(dir);
}

} // namespace
