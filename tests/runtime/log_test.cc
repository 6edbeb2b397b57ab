// The one diagnostic log: the line each source and level gives, the cut at 511 characters, the
// threshold of each source, and the connection-log form.
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The expected strings differ only in their prefix. Each has the source name, then " ERROR" for
// ERR and CRIT, " WARN" for WARNING, and nothing more for INFO, NOTICE and DEBUG. PLAIN gets no
// prefix at all, even at ERR.
TEST(Log, PrefixAndTagBySourceAndLevel) {
    const struct {
        qx_log::source id;
        int level;
        const char *line;
    } cases[] = {
        {qx_log::BRIDGE, qx_log::INFO, "Quillex-Bridge: x=7\n"},
        {qx_log::BRIDGE, qx_log::ERR, "Quillex-Bridge ERROR: x=7\n"},
        {qx_log::BRIDGE, qx_log::CRIT, "Quillex-Bridge ERROR: x=7\n"},
        {qx_log::STUBS, qx_log::WARNING, "Quillex-Stubs WARN: x=7\n"},
        {qx_log::STUBS, qx_log::NOTICE, "Quillex-Stubs: x=7\n"},
        {qx_log::VDK, qx_log::DEBUG, "Quillex-VDK: x=7\n"},
        {qx_log::PLAIN, qx_log::ERR, "x=7\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Capturing around one call keeps each comparison to exactly the line that case wrote.
        CaptureStderr();
        qx_log::line(c.id, c.level, "x=%d\n", 7);
        EXPECT_EQ(GetCapturedStderr(), c.line);
    }
}

TEST(Log, LineIsCutAt511Characters) {
    // 600 letters plus the prefix are well past the cut.
    const std::string long_text(600, 'a');
    CaptureStderr();
    qx_log::line(qx_log::BRIDGE, qx_log::INFO, "%s\n", long_text.c_str());
    const std::string got = GetCapturedStderr();
    // The prefix counts toward the 511 characters, and the format's trailing newline falls beyond
    // the cut. So "Quillex-Bridge: " takes 16 characters and leaves 495 of the 600 letters, with
    // no newline.
    EXPECT_EQ(got.size(), 511u);
    EXPECT_EQ(got, "Quillex-Bridge: " + std::string(511 - 16, 'a'));
}

TEST(Log, ThresholdKeepsLinesOutPerSource) {
    // Only VDK's threshold is raised, so the checks below can show that BRIDGE still passes INFO.
    qx_log::set_threshold(qx_log::VDK, qx_log::WARNING);
    EXPECT_TRUE(qx_log::wanted(qx_log::VDK, qx_log::ERR));
    EXPECT_TRUE(qx_log::wanted(qx_log::VDK, qx_log::WARNING));
    EXPECT_FALSE(qx_log::wanted(qx_log::VDK, qx_log::INFO));
    EXPECT_TRUE(qx_log::wanted(qx_log::BRIDGE, qx_log::INFO)); // other sources unchanged
    CaptureStderr();
    // Below the threshold, line writes nothing, so the captured text holds only the WARNING line.
    qx_log::line(qx_log::VDK, qx_log::INFO, "not %s\n", "written");
    qx_log::line(qx_log::VDK, qx_log::WARNING, "written\n");
    EXPECT_EQ(GetCapturedStderr(), "Quillex-VDK WARN: written\n");
    // This puts VDK back where its DEBUG lines pass, as the first test expects, whatever order the
    // tests run in.
    qx_log::set_threshold(qx_log::VDK, qx_log::DEBUG);
    // A source below zero or equal to SOURCE_COUNT is refused even at ERR.
    EXPECT_FALSE(qx_log::wanted(qx_log::source(-1), qx_log::ERR));
    EXPECT_FALSE(qx_log::wanted(qx_log::SOURCE_COUNT, qx_log::ERR));
}

// This packs the arguments into a va_list for vline_to, which writes to the given FILE under the
// TELNET source instead of stderr.
void to_sink(FILE *sink, int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    qx_log::vline_to(sink, qx_log::TELNET, level, format, ap);
    va_end(ap);
}

TEST(Log, ConnectionLogLines) {
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    to_sink(file, qx_log::INFO, "RX: %s %s", "DO", "Echo");
    to_sink(file, qx_log::DEBUG, "TX: %d", 1);
    to_sink(nullptr, qx_log::INFO, "nowhere"); // no sink: nothing, no crash
    // 256 bytes is room for both lines; the string is then cut to what fread actually returned.
    std::string text(256, '\0');
    rewind(file);
    text.resize(fread(text.data(), 1, text.size(), file));
    fclose(file);
    // Each line is "Telnet", the level name, a space and the text. The newline is added because
    // neither format had one. The null sink added nothing.
    EXPECT_EQ(text, "Telnet INFO RX: DO Echo\nTelnet DEBUG TX: 1\n");
}

} // namespace
