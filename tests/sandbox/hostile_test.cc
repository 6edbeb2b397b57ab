// quarnhost against a hostile module: bounded tables, recursion on a small stack, traps a module
// tries to catch, export types, names that try to forge standard-error lines, the store file,
// a flood of input records and a frame file the host shortens; and the hostile cases that always
// held (pointers, names, threads, malformed modules).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "harness.h"

namespace {

// Kept in step with quarnhost: table entries per instance and the input queue's byte bound.
constexpr uint32_t kTableEntries = 131072;
constexpr size_t kQueueBytes = 8u << 20;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QX_ASAN 1
#endif

std::string n(uint64_t v) { return std::to_string(v); }
std::string le(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// ---- modules ----

// Every instance (the main one and one per module thread) grows each of its tables towards
// attempt / tables entries, in steps of 4096 that halve when refused, fills them with a function
// and calls through them (the engine's costliest table), and logs the entries it got in all.
// quarn_init does so, starts the threads and waits for their reports.
std::string table_module(int tables, int threads, uint32_t attempt) {
    Wat w;
    w.imports = R"((import "quarn" "log" (func $log (param i32 i32)))
      (import "wasi" "thread-spawn" (func $spawn (param i32) (result i32))))";
    std::string each = n(attempt / uint32_t(tables)), sum = "(i32.const 0)";
    for (int t = 0; t < tables; t++) {
        std::string id = "$t" + n(uint64_t(t));
        w.extra += "(table " + id + " 0 funcref)";
        w.extra += "(func $grow" + n(uint64_t(t)) + R"( (result i32) (local $step i32)
          (local.set $step (i32.const 4096))
          (loop $l
            (if (i32.le_u (i32.add (table.size )" +
                   id + R"() (local.get $step)) (i32.const )" + each + R"())
              (then (if (i32.ne (table.grow )" +
                   id +
                   R"( (ref.null func) (local.get $step)) (i32.const -1)) (then (br $l)))))
            (local.set $step (i32.shr_u (local.get $step) (i32.const 1)))
            (br_if $l (local.get $step)))
          (table.fill )" +
                   id + R"( (i32.const 0) (ref.func $f) (table.size )" + id + R"())
          (if (table.size )" +
                   id + R"() (then (call_indirect )" + id + R"( (i32.const 0))))
          (table.size )" +
                   id + "))";
        sum = "(i32.add " + sum + " (call $grow" + n(uint64_t(t)) + "))";
    }
    w.extra += R"(
      (func $f) (elem declare func $f)
      (func $report (param $slot i32)
        (i32.store (local.get $slot) )" +
               sum + R"()
        (call $log (local.get $slot) (i32.const 4)))
      (func (export "wasi_thread_start") (param $id i32) (param $arg i32)
        (call $report (i32.mul (i32.add (local.get $arg) (i32.const 1)) (i32.const 16)))
        (drop (i32.atomic.rmw.add (i32.const 0) (i32.const 1)))
        (drop (memory.atomic.notify (i32.const 0) (i32.const 1)))))";
    w.init = R"((func (export "quarn_init") (result i32) (local $i i32) (local $done i32)
      (call $report (i32.const 4000))
      (block $spawned (loop $l
        (br_if $spawned (i32.ge_u (local.get $i) (i32.const )" +
             n(uint64_t(threads)) + R"()))
        (drop (call $spawn (local.get $i)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
      (loop $wait
        (local.set $done (i32.atomic.load (i32.const 0)))
        (if (i32.lt_u (local.get $done) (local.get $i))
          (then (drop (memory.atomic.wait32 (i32.const 0) (local.get $done) (i64.const 1000000000)))
                (br $wait))))
      (i32.const 0)))";
    return w.text();
}

// quarn_init recurses without end.
std::string recursion_module() {
    Wat w;
    w.extra = R"((func $down (param i32) (result i32)
      (i32.add (call $down (i32.add (local.get 0) (i32.const 1))) (i32.const 1))))";
    w.init =
        R"((func (export "quarn_init") (result i32) (drop (call $down (i32.const 0))) (i32.const 0)))";
    return w.text();
}

const char kTrapImports[] = R"(
  (import "quarn" "present" (func $present (param i32 i32 i32 i32)))
  (import "quarn" "frame_capacity" (func $capacity (param i32 i32)))
  (import "quarn" "send" (func $send (param i32 i32) (result i32)))
  (import "quarn" "log" (func $log (param i32 i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32))))";

// A host import that traps, inside try ... catch_all whose handler logs "caught" and goes on.
std::string catching(const std::string &call, const std::string &handler = "") {
    return "(try (do " + call + ") (catch_all " + handler +
           " (call $log (i32.const 16) (i32.const 6))))";
}

Wat catch_module(const std::string &init_body, const std::string &input_body = "") {
    Wat w;
    w.imports = kTrapImports;
    w.extra = R"((data (i32.const 16) "caught") (func $spin (loop $l (br $l))))";
    w.init = "(func (export \"quarn_init\") (result i32) " + init_body + " (i32.const 0))";
    if (!input_body.empty())
        w.extra +=
            R"((func (export "quarn_on_input") (param i32 i32 i32 i32 i32) )" + input_body + ")";
    return w;
}

// quarn_init returns a value of another type; quarn_alloc may too.
Wat typed_module(const std::string &init_result, const std::string &alloc_result) {
    Wat w;
    w.imports = R"((import "quarn" "log" (func $log (param i32 i32))))";
    w.init =
        "(func (export \"quarn_init\") (result " + init_result + ") (" + init_result + ".const 0))";
    // An f64 whose bits, read as an i32, are the address 1024.
    w.alloc =
        "(func (export \"quarn_alloc\") (param i32) (result " + alloc_result + ") " +
        (alloc_result == "f64" ? "(f64.reinterpret_i64 (i64.const 1024))" : "(i32.const 1024)") +
        ")";
    w.on_data =
        R"((func (export "quarn_on_data") (param i32 i32) (call $log (local.get 0) (i32.const 4))))";
    return w;
}

Wat import_named(const std::string &module, const std::string &name, const std::string &type) {
    Wat w;
    w.imports = "(import \"" + module + "\" \"" + name + "\" (func " + type + "))";
    return w;
}

// ---- one runner for module cases ----

struct ModuleCase {
    const char *name = "";
    std::string module{}; // text for wat2wasm, or the bytes themselves when raw is set
    bool raw = false;
    const char *wat_flags = ""; // for wat2wasm besides the usual
    std::string input{};        // records after start-up (the input then ends)
    std::string err{};          // standard error: exact, or its first part when prefix is set
    bool prefix = false;        // err is the start of the one line written
    int status = 0;
    std::vector<std::string> logs{}; // payloads of the log records, in order
    int stack_kib = 0;               // the main thread's stack limit, when set
};

void PrintTo(const ModuleCase &c, std::ostream *os) { *os << c.name; }

std::string escape_name(const char *name) {
    std::string s;
    for (const char *p = name; *p; p++)
        s += isalnum(uint8_t(*p)) ? *p : '_';
    return s;
}

void start_case(Quarn &q, const ModuleCase &c) {
    std::string path;
    if (c.raw) {
        path = q.dir() + "/m.wasm";
        write_file(path, c.module);
    } else {
        path = wat_module(q.dir(), "m", c.module, c.wat_flags);
    }
    if (c.stack_kib)
        q.before_exec = [kib = c.stack_kib] {
            rlimit r{rlim_t(kib) << 10, rlim_t(kib) << 10};
            setrlimit(RLIMIT_STACK, &r);
        };
    q.make_frame();
    q.start({"-frame", q.frame_path(), "-module", path});
}

// Standard error once it has grown to at least want bytes, or the process has ended.
std::string err_when(Quarn &q, size_t want) {
    for (int i = 0; i < 2000 && q.err().size() < want && !q.ended(); i++)
        usleep(10000);
    return q.err();
}

void run_case(const ModuleCase &c) {
    Quarn q;
    start_case(q, c);
    q.write(c.input);
    std::string err = err_when(q, c.err.size());
    q.close_input();
    std::vector<std::string> logs;
    for (const Rec &r : q.drain())
        if (r.kind == 4)
            logs.push_back(r.payload);
    EXPECT_EQ(q.wait_exit(), c.status);
    err = q.err();
    if (c.prefix) {
        EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
        EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(logs, c.logs);
}

class Hostile : public ::testing::TestWithParam<ModuleCase> {};
TEST_P(Hostile, Module) { run_case(GetParam()); }

const std::string kInitFailed = "quarnhost: quarn_init failed\n";
const std::string kStackOverflow =
    "quarnhost: quarn_init: RangeError: Maximum call stack size exceeded\n" + kInitFailed;

// Each case failed before its fix: a table grew past any bound, a small stack ended in SIGSEGV,
// the module caught the trap and went on, an export of another result type ran, a name wrote
// its bytes raw.
const ModuleCase kFaults[] = {
    {.name = "tables of one instance share one bound",
     .module = table_module(32, 0, 1 << 20),
     .logs = {le(kTableEntries)}},
    {.name = "a table declared larger than the bound does not instantiate",
     .module =
         [] {
             Wat w;
             w.extra = "(table " + n(kTableEntries + 1) + " funcref)";
             return w.text();
         }(),
     .err = "quarnhost: instantiate: RangeError: WebAssembly.Instance(): initial table size (" +
            n(kTableEntries + 1) + " elements) is larger than implementation limit (" +
            n(kTableEntries) + " elements)\n",
     .status = 1},
    {.name = "recursion on a stack of 256 KiB traps",
     .module = recursion_module(),
     .err = kStackOverflow,
     .status = 1,
     .stack_kib = 256},
    {.name = "recursion on a stack of 512 KiB traps",
     .module = recursion_module(),
     .err = kStackOverflow,
     .status = 1,
     .stack_kib = 512},
    {.name = "recursion on a stack of 960 KiB traps",
     .module = recursion_module(),
     .err = kStackOverflow,
     .status = 1,
     .stack_kib = 960},
    {.name = "caught present trap still ends quarn_init",
     .module = catch_module(catching("(call $present (i32.const 0) (i32.const 0) (i32.const 0) "
                                     "(i32.const 0))"))
                   .text(),
     .err = "quarnhost: quarn_init: present: size out of range\n" + kInitFailed,
     .status = 1},
    {.name = "caught proc_exit still ends quarn_init",
     .module = catch_module(catching("(call $exit (i32.const 3))")).text(),
     .err = "quarnhost: quarn_init: proc_exit: exit status 3\n" + kInitFailed,
     .status = 1},
    {.name = "caught frame_capacity trap still ends quarn_init",
     .module = catch_module(catching("(call $capacity (i32.const -4) (i32.const 0))")).text(),
     .err = "quarnhost: quarn_init: frame_capacity: pointer out of bounds\n" + kInitFailed,
     .status = 1},
    {.name = "caught send trap ends quarn_on_input, the loop goes on",
     .module =
         catch_module("", catching("(drop (call $send (i32.const -8) (i32.const 8)))")).text(),
     .input = rec(10, 0, 1, 0, 0) + rec(20, 0, 0, 0, 0),
     .err = "quarnhost: quarn_on_input: send: data out of bounds\n"},
    {.name = "a handler that loops for ever is ended too",
     .module = catch_module(catching("(call $present (i32.const 0) (i32.const 0) (i32.const 0) "
                                     "(i32.const 0))",
                                     "(call $spin)"))
                   .text(),
     .err = "quarnhost: quarn_init: present: size out of range\n" + kInitFailed,
     .status = 1},
    {.name = "quarn_init returning i64",
     .module = typed_module("i64", "i32").text(),
     .err = "quarnhost: quarn_init: function type mismatch\n" + kInitFailed,
     .status = 1},
    {.name = "quarn_init returning f32",
     .module = typed_module("f32", "i32").text(),
     .err = "quarnhost: quarn_init: function type mismatch\n" + kInitFailed,
     .status = 1},
    {.name = "quarn_alloc returning f64 never places data",
     .module = typed_module("i32", "f64").text(),
     .input = rec(7, 0, 4, 0, 0, "data"),
     .err = "quarnhost: quarn_alloc: function type mismatch\n"},
    {.name = "an import name with a line feed and ESC",
     .module = import_named("quarn", "a\\0aquarnhost: forged\\1b[31m", "").text(),
     .err = "quarnhost: instantiate: unknown import: `quarn::a\\x0aquarnhost: forged\\x1b[31m` "
            "has not been defined\n",
     .status = 1},
    {.name = "an import name with a C1 control and a backslash",
     .module = import_named("q\\5c\\c3\\a9", "\\c2\\9b2J", "").text(),
     .err = "quarnhost: instantiate: unknown import: `q\\\\\xc3\xa9::\\xc2\\x9b2J` has not been "
            "defined\n",
     .status = 1},
    {.name = "export names in the engine's own message",
     .module =
         [] {
             Wat w;
             w.extra = R"((func $a) (func $b) (export "x\0aquarnhost: forged\1b[2J" (func $a))
                      (export "x\0aquarnhost: forged\1b[2J" (func $b)))";
             return w.text();
         }(),
     .wat_flags = "--no-check",
     .err = "quarnhost: compile: CompileError: WasmModuleObject::Compile(): Duplicate export name "
            "'x\\x0aquarnhost: forged\\x1b[2J'",
     .prefix = true,
     .status = 1},
};
INSTANTIATE_TEST_SUITE_P(Faults, Hostile, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return escape_name(info.param.name); });

// A module with every export whose quarn_init runs body and returns 0.
std::string init_does(const std::string &imports, const std::string &body,
                      const std::string &extra = "") {
    Wat w;
    w.imports = imports;
    w.extra = extra;
    w.init = "(func (export \"quarn_init\") (result i32) " + body + " (i32.const 0))";
    return w.text();
}

std::string module_bytes(const std::string &sections) {
    return std::string("\0asm\1\0\0\0", 8) + sections;
}

// What held before: pointers checked in 64 bits, names that only fail to link, a thread's trap
// and recursion confined to the thread, malformed modules refused at compile. (Asset names,
// memory imports and the thread cap are in the imports, start-up and module tests.)
const ModuleCase kHeld[] = {
    {.name = "present with pixels past the end of memory",
     .module = init_does(kTrapImports, "(call $present (i32.const -16) (i32.const 2) (i32.const 2) "
                                       "(i32.const 0))"),
     .err = "quarnhost: quarn_init: present: pixels out of bounds\n" + kInitFailed,
     .status = 1},
    {.name = "frame_capacity with an address that wraps 32 bits",
     .module = init_does(kTrapImports, "(call $capacity (i32.const 0) (i32.const -2))"),
     .err = "quarnhost: quarn_init: frame_capacity: pointer out of bounds\n" + kInitFailed,
     .status = 1},
    {.name = "log of a text past the end of memory is dropped",
     .module = init_does(kTrapImports, "(call $log (i32.const -4) (i32.const 8))")},
    {.name = "an import name that is long and not ASCII only fails to link",
     .module = import_named("quarn", "\\c3\\a9" + std::string(3000, 'x'), "").text(),
     .err = "quarnhost: instantiate: unknown import: `quarn::\xc3\xa9" + std::string(3000, 'x') +
            "` has not been defined\n",
     .status = 1},
    {.name = "a module thread's trap ends only that thread",
     .module = init_does(R"((import "wasi" "thread-spawn" (func $spawn (param i32) (result i32))))",
                         "(drop (call $spawn (i32.const 0)))",
                         R"((func (export "wasi_thread_start") (param i32 i32) unreachable))"),
     .err = "quarnhost: thread: RuntimeError: unreachable\n"},
    {.name = "recursion on a module thread traps on that thread",
     .module = init_does(R"((import "wasi" "thread-spawn" (func $spawn (param i32) (result i32))))",
                         "(drop (call $spawn (i32.const 0)))",
                         R"((func $down (param i32) (result i32)
                              (i32.add (call $down (i32.add (local.get 0) (i32.const 1)))
                                       (i32.const 1)))
                            (func (export "wasi_thread_start") (param i32 i32)
                              (drop (call $down (i32.const 0)))))"),
     .err = "quarnhost: thread: RangeError: Maximum call stack size exceeded\n"},
    {.name = "a section longer than the module",
     .module = module_bytes(std::string("\1\x7f\0", 3)),
     .raw = true,
     .err = "quarnhost: compile: CompileError: ",
     .prefix = true,
     .status = 1},
    {.name = "an import count of four billion",
     .module = module_bytes(std::string("\2\6\xff\xff\xff\xff\x0f\0", 8)),
     .raw = true,
     .err = "quarnhost: compile: CompileError: ",
     .prefix = true,
     .status = 1},
};
INSTANTIATE_TEST_SUITE_P(Held, Hostile, ::testing::ValuesIn(kHeld),
                         [](const auto &info) { return escape_name(info.param.name); });

// ---- tables: the bound per instance and what it costs ----

// Peak resident size of the module's process once every instance has reported.
long table_peak(int tables, int threads, uint32_t attempt, std::vector<uint32_t> *got) {
    Quarn q;
    ModuleCase c{"", table_module(tables, threads, attempt)};
    start_case(q, c);
    for (int i = 0; i <= threads; i++) {
        Rec r = q.next_of(4, 60000);
        if (r.payload.size() == 4)
            got->push_back(le32(r.payload, 0));
    }
    long peak = q.peak_rss_kib();
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.err(), "");
    return peak;
}

// The main instance and seven module threads each grow their table as far as it goes. What the
// tables cost is measured against the same run at half the entries, so that what the process
// holds besides them, and when the engine happens to give memory back, count alike in both: the
// tables at the bound cost about twice what half of them do, and each further entry about 56
// bytes (a function table the module calls through; the peaks move by megabytes with when the
// engine gives memory back). An instance that went past the bound would hold eight times the
// entries asked for.
TEST(HostileTables, EveryInstanceStopsAtTheBound) {
    const int threads = 7;
    std::vector<uint32_t> base, half, got;
    const long before = table_peak(1, threads, 0, &base);
    const long at_half = table_peak(1, threads, kTableEntries / 2, &half);
    const long after = table_peak(1, threads, 1 << 20, &got);
    EXPECT_EQ(half, std::vector<uint32_t>(threads + 1, kTableEntries / 2));
    EXPECT_EQ(got, std::vector<uint32_t>(threads + 1, kTableEntries));
    const long full_kib = after - before, half_kib = at_half - before;
    const double per_entry =
        double(full_kib - half_kib) * 1024 / ((threads + 1) * kTableEntries / 2);
    printf("peak RSS over %ld KiB without tables, %d instances: %ld KiB at %u table entries, %ld "
           "KiB at half of them; %.0f bytes a further entry\n",
           before, threads + 1, full_kib, kTableEntries, half_kib, per_entry);
    EXPECT_GT(half_kib, 0);
    // Twice, with room for the megabytes by which either peak moves.
    EXPECT_LT(full_kib, 4 * half_kib)
        << "the tables at the bound cost more than twice half of them";
#ifdef QX_ASAN
    constexpr double entry_bytes = 320; // the arrays a growing table leaves stay in quarantine
#else
    constexpr double entry_bytes = 160; // twice the cost, as the peaks move
#endif
    EXPECT_LT(per_entry, entry_bytes);
}

// The engine's own out-of-memory ends the process with one line: here the second module thread
// cannot reserve the address space its instance needs.
TEST(HostileTables, EngineOutOfMemoryEndsWithALine) {
#ifdef QX_ASAN
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow";
#else
    // The limit is the measured run's peak plus a headroom, so every run must reserve the same
    // address space up to that point. The C library gives a thread that meets another in malloc
    // an arena of its own, 64 MiB of address space each: how many depends on how the threads
    // happened to run, and on a loaded machine one more than in the measured run used up the
    // headroom before the engine got to the second module thread. One arena for every run.
    struct OneArena {
        OneArena() { setenv("MALLOC_ARENA_MAX", "1", 1); }
        ~OneArena() { unsetenv("MALLOC_ARENA_MAX"); }
    } one_arena;
    long peak_kib = 0;
    {
        Quarn q;
        q.start_module();
        ASSERT_EQ(q.log('H').kind, 4);
        std::ifstream f("/proc/" + std::to_string(q.pid()) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmPeak:", 0) == 0)
                peak_kib = std::stol(line.substr(7));
    }
    ASSERT_GT(peak_kib, 0);
    // Which reservation meets the limit first depends on how many of the engine's own worker
    // threads (each with a stack) run by then: when it is the module thread's stack, the thread
    // is refused, the probe waits for it for ever, and the run is killed. Each headroom is tried
    // until one run ends; that run must end with the one line.
    int status = -1;
    std::string err;
    for (long headroom_mib : {64, 48, 96, 32, 128}) {
        Quarn q;
        q.before_exec = [limit = rlim_t(peak_kib + headroom_mib * 1024) << 10] {
            rlimit r{limit, limit};
            setrlimit(RLIMIT_AS, &r);
        };
        q.start_module();
        q.write(cmd(OP_HOLD, {2}) + cmd(OP_RELEASE, {2}));
        q.close_input();
        status = q.wait_exit(5000);
        err = q.err();
        if (status != -1)
            break;
    }
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(err.rfind("quarnhost: engine: out of memory (", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
#endif
}

// ---- the store file ----

struct StoreCase {
    const char *name;
    // Prepares the folder before the start; returns the -store value.
    std::function<std::string(Quarn &)> setup;
    int32_t result;                     // of store_write("new")
    std::function<void(Quarn &)> check; // after the write
    bool as_nobody = false;             // root passes every permission check: drop it
};
void PrintTo(const StoreCase &c, std::ostream *os) { *os << c.name; }

std::string mode_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "none";
    char b[8];
    snprintf(b, sizeof b, "%04o", unsigned(st.st_mode & 07777));
    return b;
}

// Files in the folder whose names start with "store".
std::vector<std::string> store_files(const std::string &dir) {
    std::vector<std::string> names;
    std::string c = "ls -A " + dir;
    FILE *p = popen(c.c_str(), "r");
    char line[512];
    while (p && fgets(line, sizeof line, p)) {
        std::string s(line);
        s.erase(s.find_last_not_of('\n') + 1);
        if (s.rfind("store", 0) == 0)
            names.push_back(s);
    }
    if (p)
        pclose(p);
    return names;
}

const StoreCase kStores[] = {
    {"a file named like a temporary file is left alone",
     [](Quarn &q) {
         write_file(q.dir() + "/store", "old");
         write_file(q.dir() + "/store.tmp", "keep");
         return q.dir() + "/store";
     },
     0,
     [](Quarn &q) {
         EXPECT_EQ(read_file(q.dir() + "/store"), "new");
         EXPECT_EQ(read_file(q.dir() + "/store.tmp"), "keep");
         EXPECT_EQ(store_files(q.dir()), (std::vector<std::string>{"store", "store.tmp"}));
     }},
    {"the store keeps its mode",
     [](Quarn &q) {
         write_file(q.dir() + "/store", "old");
         chmod((q.dir() + "/store").c_str(), 0604);
         return q.dir() + "/store";
     },
     0,
     [](Quarn &q) {
         EXPECT_EQ(read_file(q.dir() + "/store"), "new");
         EXPECT_EQ(mode_of(q.dir() + "/store"), "0604");
     }},
    {"a new store is created with the usual mode", [](Quarn &q) { return q.dir() + "/store"; }, 0,
     [](Quarn &q) {
         EXPECT_EQ(read_file(q.dir() + "/store"), "new");
         EXPECT_EQ(mode_of(q.dir() + "/store"), "0640"); // 0666 under the child's umask 027
     }},
    {"a symbolic link stays a link and its target is replaced",
     [](Quarn &q) {
         mkdir((q.dir() + "/real").c_str(), 0700);
         write_file(q.dir() + "/real/data", "old");
         symlink("real/data", (q.dir() + "/store").c_str());
         return q.dir() + "/store";
     },
     0,
     [](Quarn &q) {
         struct stat st;
         ASSERT_EQ(lstat((q.dir() + "/store").c_str(), &st), 0);
         EXPECT_TRUE(S_ISLNK(st.st_mode));
         EXPECT_EQ(read_file(q.dir() + "/real/data"), "new");
         EXPECT_EQ(store_files(q.dir() + "/real"), std::vector<std::string>{});
     }},
    {"a dangling link is written through",
     [](Quarn &q) {
         mkdir((q.dir() + "/real").c_str(), 0700);
         symlink("real/data", (q.dir() + "/store").c_str());
         return q.dir() + "/store";
     },
     0,
     [](Quarn &q) {
         struct stat st;
         ASSERT_EQ(lstat((q.dir() + "/store").c_str(), &st), 0);
         EXPECT_TRUE(S_ISLNK(st.st_mode));
         EXPECT_EQ(read_file(q.dir() + "/real/data"), "new");
     }},
    {"a store with a second name: both names see the new content",
     [](Quarn &q) {
         write_file(q.dir() + "/store", "old");
         link((q.dir() + "/store").c_str(), (q.dir() + "/other").c_str());
         return q.dir() + "/store";
     },
     0, [](Quarn &q) { EXPECT_EQ(read_file(q.dir() + "/other"), "new"); }},
    {"a failed write keeps the old store",
     [](Quarn &q) {
         write_file(q.dir() + "/store", "old");
         q.before_exec = [] { // the write stops after 2 bytes
             signal(SIGXFSZ, SIG_IGN);
             rlimit r{2, 2};
             setrlimit(RLIMIT_FSIZE, &r);
             umask(027);
         };
         return q.dir() + "/store";
     },
     -1,
     [](Quarn &q) {
         EXPECT_EQ(read_file(q.dir() + "/store"), "old");
         EXPECT_EQ(store_files(q.dir()), std::vector<std::string>{"store"});
     }},
    {"a folder that takes no new file: written in place",
     [](Quarn &q) {
         std::string ro = q.dir() + "/ro";
         mkdir(ro.c_str(), 0755);
         write_file(ro + "/store", "older and longer");
         chmod((ro + "/store").c_str(), 0666);
         chmod(ro.c_str(), 0555);
         return ro + "/store";
     },
     0,
     [](Quarn &q) {
         EXPECT_EQ(read_file(q.dir() + "/ro/store"), "new");
         chmod((q.dir() + "/ro").c_str(), 0755);
     },
     true},
    {"a store the module's user may not write stays as it is",
     [](Quarn &q) {
         write_file(q.dir() + "/store", "old");
         chmod((q.dir() + "/store").c_str(), 0444);
         return q.dir() + "/store";
     },
     -1, [](Quarn &q) { EXPECT_EQ(read_file(q.dir() + "/store"), "old"); }, true},
};

class Store : public ::testing::TestWithParam<StoreCase> {};

TEST_P(Store, WriteAndWhatStays) {
    const StoreCase &c = GetParam();
    Quarn q;
    q.before_exec = [] { umask(027); };
    std::string store = c.setup(q);
    q.make_frame();
    std::string module = path_of_module("probe");
    if (c.as_nobody) {
        if (geteuid() == 0) {
            module = q.dir() + "/probe.wasm";
            write_file(module, read_file(path_of_module("probe")));
            chmod(module.c_str(), 0644);
            chmod(q.dir().c_str(), 0777); // a folder where nobody may create files
            chmod(q.frame_path().c_str(), 0666);
            q.before_exec = [] {
                umask(027);
                if (setgid(65534) != 0 || setuid(65534) != 0)
                    _exit(126);
            };
        }
    }
    q.start({"-frame", q.frame_path(), "-module", module, "-store", store});
    q.write(cmd(OP_STORE_WRITE, {3}, "new"));
    EXPECT_EQ(q.result(), c.result);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(q.err(), "");
    c.check(q);
}

INSTANTIATE_TEST_SUITE_P(Cases, Store, ::testing::ValuesIn(kStores),
                         [](const auto &info) { return escape_name(info.param.name); });

// -store "" names no store: nothing is created or removed in the current folder.
TEST(Store, EmptyPathIsNoStore) {
    Quarn q;
    write_file(q.dir() + "/.tmp", "keep");
    q.before_exec = [dir = q.dir()] {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
    };
    q.make_frame();
    q.start({"-frame", q.frame_path(), "-module", path_of_module("probe"), "-store", ""});
    q.write(cmd(OP_STORE_WRITE, {3}, "new") + cmd(OP_STORE_WRITE, {0}) + cmd(OP_STORE_READ, {8}));
    EXPECT_EQ(q.result(), -1);
    EXPECT_EQ(q.result(), -1);
    EXPECT_EQ(q.result(), 0);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(read_file(q.dir() + "/.tmp"), "keep");
}

// ---- the input queue: backpressure ----

struct FloodCase {
    const char *name;
    std::string record; // one record of the flood
    size_t records;     // how many the host writes
    bool data;          // data records (quarn_on_data) rather than input records
    size_t least_cost;  // the least a queued record can count against the bound
};
void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }

class Flood : public ::testing::TestWithParam<FloodCase> {};

// While the module is busy (it waits for an asset file, the one way to wake it that does not go
// through its input) the host writes several times the bound: the writes stall once about the
// bound is queued (plus what the pipe holds), the peak resident size stays near the bound, and
// when the module goes on every record arrives.
TEST_P(Flood, HostWritesStallAtTheBound) {
    const FloodCase &c = GetParam();
    Quarn q;
    q.start_module("probe", true);
    const std::string go = std::string(64, 'a');
    q.write(cmd(OP_TRACE, {TRACE_QUIET_INPUT}) + cmd(OP_TIME_MS) + cmd(OP_WAIT_ASSET, {}, go));
    ASSERT_NE(q.result(), INT32_MIN); // the wait comes next
    long base = q.peak_rss_kib();
    std::string flood;
    for (size_t i = 0; i < c.records; i++)
        flood += c.record;
    int fd = q.input_fd();
    int pipe_size = fcntl(fd, F_GETPIPE_SZ);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    for (;;) { // until no byte more goes in for a second
        ssize_t w = write(fd, flood.data() + sent, std::min<size_t>(flood.size() - sent, 65536));
        if (w > 0) {
            sent += size_t(w);
            if (sent == flood.size())
                break;
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) == 0)
            break;
    }
    size_t stalled_at = sent;
    long peak = q.peak_rss_kib();
    write_file(q.dir() + "/assets/" + go + ".bin", "go");
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    q.write(flood.substr(sent) + cmd(OP_COUNTS));
    Rec counts = q.log('R', 60000);
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
    // Every record arrived: the commands and the flood.
    EXPECT_EQ(counts.val(0), 3 + (c.data ? int32_t(c.records) : 0) + 1);
    EXPECT_EQ(counts.val(1), c.data ? 0 : int32_t(c.records));
    printf("%s: %zu of %zu bytes taken while the module was busy (pipe %d); peak RSS %ld KiB over "
           "%ld KiB\n",
           c.name, stalled_at, flood.size(), pipe_size, peak - base, base);
    // Taken: what the queue can hold at its bound, what the pipe holds, a record being read.
    EXPECT_LE(stalled_at, kQueueBytes / c.least_cost * c.record.size() + size_t(pipe_size) +
                              2 * c.record.size());
    EXPECT_LE(peak - base, long(2 * kQueueBytes / 1024) + 8 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Flood,
    ::testing::Values(
        // A data record counts at least its payload; an input record at least its node (the
        // header and two pointers, 24 bytes).
        FloodCase{"data records of 64 KiB", rec(7, 0, 65535, 0, 0, std::string(65535, '\0')),
                  3 * kQueueBytes / 65536, true, 65535},
        FloodCase{"small input records", rec(20, 0, 0, 0, 0), 1 << 19, false, 24}),
    [](const auto &info) { return escape_name(info.param.name); });

// ---- the frame file shortened by the host ----

TEST(FrameFile, ShortenedFileFailsThePresentNotTheProcess) {
    Quarn q;
    FrameSpec f; // 64 x 48
    q.start_module("probe", false, false, f);
    const long full = 64 + 64 * 48 * 4;
    q.write(cmd(OP_PRESENT, {64, 48, 0, BUF_OWN}));
    EXPECT_EQ(q.next_of(5).kind, 5);
    ASSERT_EQ(truncate(q.frame_path().c_str(), 64), 0);
    q.write(cmd(OP_PRESENT, {64, 48, 0, BUF_OWN}) + cmd(OP_PRESENT, {64, 48, 0, BUF_OWN}) +
            cmd(OP_TIME_MS));
    Rec r;
    ASSERT_TRUE(q.next(&r));
    EXPECT_EQ(r.kind, 4); // no frame record before the module's answer
    EXPECT_EQ(r.tag(), 'R');
    EXPECT_EQ(q.err(), "quarnhost: present: the frame file is shorter than the picture\n");
    ASSERT_EQ(truncate(q.frame_path().c_str(), full), 0);
    q.write(cmd(OP_PRESENT, {64, 48, 0, BUF_OWN}));
    EXPECT_EQ(q.next_of(5).kind, 5);
    if (truncate(q.frame_path().c_str(), full) != 0) // the thread below starts with it whole
        FAIL();

    // The host shortens and restores the file while the module presents: a publication that
    // the file's end cuts short is dropped, the process goes on.
    std::atomic<bool> stop{false};
    std::thread host([&] {
        for (int i = 0; !stop.load(); i++) {
            if (truncate(q.frame_path().c_str(), i % 2 ? full : 64) != 0)
                ADD_FAILURE() << "truncate";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    q.write(cmd(OP_BENCH_FRAMES, {3000, 64, 48}));
    Rec done = q.log('N', 60000);
    stop.store(true);
    host.join();
    EXPECT_EQ(done.tag(), 'N');
    q.close_input();
    EXPECT_EQ(q.wait_exit(), 0);
    std::string err = q.err();
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(err.substr(at, end - at),
                  "quarnhost: present: the frame file is shorter than the picture");
        at = end + 1;
    }
}

} // namespace
