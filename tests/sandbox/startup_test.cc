// Start-up of quarnhost: the command line, the frame file, the module file, the memory import,
// linking and the exports, each failure with its exact standard-error lines and exit status.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"

namespace {

// Exact standard error for argument errors; every case with status 2 expects this line.
const char kUsage[] = "usage: quarnhost -frame <file> [-engine <name>] -module <file.wasm>\n";

struct Case {
    const char *name;
    // Prepares the folder and returns the arguments.
    std::function<std::vector<std::string>(Quarn &)> setup;
    std::string err; // exact standard error; empty: the module runs and ends at end of input
    // Expected exit status: 2 for usage, 1 for other start-up failures, 0 when the module runs
    // until the end of its input.
    int status;
};

// Writes the frame file from f and compiles the Wat text to m under the test folder; in the
// returned arguments, index 1 is the frame path and index 3 the module path.
std::vector<std::string> with_module(Quarn &q, const Wat &w, const FrameSpec &f = {}) {
    q.make_frame(f);
    return {"-frame", q.frame_path(), "-module", wat_module(q.dir(), "m", w.text())};
}

// Writes raw bytes as m.wasm, so cases can feed files that are empty, too large or not valid
// WebAssembly.
std::vector<std::string> with_bytes(Quarn &q, const std::string &bytes) {
    q.make_frame();
    write_file(q.dir() + "/m.wasm", bytes);
    return {"-frame", q.frame_path(), "-module", q.dir() + "/m.wasm"};
}

// A default Wat whose memory declaration alone is replaced.
Wat memory(const std::string &decl) {
    Wat w;
    w.memory = decl;
    return w;
}

// Each name also becomes the test name, and some names pick the special stderr checks in
// LinesAndStatus.
const Case kCases[] = {
    {"no arguments", [](Quarn &) { return std::vector<std::string>{}; }, kUsage, 2},
    {"one argument", [](Quarn &) { return std::vector<std::string>{"-frame"}; }, kUsage, 2},
    {"frame without module",
     [](Quarn &q) {
         return std::vector<std::string>{"-frame", q.frame_path()};
     },
     kUsage, 2},
    {"module without frame",
     [](Quarn &q) {
         return std::vector<std::string>{"-module", q.dir() + "/m.wasm", "-engine", "x"};
     },
     kUsage, 2},
    {"last argument is never an option name",
     [](Quarn &q) {
         // "-module" as the last argument has no value, so it is not taken as an option and the
         // module is missing.
         return std::vector<std::string>{"-frame", q.frame_path(), "-module"};
     },
     kUsage, 2},
    {"option name in a value position is an option",
     [](Quarn &q) {
         // Expected to fail with status 1 at the frame file rather than with the usage line; the
         // check below expects the engine name in that message to be "-module".
         return std::vector<std::string>{"-engine", "-module", q.dir() + "/m.wasm", "-frame",
                                         q.dir() + "/nofile"};
     },
     "", 1}, // text checked below: the engine name is "-module"
    {"frame file missing",
     [](Quarn &q) {
         // The only expected error is about the frame, so the frame is opened before the module
         // path "m" is used.
         return std::vector<std::string>{"-frame", q.dir() + "/nofile", "-module",
                                         "m",      "-engine",           "eng"};
     },
     "", 1},
    {"frame file shorter than its header",
     [](Quarn &q) {
         FrameSpec f;
         // One byte short of the 64-byte header.
         f.size = 63;
         return with_module(q, Wat{}, f);
     },
     "", 1},
    {"frame file of default capacity, exact size",
     [](Quarn &q) {
         FrameSpec f;
         // A zero capacity stands for 1280 x 1024, so the file needs 64 + 1280*1024*4 = 5242944
         // bytes.
         f.cap_w = f.cap_h = 0;
         f.size = 64 + 1280 * 1024 * 4;
         return with_module(q, Wat{}, f);
     },
     "", 0},
    {"frame file of default capacity, one byte short",
     [](Quarn &q) {
         FrameSpec f;
         f.cap_w = f.cap_h = 0;
         f.size = 64 + 1280 * 1024 * 4 - 1;
         return with_module(q, Wat{}, f);
     },
     "", 1},
    {"frame capacity whose byte size passes 64 bits",
     [](Quarn &q) {
         FrameSpec f;
         // 0xffffffff squared is about 2^64, and the factor of 4 for each pixel takes the byte
         // size past 64 bits.
         f.cap_w = f.cap_h = 0xffffffffu;
         f.size = 64 + 1024;
         return with_module(q, Wat{}, f);
     },
     "", 1},
    {"module file missing",
     [](Quarn &q) {
         q.make_frame();
         // The read error names args[3], this missing path.
         return std::vector<std::string>{"-frame", q.frame_path(), "-module",
                                         q.dir() + "/none.wasm"};
     },
     "", 1},
    {"module file empty", [](Quarn &q) { return with_bytes(q, ""); }, "", 1},
    {"module file of 16 MiB + 1",
     [](Quarn &q) { return with_bytes(q, std::string((16 << 20) + 1, '\0')); }, "", 1},
    {"module file of exactly 16 MiB is read and compiled",
     [](Quarn &q) { return with_bytes(q, std::string(16 << 20, '\0')); }, "", 1},
    {"module that does not compile",
     [](Quarn &q) { return with_bytes(q, std::string("\0asm\1\0\0\0\x7f", 9)); }, "", 1},
    {"no memory import", [](Quarn &q) { return with_module(q, memory("(memory 1 16 shared)")); },
     "quarnhost: the module doesn't import a shared memory\n", 1},
    {"memory not shared",
     [](Quarn &q) { return with_module(q, memory(R"((import "env" "memory" (memory 1 16)))")); },
     "quarnhost: the module's memory must be shared (build with -pthread)\n"
     "quarnhost: the module doesn't import a shared memory\n",
     1},
    {"memory of 16385 pages",
     [](Quarn &q) {
         // 16385 pages is one page over 1 GiB (16384 * 64 KiB); both the size line and the
         // no-import line are expected.
         return with_module(q, memory(R"((import "env" "memory" (memory 1 16385 shared)))"));
     },
     "quarnhost: the module asks for more than 1 GB of memory\n"
     "quarnhost: the module doesn't import a shared memory\n",
     1},
    {"memory of 16384 pages under its own import name",
     [](Quarn &q) {
         // The limit itself, 16384 pages, is accepted, and the memory import is found under any
         // module and field name.
         return with_module(q, memory(R"((import "js" "mem" (memory 2 16384 shared)))"));
     },
     "", 0},
    {"import that is not defined",
     [](Quarn &q) {
         Wat w;
         // An import the host does not provide fails at instantiation.
         w.imports = R"((import "quarn" "nosuch" (func)))";
         return with_module(q, w);
     },
     "quarnhost: instantiate: unknown import: `quarn::nosuch` has not been defined\n", 1},
    {"import of another type",
     [](Quarn &q) {
         Wat w;
         // present declared with two parameters, which does not match the host's function.
         w.imports = R"((import "quarn" "present" (func (param i32 i32))))";
         return with_module(q, w);
     },
     "quarnhost: instantiate: incompatible import type for `quarn::present`\n", 1},
    {"start function traps",
     [](Quarn &q) {
         Wat w;
         // A start function runs during instantiation, so its trap is reported as an instantiate
         // error.
         w.extra = "(func $s unreachable) (start $s)";
         return with_module(q, w);
     },
     "quarnhost: instantiate: RuntimeError: unreachable\n", 1},
    {"_initialize traps",
     [](Quarn &q) {
         Wat w;
         // _initialize runs after instantiation, and its trap is reported under its own name.
         w.extra = R"((func (export "_initialize") unreachable))";
         return with_module(q, w);
     },
     "quarnhost: _initialize: RuntimeError: unreachable\n", 1},
    {"required export missing",
     [](Quarn &q) {
         Wat w;
         // An empty update text leaves quarn_update unexported.
         w.update = "";
         return with_module(q, w);
     },
     "quarnhost: the module is missing a quarn_* export (see quarn_api)\n", 1},
    {"required export of another kind",
     [](Quarn &q) {
         Wat w;
         // A global exported under the required name counts as missing, not as present with the
         // wrong kind.
         w.update = R"((global (export "quarn_update") i32 (i32.const 0)))";
         return with_module(q, w);
     },
     "quarnhost: the module is missing a quarn_* export (see quarn_api)\n", 1},
    {"quarn_init returns 1",
     [](Quarn &q) {
         Wat w;
         // Any nonzero return from quarn_init ends start-up with status 1.
         w.init = R"((func (export "quarn_init") (result i32) (i32.const 1)))";
         return with_module(q, w);
     },
     "quarnhost: quarn_init failed\n", 1},
    {"quarn_init traps",
     [](Quarn &q) {
         Wat w;
         // The trap line is followed by the general failure line.
         w.init = R"((func (export "quarn_init") (result i32) unreachable))";
         return with_module(q, w);
     },
     "quarnhost: quarn_init: RuntimeError: unreachable\nquarnhost: quarn_init failed\n", 1},
    {"quarn_init reads outside its memory",
     [](Quarn &q) {
         Wat w;
         // Address -4 is 0xfffffffc, so the 4-byte load falls outside memory.
         w.init = R"((func (export "quarn_init") (result i32) (i32.load (i32.const -4))))";
         return with_module(q, w);
     },
     "quarnhost: quarn_init: RuntimeError: memory access out of bounds\nquarnhost: quarn_init "
     "failed\n",
     1},
    {"proc_exit ends the running call like a trap",
     [](Quarn &q) {
         Wat w;
         // The module asks for exit status 3, but the host treats proc_exit as a failed call and
         // exits with 1.
         w.imports = R"((import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32))))";
         w.init =
             R"((func (export "quarn_init") (result i32) (call $exit (i32.const 3)) (i32.const 0)))";
         return with_module(q, w);
     },
     "quarnhost: quarn_init: proc_exit: exit status 3\nquarnhost: quarn_init failed\n", 1},
    {"WASI answers with an empty configuration",
     [](Quarn &q) {
         // quarn_init returns the number of the first answer that differs, 0 when all match.
         Wat w;
         // The expected return codes are WASI errno values: 8 badf, 21 fault, 28 inval, 52 nosys,
         // 70 spipe.
         w.imports = R"(
         (import "wasi_snapshot_preview1" "args_sizes_get" (func $args (param i32 i32) (result i32)))
         (import "wasi_snapshot_preview1" "environ_sizes_get" (func $env (param i32 i32) (result i32)))
         (import "wasi_snapshot_preview1" "fd_prestat_get" (func $prestat (param i32 i32) (result i32)))
         (import "wasi_snapshot_preview1" "path_open"
           (func $open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
         (import "wasi_snapshot_preview1" "random_get" (func $random (param i32 i32) (result i32)))
         (import "wasi_snapshot_preview1" "clock_time_get" (func $clock (param i32 i64 i32) (result i32)))
         (import "wasi_snapshot_preview1" "fd_read" (func $read (param i32 i32 i32 i32) (result i32)))
         (import "wasi_snapshot_preview1" "fd_seek" (func $seek (param i32 i64 i32 i32) (result i32)))
         (import "wasi_snapshot_preview1" "proc_raise" (func $raise (param i32) (result i32)))
         (import "wasi_snapshot_preview1" "sock_send" (func $sock (param i32 i32 i32 i32 i32) (result i32))))";
         // Both size words are preset to -1 so that zeros prove args_sizes_get wrote them; the
         // environ call writes at 65534 and must return an error; fd_prestat_get on fd 3 reports
         // no preopened folder; random_get at 65530 for 16 bytes runs past memory; clock id 99 is
         // invalid; an fd_read of zero iovecs must succeed and write a count of 0.
         w.init = R"((func (export "quarn_init") (result i32)
         (i32.store (i32.const 0) (i32.const -1)) (i32.store (i32.const 4) (i32.const -1))
         (if (call $args (i32.const 0) (i32.const 4)) (then (return (i32.const 1))))
         (if (i32.or (i32.load (i32.const 0)) (i32.load (i32.const 4))) (then (return (i32.const 2))))
         (if (call $env (i32.const 0) (i32.const 65534)) (then) (else (return (i32.const 3))))
         (if (i32.ne (call $prestat (i32.const 3) (i32.const 0)) (i32.const 8)) (then (return (i32.const 4))))
         (if (i32.ne (call $open (i32.const 3) (i32.const 0) (i32.const 0) (i32.const 1) (i32.const 0)
                               (i64.const 0) (i64.const 0) (i32.const 0) (i32.const 0)) (i32.const 8))
           (then (return (i32.const 5))))
         (if (call $random (i32.const 16) (i32.const 32)) (then (return (i32.const 6))))
         (if (i32.ne (call $random (i32.const 65530) (i32.const 16)) (i32.const 21)) (then (return (i32.const 7))))
         (if (i32.ne (call $clock (i32.const 99) (i64.const 0) (i32.const 0)) (i32.const 28)) (then (return (i32.const 8))))
         (if (call $clock (i32.const 1) (i64.const 0) (i32.const 0)) (then (return (i32.const 9))))
         (if (i64.eqz (i64.load (i32.const 0))) (then (return (i32.const 10))))
         (i32.store (i32.const 8) (i32.const -1))
         (if (call $read (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 8)) (then (return (i32.const 11))))
         (if (i32.load (i32.const 8)) (then (return (i32.const 12))))
         (if (i32.ne (call $seek (i32.const 1) (i64.const 0) (i32.const 0) (i32.const 0)) (i32.const 70))
           (then (return (i32.const 13))))
         (if (i32.ne (call $raise (i32.const 9)) (i32.const 52)) (then (return (i32.const 14))))
         (if (i32.ne (call $sock (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0)) (i32.const 8))
           (then (return (i32.const 15))))
         (i32.const 0)))";
         // Status 0 shows every answer matched what quarn_init expects.
         return with_module(q, w);
     },
     "", 0},
    {"quarn_init without a result",
     [](Quarn &q) {
         Wat w;
         // Without a result the type mismatch only appears when quarn_init is called, and the
         // failure line follows it.
         w.init = R"((func (export "quarn_init")))";
         return with_module(q, w);
     },
     "quarnhost: quarn_init: function type mismatch\nquarnhost: quarn_init failed\n", 1},
    {"quarn_update with parameters fails at its first call",
     [](Quarn &q) {
         Wat w;
         // Start-up succeeds; the mismatch ends the run at the first quarn_update call.
         w.update = R"((func (export "quarn_update") (param i32)))";
         return with_module(q, w);
     },
     "quarnhost: quarn_update: function type mismatch\n", 1},
    {"options in another order, an unknown option and a trailing -assets",
     [](Quarn &q) {
         auto a = with_module(q, Wat{});
         // Options may come in any order, an unknown option skips its value, and a trailing
         // -assets with no value is ignored.
         return std::vector<std::string>{"-module", a[3], "-bogus", "x", "-frame", a[1], "-assets"};
     },
     "", 0},
};

