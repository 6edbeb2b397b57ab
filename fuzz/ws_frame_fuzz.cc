// The WebSocket frame reader and the upgrade answer's check, over bytes a server could send. The
// reader is driven frame after frame over the whole input: a frame it accepts must lie inside
// the bytes given and respect the bounds. The frame stream then reads the same bytes in pieces
// of varying size into rooms of varying size, and must hand over the same data and control
// frames and refuse the same frame.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quillex/ws_frame.h"

namespace {

// Serves the bytes in pieces whose sizes come from the input's first byte, then ends; rooms of
// a size from the same byte, the committed bytes collected.
class piece_io final : public ws::stream_io {
  public:
    piece_io(const uint8_t *data, size_t size, uint8_t seed)
        : data_(data), size_(size), seed_(seed), room_(seed & 0x80 ? 1 << 21 : 1 + (seed & 31)) {}
    int read(uint8_t *dst, size_t n, int) override {
        if (pos_ == size_)
            return -1;
        seed_ = static_cast<uint8_t>(seed_ * 73 + 41);
        size_t piece = std::min({size_t(seed_ % 37), n, size_ - pos_}); // 0: a time-out
        memcpy(dst, data_ + pos_, piece);
        pos_ += piece;
        return static_cast<int>(piece);
    }
    size_t room(uint8_t **where) override {
        if (cursor_ != given_)
            abort(); // asked for room while bytes were uncommitted
        cursor_ = 0;
        given_ = room_.size();
        *where = room_.data();
        return room_.size();
    }
    void commit(size_t n) override {
        if (cursor_ + n > given_)
            abort();
        out.insert(out.end(), room_.begin() + std::ptrdiff_t(cursor_),
                   room_.begin() + std::ptrdiff_t(cursor_ + n));
        cursor_ += n;
    }
    bool control(uint8_t opcode, const uint8_t *payload, size_t length) override {
        controls.push_back(opcode);
        controls.insert(controls.end(), payload, payload + length);
        return true;
    }
    // Now and then says more is ready (complete frames are then held back to go together).
    bool more_ready() override { return (seed_ & 6) != 0 && pos_ < size_; }
    bool whole_rooms() const { return room_.size() > ws::MAX_PAYLOAD; }

    std::vector<uint8_t> out, controls;

  private:
    const uint8_t *data_;
    size_t size_;
    uint8_t seed_;
    std::vector<uint8_t> room_;
    size_t pos_ = 0, cursor_ = 0, given_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte picks the upgrade check or the frame reader.
    if (size == 0)
        return 0;
    if (data[0] & 1) {
        size_t body = 0;
        std::string why;
        const std::string expected = ws::accept_value("dGhlIHNhbXBsZSBub25jZQ==");
        ws::reply r = ws::check_reply(reinterpret_cast<const char *>(data + 1), size - 1, expected,
                                      &body, &why);
        if (r == ws::reply::ok && (body > size - 1 || body < 4))
            abort();
        if (r == ws::reply::fail && why.empty())
            abort();
        return 0;
    }
    std::vector<uint8_t> buf(data + 1, data + size);
    std::vector<uint8_t> want_data, want_controls;
    std::string want_why;
    size_t pos = 0;
    for (;;) {
        ws::frame f;
        size_t need = 0;
        std::string why;
        ws::result r = ws::read_frame(buf.data() + pos, buf.size() - pos, &f, &need, &why);
        if (r == ws::result::need_more) {
            if (need != 0 && (need <= buf.size() - pos || need > ws::MAX_PAYLOAD + 14))
                abort();
            break;
        }
        if (r == ws::result::fail) {
            if (why.empty())
                abort();
            want_why = why;
            break;
        }
        if (f.total > buf.size() - pos || f.payload + f.length != buf.data() + pos + f.total)
            abort();
        if (f.opcode >= 8 && (f.length > ws::MAX_CONTROL_PAYLOAD || !f.fin))
            abort();
        if (f.length > ws::MAX_PAYLOAD)
            abort();
        auto &to = f.opcode >= 8 ? want_controls : want_data;
        if (f.opcode >= 8)
            to.push_back(f.opcode);
        to.insert(to.end(), f.payload, f.payload + f.length);
        pos += f.total;
    }

    piece_io io(data + 1, size - 1, data[0]);
    ws::frame_stream stream(io, 1 + (data[0] >> 1) % 300);
    for (size_t steps = 0; stream.step(0); ++steps)
        if (steps > 10 * size + 1000)
            abort(); // no progress
    if (stream.why() != want_why || io.controls != want_controls)
        abort();
    // Whole frames only, unless a room filled in the middle of one (the last frame, cut off by
    // the end, may then have been handed over in part).
    if (io.whole_rooms() ? io.out != want_data
                         : io.out.size() < want_data.size() ||
                               !std::equal(want_data.begin(), want_data.end(), io.out.begin()))
        abort();
    return 0;
}
