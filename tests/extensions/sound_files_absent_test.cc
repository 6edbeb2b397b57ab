// The sound-file decoder on a machine without libsndfile (its name points at no library, before
// the first use in this process): nothing decodes and no format is available.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio_test_util.h"
#include "extensions/audio_internal.h"

TEST(SoundFilesAbsent, NothingDecodesWithoutTheLibrary) {
    sndfile_set_library_name("libsndfile-not-installed.so.1");
    EXPECT_FALSE(sndfile_available());
    EXPECT_FALSE(sndfile_format_available(1, 2));
    const std::vector<uint8_t> wav = audio_test::make_wav({1, 2, 3, 4}, 1, 8000);
    int16_t *frames = reinterpret_cast<int16_t *>(1);
    size_t count = 9;
    EXPECT_FALSE(sndfile_decode_mem(wav.data(), wav.size(), &frames, &count));
    EXPECT_EQ(frames, nullptr);
    EXPECT_EQ(count, 0u);
}
