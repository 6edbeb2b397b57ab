// The GPU bridge's start on the test double: failures, the backend variable, features, the
// library's log callback, device loss and uncaptured errors. Each case is a process of its own.
#include <cstdlib>

#include "gpu_fixture.h"

using namespace gpu_test;

namespace {

// Expected both as the gpu_error text and as the single log line when the library cannot be loaded
// or one of its symbols is absent.
const char kNoGpu[] = "this Vantrel has no GPU support installed (libwgpu_native.so)";
// The error text for the CPU-adapter case, where gpu_available reads 0; it is logged after the
// adapter line that names software rendering.
const char kCpu[] = "only software rendering here, so the module draws on the processor";

// One start scenario: the library to load, an optional script applied to the double before the
// first import, and what gpu_available, gpu_error and the log must show afterwards.
struct StartCase {
    const char *name;
    Library lib;
    std::function<void(fake::State *)> script;
    int available;
    std::string error;             // gpu_error afterwards
    // Counted with log_count, which matches whole lines, so a line written by both a second start
    // and the first, or by two paths, fails here.
    std::vector<std::string> once; // log lines that must appear exactly once
};

// Each scenario runs in a child process of its own, so the bridge's one-time start begins from
// nothing every time and a failure in one case cannot leave state behind for the next.
TEST(GpuStart, FailuresAndTheirOneLogLine) {
    const std::vector<StartCase> cases = {
        {"no library", NO_LIBRARY, nullptr, 0, kNoGpu, {kNoGpu}},
        {"one symbol missing", DOUBLE_MISSING_ONE, nullptr, 0, kNoGpu, {kNoGpu}},
        {"no instance",
         DOUBLE,
         [](fake::State *s) { s->script.instance_null = true; },
         0,
         "WebGPU wouldn't start",
         {"WebGPU wouldn't start"}},
        {"adapter refused",
         DOUBLE,
         [](fake::State *s) { s->script.adapter = fake::ANSWER_ERROR; },
         0,
         "no graphics adapter: no adapter for the test",
         {"no graphics adapter: no adapter for the test"}},
        {"device refused",
         DOUBLE,
         [](fake::State *s) { s->script.device = fake::ANSWER_ERROR; },
         0,
         "no graphics device: no device for the test",
         {"no graphics device: no device for the test"}},
        {"CPU adapter",
         DOUBLE,
         [](fake::State *s) { s->script.adapter_type = WGPUAdapterType_CPU; },
         0,
         kCpu,
         {"QUARN GPU: Fake GPU (test double) on Vulkan -- software rendering, not a graphics card",
          kCpu}},
        {"hardware adapter",
         DOUBLE,
         nullptr,
         1,
         "",
         {"QUARN GPU: Fake GPU (test double) on Vulkan"}},
        {"adapter information unavailable",
         DOUBLE,
         [](fake::State *s) { s->script.info_status = WGPUStatus_Error; },
         1,
         "",
         {}},
        {"backend named other",
         DOUBLE,
         [](fake::State *s) { s->script.backend = WGPUBackendType_Null; },
         1,
         "",
         {"QUARN GPU: Fake GPU (test double) on other"}},
        {"timestamp resources refused",
         DOUBLE,
         [](fake::State *s) { s->inject("DeviceCreateQuerySet", fake::INJ_VALIDATION); },
         1,
         "",
         {"GPU: injected validation error in DeviceCreateQuerySet",
          "QUARN GPU: timestamp queries failed -- GPU: injected validation error in "
          "DeviceCreateQuerySet"}},
        {"no query set, no error",
         DOUBLE,
         [](fake::State *s) { s->inject("DeviceCreateQuerySet", fake::INJ_NULL); },
         1,
         "",
         {}},
    };
    for (const StartCase &c : cases)
        in_child(c.name, [&c] {
            fake::State *s = load(c.lib);
            // The script has to run before the first value() call, because that import is what
            // starts the bridge and reads the script.
            if (c.script)
                c.script(s);
            EXPECT_EQ(value("gpu_available"), c.available) << c.name;
            size_t lines = g_log.size();
            // A second query must answer from the outcome already reached: the log size taken
            // between the two calls may not grow, so a failed start is logged once, not on every
            // import.
            EXPECT_EQ(value("gpu_available"), c.available) << c.name;
            // Another import must see the same outcome: a 64-byte buffer gets handle 1 when the
            // bridge is up and 0 when the start failed.
            EXPECT_EQ(value("gpu_buffer", {64, 0}), c.available ? 1 : 0) << c.name;
            EXPECT_EQ(g_log.size(), lines) << c.name << ": no line after the first start\n"
                                           << log_text();
            // Empty in every case with available 1, including the two query-set cases, where the
            // problem is only logged and the device stays usable.
            EXPECT_EQ(last_error(), c.error) << c.name;
            for (const std::string &line : c.once)
                EXPECT_EQ(log_count(line), 1) << c.name << ": " << line << "\n" << log_text();
            // True only for "timestamp resources refused" and "no query set, no error": in both
            // the device starts but the timestamp query set does not, so timestamps leave the
            // feature word.
            bool no_ts = std::string(c.name).find("timestamp") != std::string::npos ||
                         std::string(c.name).find("query") != std::string::npos;
            // From the rows of FeaturesAndTheirOrder, 0x80 is the timestamp bit, 0x10
            // first-instance and 0x200 f16; 0x16F|0x10|0x200 = 0x37F, which is 0x3FF less 0x80,
            // and a failed start reports 0.
            EXPECT_EQ(value("gpu_features"), !c.available ? 0
                                             : no_ts      ? 0x16F | 0x10 | 0x200
                                                          : 0x3FF)
                << c.name;
            finish(s);
        });
}

// gpu_error(ptr, len) copies at most len bytes of the error text into module memory at ptr and
// returns how many it copied.
TEST(GpuStart, ErrorTextCopies) {
    in_child("gpu_error", [] {
        load(NO_LIBRARY);
        // Nothing has started yet, so there is no text and nothing is copied; this call does not
        // start the bridge either, as NothingStartsTheLibraryButAnImport checks.
        EXPECT_EQ(value("gpu_error", {100, 10}), 0) << "empty before any start";
        EXPECT_EQ(value("gpu_available"), 0);
        // A marker just past the ten requested bytes at 100..109: it survives the copy, showing
        // exactly len bytes are written with no terminator after them.
        g_memory[110] = 'X';
        EXPECT_EQ(value("gpu_error", {100, 10}), 10);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&g_memory[100]), 11),
                  std::string("this VantrX"));
        // Zero and negative lengths copy nothing and do not trap.
        EXPECT_EQ(value("gpu_error", {100, 0}), 0);
        EXPECT_EQ(value("gpu_error", {100, -5}), 0);
        // A range running five bytes past the end of memory traps rather than copying part of the
        // text; one ending exactly at the end (end - 10, length 10) is accepted.
        EXPECT_EQ(call("gpu_error", {end_of_memory() - 5, 10}).trap,
                  "gpu_error: buffer out of bounds");
        EXPECT_EQ(value("gpu_error", {end_of_memory() - 10, 10}), 10);
    });
}