// Lets gtest print a case by its name.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class StartUp : public ::testing::TestWithParam<Case> {};

TEST_P(StartUp, LinesAndStatus) {
    const Case &c = GetParam();
    Quarn q;
    // setup runs before start so that the files it writes exist when the host opens them.
    std::vector<std::string> args = c.setup(q);
    q.start(args);
    // A module that starts gets one record and the end of its input.
    q.write(rec(20, 0, 0, 0, 0));
    q.close_input();
    EXPECT_EQ(q.wait_exit(), c.status);
    std::string err = q.err();
    std::string name = c.name;
    // These messages contain the temporary folder path, so they are built here instead of being
    // stored in the table.
    if (name == "option name in a value position is an option") {
        EXPECT_EQ(err, "quarnhost: can't open the frame buffer " + q.dir() +
                           "/nofile for '-module' (No such file or directory)\n");
    } else if (name == "frame file missing") {
        EXPECT_EQ(err, "quarnhost: can't open the frame buffer " + q.dir() +
                           "/nofile for 'eng' (No such file or directory)\n");
    } else if (name.rfind("frame file", 0) == 0 && c.status == 1) {
        EXPECT_EQ(err, "quarnhost: can't open the frame buffer " + q.frame_path() +
                           " for '' (Invalid argument)\n");
    } else if (name.rfind("frame capacity", 0) == 0) {
        EXPECT_EQ(err, "quarnhost: can't open the frame buffer " + q.frame_path() +
                           " for '' (Invalid argument)\n");
    } else if (name.rfind("module file", 0) == 0 && name.find("compiled") == std::string::npos) {
        EXPECT_EQ(err, "quarnhost: can't read module " + args[3] + "\n");
    } else if (name.find("compile") != std::string::npos) {
        EXPECT_EQ(err.rfind("quarnhost: compile: CompileError: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
        EXPECT_EQ(err, c.err);
    }
    // Every run that succeeds must have written the frame header's first 8 bytes.
    if (c.status == 0) {
        std::string f = q.frame();
        ASSERT_GE(f.size(), 8u);
        EXPECT_EQ(f.substr(0, 8), std::string("VAFB\1\0\0\0", 8)); // magic and version written
    }
}

// Test names keep letters and digits and turn every other character into '_'.
INSTANTIATE_TEST_SUITE_P(Cases, StartUp, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p; p++)
        n += isalnum(uint8_t(*p)) ? *p : '_';
    return n;
});

