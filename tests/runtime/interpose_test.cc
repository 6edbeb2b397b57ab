// The host may define functions with the library's generic names. This program defines its own
// truncsp and crc16, exports them (-rdynamic), loads libquillexcore.so and checks that the
// library's internal calls still reach its own functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <dlfcn.h>

namespace {
bool host_truncsp_called = false;
bool host_crc16_called = false;
} // namespace

extern "C" char *truncsp(char *text) {
    host_truncsp_called = true;
    return text;
}

extern "C" uint16_t crc16(const char *, size_t) {
    host_crc16_called = true;
    return 0;
}

TEST(Interposition, LibraryKeepsItsOwnHelpers) {
    void *lib = dlopen(QX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using trim_all_fn = size_t (*)(char **);
    auto trim_all = reinterpret_cast<trim_all_fn>(dlsym(lib, "strListTruncateTrailingWhitespaces"));
    ASSERT_NE(trim_all, nullptr);
    char a[] = "x  ", b[] = "y\t";
    char *list[] = {a, b, nullptr};
    EXPECT_EQ(trim_all(list), 2u);
    EXPECT_STREQ(a, "x");
    EXPECT_STREQ(b, "y");
    EXPECT_FALSE(host_truncsp_called);

    // The exported name still resolves to the library's function for a caller that asks it.
    using crc_fn = uint16_t (*)(const char *, size_t);
    auto lib_crc16 = reinterpret_cast<crc_fn>(dlsym(lib, "crc16"));
    ASSERT_NE(lib_crc16, nullptr);
    EXPECT_EQ(lib_crc16("123456789", 9), 0x31C3);
    EXPECT_FALSE(host_crc16_called);
    dlclose(lib);
}
