// Helpers for the extension tests: QUARN frames made as a remote would make them, the terminal
// runs and queued messages the filter produces, and files read whole.
#ifndef QX_TESTS_EXTENSIONS_EXT_TEST_UTIL_H
#define QX_TESTS_EXTENSIONS_EXT_TEST_UTIL_H

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "extensions/extensions_internal.h"

namespace ext_test {

inline const std::string k_opener = "\x1b_Vantrel:QUARN;Bin;";

// The payload escaped as the remote must send it: "=" and ESC travel as "=" and the byte + 64.
// Escaping more bytes is allowed; every `extra_every`-th other byte is escaped too when not 0
// (except 0xDB, whose escaped form would be an ESC).
inline std::string escape_payload(const std::string &bytes, size_t extra_every = 0) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 16);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        if (b == '=' || b == 0x1B || (extra_every != 0 && i % extra_every == 0 && b != 0xDB)) {
            out += '=';
            out += char(uint8_t(b + 64));
        } else {
            out += char(b);
        }
    }
    return out;
}

inline std::string frame(const std::string &payload, size_t extra_every = 0) {
    return k_opener + escape_payload(payload, extra_every) + "\x1b\\";
}

// The terminal side of the filter: every run handed on, joined, and the number of calls.
struct runs {
    std::string text;
    int calls = 0;
    static void take(const uint8_t *data, size_t length, void *ctx) {
        auto *r = static_cast<runs *>(ctx);
        r->text.append(reinterpret_cast<const char *>(data), length);
        ++r->calls;
    }
};

inline void feed(const std::string &bytes, runs *r) {
    quarn_stream_feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), runs::take, r);
}

// Every message waiting in a queue, in order (poll: 0 empty, -1 too small, else the length).
template <typename Poll> std::vector<std::string> drain(Poll poll) {
    std::vector<std::string> out;
    std::vector<char> buf(70000);
    for (;;) {
        int n = poll(buf.data(), int(buf.size()));
        if (n <= 0)
            break;
        out.emplace_back(buf.data(), size_t(n));
    }
    return out;
}

inline std::vector<std::string> quarn_messages() { return drain(quillex_quarn_poll); }

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A slice of a real binary of the machine that holds CAN 'B' (a ZMODEM hex-header start), an ESC
// and an "=", `size` bytes long; empty when the file has none.
inline std::string binary_slice(const std::string &path, size_t size, size_t nth = 0) {
    const std::string all = read_file(path);
    size_t found = 0;
    for (size_t p = all.find("\x18"
                             "B");
         p != std::string::npos; p = all.find("\x18"
                                              "B",
                                              p + 1)) {
        const size_t start = p > size / 2 ? p - size / 2 : 0;
        if (start + size > all.size())
            break;
        const std::string s = all.substr(start, size);
        if (s.find('\x1b') == std::string::npos || s.find('=') == std::string::npos)
            continue;
        if (found++ == nth)
            return s;
    }
    return "";
}

} // namespace ext_test

#endif