// The header fields the host owns are left alone, the rest start from the file's values.
TEST(FrameFile, HeaderKeepsHostFieldsAndCounters) {
    Quarn q;
    FrameSpec f;
    f.cap_w = 4;
    f.cap_h = 2;
    std::string init(28, '\0');
    init[16] = 10;                                // write sequence 10
    init[24] = char(0xff), init[25] = char(0xff); // frame number 65535
    f.header_init = init;
    q.make_frame(f);
    std::string h = q.frame();
    // Bytes 36 to 63 are filled after make_frame and written back, so each must come through the
    // run unchanged.
    for (int i = 36; i < 64; i++)
        h[size_t(i)] = char(0xa0 + i); // reserved bytes from the host
    write_file(q.frame_path(), h);
    q.start({"-frame", q.frame_path(), "-module", path_of_module("probe")});
    // Presents 4 x 2 pixels from the module's own frame with flags 3.
    q.write(cmd(OP_PRESENT, {4, 2, 3, BUF_OWN}));
    // Waits for the host's kind-5 record, which follows the present and carries the frame number
    // in value.
    Rec r = q.next_of(5);
    EXPECT_EQ(r.kind, 5);
    EXPECT_EQ(r.value, 0); // frame number 65536, low 16 bits
    std::string after = q.frame();
    // Offsets 8 and 12 take the presented width and height; 28 and 32 keep the capacity of 4 x 2.
    EXPECT_EQ(le32(after, 8), 4u);
    EXPECT_EQ(le32(after, 12), 2u);
    EXPECT_EQ(le32(after, 16), 12u); // grown by 2, even
    EXPECT_EQ(le32(after, 20), 1u);  // flags & 1
    EXPECT_EQ(le32(after, 24), 65536u);
    EXPECT_EQ(le32(after, 28), 4u);
    EXPECT_EQ(le32(after, 32), 2u);
    // The host-owned bytes, checked one by one so a failure names its offset.
    for (int i = 36; i < 64; i++)
        EXPECT_EQ(uint8_t(after[size_t(i)]), 0xa0 + i) << i;
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
}

} // namespace