TEST(GpuStart, BackendVariable) {
    struct Row {
        const char *value; // nullptr: unset
        bool descriptor;
        uint64_t backends;
    };
    // Only the exact lowercase names select backends, each row giving the mask it must produce;
    // "Vulkan", the empty string and "gl" behave as unset: no chained descriptor and mask 0.
    const Row rows[] = {{nullptr, false, 0}, {"vulkan", true, 1},  {"dx12", true, 8},
                        {"metal", true, 4},  {"Vulkan", false, 0}, {"", false, 0},
                        {"gl", false, 0}};
    for (const Row &row : rows)
        in_child(row.value ? row.value : "unset", [&row] {
            // Set in the child before the first import, since the variable is read when the bridge
            // starts.
            if (row.value)
                setenv("QUARN_GPU_BACKEND", row.value, 1);
            else
                unsetenv("QUARN_GPU_BACKEND");
            fake::State *s = load(DOUBLE);
            EXPECT_EQ(value("gpu_available"), 1);
            ASSERT_EQ(s->rec.instance_calls, 1);
            EXPECT_EQ(s->rec.instance_with_descriptor[0], row.descriptor) << row.value;
            // The chained structure's type is recorded as 0 whenever no descriptor was passed.
            EXPECT_EQ(s->rec.instance_chain_stype[0], row.descriptor ? 0x00030004u : 0u);
            EXPECT_EQ(s->rec.instance_backends[0], row.backends);
            finish(s);
        });
    // When the instance created with the chained backend choice comes back null, the bridge tries
    // once more without it and the start still succeeds, hence two instance calls.
    in_child("extras refused, then without", [] {
        setenv("QUARN_GPU_BACKEND", "dx12", 1);
        fake::State *s = load(DOUBLE);
        s->script.instance_null_with_extras = true;
        EXPECT_EQ(value("gpu_available"), 1);
        ASSERT_EQ(s->rec.instance_calls, 2);
        EXPECT_TRUE(s->rec.instance_with_descriptor[0]);
        EXPECT_FALSE(s->rec.instance_with_descriptor[1]);
        finish(s);
    });
}

