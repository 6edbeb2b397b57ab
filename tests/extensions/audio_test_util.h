// Helpers for the sound tests: a temporary folder, outside programs (sox, lame, xmp) run bounded
// with timeout, WAV files written and read, and levels of PCM.
#ifndef QX_TESTS_AUDIO_TEST_UTIL_H
#define QX_TESTS_AUDIO_TEST_UTIL_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace audio_test {

inline bool have_program(const char *name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

inline bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs a shell command bounded by `seconds`; its standard output.
inline std::string run(const std::string &cmd, int seconds = 60, int *status = nullptr) {
    std::string full = "timeout " + std::to_string(seconds) + " " + cmd;
    FILE *p = popen(full.c_str(), "r");
    std::string out;
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status != nullptr)
        *status = st;
    return out;
}

// A folder removed with everything in it when the object goes.
class temp_dir {
  public:
    temp_dir() {
        char tmpl[] = "/tmp/qx_audio_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~temp_dir() { run("rm -rf '" + path_ + "'"); }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string &path, const void *data, size_t n) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char *>(data), std::streamsize(n));
}

// A 16-bit PCM WAV file in memory. `declared_frames`, when given, is what the header claims
// instead of the frames it holds.
inline std::vector<uint8_t> make_wav(const std::vector<int16_t> &samples, int channels,
                                     uint32_t rate, int64_t declared_frames = -1) {
    const uint32_t data_bytes = declared_frames >= 0 ? uint32_t(declared_frames * channels * 2)
                                                     : uint32_t(samples.size() * 2);
    const uint16_t ch = uint16_t(channels), align = uint16_t(channels * 2), bits = 16, pcm = 1;
    const uint32_t riff = 36 + data_bytes, fmt = 16, rate_bytes = rate * uint32_t(channels) * 2;
    std::string w;
    w.append("RIFF").append(reinterpret_cast<const char *>(&riff), 4).append("WAVEfmt ");
    w.append(reinterpret_cast<const char *>(&fmt), 4)
        .append(reinterpret_cast<const char *>(&pcm), 2);
    w.append(reinterpret_cast<const char *>(&ch), 2)
        .append(reinterpret_cast<const char *>(&rate), 4);
    w.append(reinterpret_cast<const char *>(&rate_bytes), 4);
    w.append(reinterpret_cast<const char *>(&align), 2)
        .append(reinterpret_cast<const char *>(&bits), 2);
    w.append("data").append(reinterpret_cast<const char *>(&data_bytes), 4);
    w.append(reinterpret_cast<const char *>(samples.data()), samples.size() * 2);
    return std::vector<uint8_t>(w.begin(), w.end());
}

// Interleaved 16-bit stereo at 44100 Hz of any file sox reads (other rates and channel counts
// are converted by sox). The conversion goes to a folder of its own: a name beside the source
// (a shared system sound) was written by every run reading that file at the same time, and one
// run then read another's half-written conversion.
inline std::vector<int16_t> sox_pcm(const std::string &path) {
    temp_dir dir;
    const std::string raw = dir / "pcm.raw";
    run("sox '" + path + "' -t raw -e signed -b 16 -c 2 -r 44100 '" + raw + "' 2>/dev/null");
    std::vector<uint8_t> bytes = read_file(raw);
    std::vector<int16_t> pcm(bytes.size() / 2);
    if (!pcm.empty()) // a device that wrote nothing gives no samples (and no buffer to copy from)
        memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

// "Rough frequency" and "RMS amplitude" of `sox ... -n stat` over raw stereo PCM at 44100 Hz.
struct sox_stat {
    double rms = 0, max = 0, frequency = 0;
};

inline sox_stat stat_of(const std::string &raw_path) {
    std::string out =
        run("sox -t raw -r 44100 -e signed -b 16 -c 2 '" + raw_path + "' -n stat 2>&1");
    sox_stat s;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        double v;
        if (sscanf(line.c_str(), "RMS     amplitude: %lf", &v) == 1)
            s.rms = v;
        else if (sscanf(line.c_str(), "Maximum amplitude: %lf", &v) == 1)
            s.max = v;
        else if (sscanf(line.c_str(), "Rough   frequency: %lf", &v) == 1)
            s.frequency = v;
    }
    return s;
}

// First and last frames of stereo PCM with a sample of magnitude above `floor`, or (-1, -1).
inline std::pair<long, long> active_span(const std::vector<int16_t> &pcm, int floor = 0) {
    long first = -1, last = -1;
    for (size_t i = 0; i < pcm.size(); ++i) {
        if (std::abs(int(pcm[i])) > floor) {
            if (first < 0)
                first = long(i / 2);
            last = long(i / 2);
        }
    }
    return {first, last};
}

} // namespace audio_test

#endif
