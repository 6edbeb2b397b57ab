// Building blocks of the byte streams the engine tests send: sequences, repeats, macro
// invocations and hexadecimal macro bodies.
#ifndef QX_TESTS_CONSOLE_STREAM_TEXT_H
#define QX_TESTS_CONSOLE_STREAM_TEXT_H

#include <string>

namespace stream_text {

inline std::string csi(const std::string &text) { return "\x1b[" + text; }
inline std::string apc(const std::string &text) { return "\x1b_" + text + "\x1b\\"; }
inline std::string invoke(int slot) { return csi(std::to_string(slot) + "*z"); }
inline std::string times(const std::string &s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}
// The bytes as hexadecimal digit pairs (a macro body in the hexadecimal form).
inline std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

} // namespace stream_text

#endif