TEST(GpuStart, WhatTheStartAsksFor) {
    in_child("requests", [] {
        fake::State *s = load(DOUBLE);
        EXPECT_EQ(value("gpu_available"), 1);
        const fake::Record &r = s->rec;
        // A log callback is installed at Warn, so only error and warning messages from the library
        // come through (see LibraryLogLevels).
        EXPECT_TRUE(r.log_callback);
        EXPECT_EQ(r.log_level, WGPULogLevel_Warn);
        EXPECT_EQ(r.adapter_options.powerPreference, WGPUPowerPreference_HighPerformance);
        // Apart from the power preference, every adapter option is left at zero or null.
        EXPECT_EQ(r.adapter_options.featureLevel, 0u);
        EXPECT_EQ(r.adapter_options.forceFallbackAdapter, 0u);
        EXPECT_EQ(r.adapter_options.backendType, 0u);
        EXPECT_EQ(r.adapter_options.compatibleSurface, nullptr);
        EXPECT_EQ(r.device_label, "QUARN module");
        // The length counts the twelve characters of the label, with no terminator.
        EXPECT_EQ(r.device_label_length, 12u);
        EXPECT_FALSE(r.device_has_limits);
        // The start creates exactly one timestamp query set of 64 entries; the first buffer it
        // creates is 8192 bytes and not mapped at creation.
        ASSERT_EQ(r.query_sets.size(), 1u);
        EXPECT_EQ(r.query_sets[0].type, WGPUQueryType_Timestamp);
        EXPECT_EQ(r.query_sets[0].count, 64u);
        ASSERT_GE(r.buffers.size(), 1u);
        EXPECT_EQ(r.buffers[0].usage, 0x204u);
        EXPECT_EQ(r.buffers[0].size, 8192u);
        EXPECT_EQ(r.buffers[0].mappedAtCreation, 0u);
        EXPECT_EQ(last_error(), "");
        finish(s);
    });
}

TEST(GpuStart, FeaturesAndTheirOrder) {
    struct Row {
        bool ts, first, f16;
        std::vector<WGPUFeatureName> order;
        int32_t word;
    };
    // Each row says which optional features the double's adapter offers, the features the device
    // must be asked for, and the gpu_features word; e.g. timestamps alone give 0x1EF = 0x16F |
    // 0x80.
    const Row rows[] = {
        {false, false, false, {}, 0x16F},
        {true,
         true,
         true,
         {WGPUFeatureName_ShaderF16, WGPUFeatureName_TimestampQuery,
          WGPUFeatureName_IndirectFirstInstance},
         0x3FF},
        {true, false, false, {WGPUFeatureName_TimestampQuery}, 0x1EF},
        {false,
         true,
         true,
         {WGPUFeatureName_ShaderF16, WGPUFeatureName_IndirectFirstInstance},
         0x37F},
        {false, true, false, {WGPUFeatureName_IndirectFirstInstance}, 0x17F},
    };
    for (const Row &row : rows)
        in_child("features", [&row] {
            fake::State *s = load(DOUBLE);
            s->script.has_timestamps = row.ts;
            s->script.has_first_instance = row.first;
            s->script.has_f16 = row.f16;
            EXPECT_EQ(value("gpu_features"), row.word);
            // Only offered features are requested, always in the order f16, timestamp, first
            // instance, whatever the combination.
            EXPECT_EQ(s->rec.device_features, row.order);
            // The timestamp query set is created only when timestamps were requested.
            EXPECT_EQ(s->rec.query_sets.size(), row.ts ? 1u : 0u);
            finish(s);
        });
}

TEST(GpuStart, LibraryLogLevels) {
    struct Row {
        int level;
        bool logged, error;
    };
    // Level 1 is logged with the prefix and also becomes gpu_error; level 2 is logged only; levels
    // 3 to 5 are dropped, matching the Warn level the start sets.
    const Row rows[] = {
        {1, true, true}, {2, true, false}, {3, false, false}, {4, false, false}, {5, false, false}};
    for (const Row &row : rows)
        in_child("log level " + std::to_string(row.level), [&row] {
            fake::State *s = load(DOUBLE);
            ASSERT_EQ(value("gpu_available"), 1);
            s->inject_log("DeviceCreateSampler", row.level, "a library message");
            // The message arrives during sampler creation, but the sampler is still created.
            EXPECT_GT(value("gpu_sampler", {0, 0}), 0);
            EXPECT_EQ(log_count("QUARN GPU: a library message"), row.logged ? 1 : 0) << log_text();
            // Because log_count matches whole lines, this zero shows the bare text never appears
            // as a line of its own, even when it also becomes the error.
            EXPECT_EQ(log_count("a library message"), 0)
                << "an error from the log is not logged twice";
            EXPECT_EQ(last_error(), row.error ? "a library message" : "");
            finish(s);
        });
    // A 700-character message is cut differently in the two places: the log line carries exactly
    // 500 characters after the prefix, while the error text keeps 511.
    in_child("long log message", [] {
        fake::State *s = load(DOUBLE);
        ASSERT_EQ(value("gpu_available"), 1);
        std::string longer(700, 'm');
        s->inject_log("DeviceCreateSampler", 1, longer);
        value("gpu_sampler", {0, 0});
        EXPECT_EQ(log_count("QUARN GPU: " + std::string(500, 'm')), 1);
        EXPECT_EQ(last_error(), std::string(511, 'm'));
        finish(s);
    });
}

TEST(GpuStart, DeviceLossTurnsEverythingOff) {
    in_child("device lost", [] {
        fake::State *s = load(DOUBLE);
        int32_t b = value("gpu_buffer", {64, 0});
        EXPECT_EQ(b, 1);
        s->inject("DeviceCreateSampler", fake::INJ_LOSE_DEVICE);
        value("gpu_sampler", {0, 0}); // the loss is answered inside this creation's wait
        EXPECT_EQ(last_error(), "the GPU went away: the device was lost for the test");
        EXPECT_EQ(log_count("the GPU went away: the device was lost for the test"), 1);
        // After the loss the bridge is off for the rest of the process: availability, new buffers
        // and the feature word all read 0.
        EXPECT_EQ(value("gpu_available"), 0);
        EXPECT_EQ(value("gpu_buffer", {64, 0}), 0);
        EXPECT_EQ(value("gpu_features"), 0);
        // Library calls are counted before releasing the buffer made before the loss; the release
        // must not add any.
        size_t calls = s->rec.calls.size();
        call("gpu_release", {b});
        EXPECT_EQ(s->rec.calls.size(), calls) << "nothing reaches the library after the loss";
        finish(s);
    });
}

TEST(GpuStart, UncapturedErrorsAreReported) {
    in_child("uncaptured", [] {
        fake::State *s = load(DOUBLE);
        int32_t b = value("gpu_buffer", {64, 0});
        put_bytes(1000, "abcdef");
        // A write past the buffer's end is the library's to refuse, outside any scope.
        EXPECT_EQ(call("gpu_buffer_write", {b, 64, 1000, 4}).trap, "");
        // Handle 2, because the buffer took 1; the refused write's error is picked up during this
        // creation's wait and becomes gpu_error then, not when the write was made.
        EXPECT_EQ(value("gpu_sampler", {0, 0}), 2) << "the next wait lets the answer in";
        EXPECT_EQ(last_error(),
                  "GPU: writeBuffer: range outside the buffer, or not a multiple of 4");
        EXPECT_EQ(value("gpu_available"), 1) << "nothing else changes";
        finish(s);
    });
}

TEST(GpuStart, NothingStartsTheLibraryButAnImport) {
    in_child("lazy", [] {
        fake::State *s = load(DOUBLE);
        // Neither releasing a handle that was never created nor reading the error text reaches the
        // library.
        call("gpu_release", {1});
        EXPECT_EQ(value("gpu_error", {0, 100}), 0);
        EXPECT_EQ(s->rec.calls.size(), 0u) << "gpu_release and gpu_error never start the bridge";
        // The first import that needs the bridge starts it, with all features of the double
        // (0x3FF).
        EXPECT_EQ(value("gpu_features"), 0x3FF);
        EXPECT_GT(s->rec.calls.size(), 0u);
        finish(s);
    });
}

} // namespace
