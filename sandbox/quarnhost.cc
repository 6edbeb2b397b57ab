// quarnhost.cc - start-up, module checks, linking and the main loop of quarnhost.
// quarnhost runs one module: the command line names the frame file and the module, standard
// input brings records for it, standard output takes its records, standard error gets one
// line per failure, and the exit status tells how it ended.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gpu_bridge.h"
#include "sandbox_internal.h"

using wrt::Val;

const char *g_assets_dir;
const char *g_store_path;
wrt::Engine *g_engine;
wrt::Module *g_module;
wrt::Linker *g_linker;
wrt::Memory *g_memory;
std::mutex g_instantiate_lock;
uint64_t g_start_ms;

namespace {

constexpr long kModuleMax = 16l << 20;
constexpr uint64_t kMemoryMaxPages = 16384; // 1 GiB
// Table entries an instance may hold over all its tables. Every module thread has an instance
// of its own, and an entry costs the engine up to about 56 bytes (a table of functions that the
// module calls through), so 65 instances stay within about 0.5 GiB.
constexpr uint64_t kTableEntriesMax = 131072;
const char kUsage[] = "usage: quarnhost -frame <file> [-engine <name>] -module <file.wasm>\n";

// An export of the main instance and whether its type is the one the host calls it with.
struct export_fn {
    wrt::Func *fn = nullptr;
    bool typed = false;
};
// The main instance's exports (main thread only).
struct exports {
    export_fn initialize, init, alloc, free, on_resize, on_data, update, on_input, on_scale;
};
exports g_ex;
int32_t g_last_scale;

void gpu_capacity(uint32_t *w, uint32_t *h) {
    *w = g_cap_w;
    *h = g_cap_h;
}
bool gpu_log(const char *text) {
    size_t n = strnlen(text, 4096);
    return write_record_full(OUT_LOG, 0, uint16_t(n), 0, 0, text, uint32_t(n));
}
void gpu_want_direct(uint8_t on) { write_record(OUT_WANT_DIRECT, on, 0, 0, 0); }

const gpu_host g_gpu_host = {wasm_ptr, trap, publish_frame, gpu_capacity, gpu_log, gpu_want_direct};

struct options {
    const char *frame = nullptr, *module = nullptr, *engine = nullptr;
};

// Each argument but the last is compared with the option names; a match takes the next one
// as its value, and that value is compared in turn on the next step.
options parse_args(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc - 1; i++) {
        const char *v = argv[i + 1];
        if (!strcmp(argv[i], "-engine"))
            o.engine = v;
        else if (!strcmp(argv[i], "-module"))
            o.module = v;
        else if (!strcmp(argv[i], "-assets"))
            g_assets_dir = v;
        else if (!strcmp(argv[i], "-store"))
            g_store_path = *v ? v : nullptr; // an empty path names no file: no store
        else if (!strcmp(argv[i], "-frame"))
            o.frame = v;
    }
    return o;
}

// The module file whole, 1 byte to 16 MiB; false when it cannot be read.
bool read_module(const char *path, std::string *bytes) {
    FILE *f = fopen(path, "rbe");
    if (!f)
        return false;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    bool ok = size >= 1 && size <= kModuleMax && fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        try {
            bytes->resize(size_t(size));
        } catch (...) {
            ok = false;
        }
    }
    ok = ok && fread(bytes->data(), 1, size_t(size), f) == size_t(size);
    fclose(f);
    return ok;
}

// Finds the module's first memory import, checks it and defines a shared memory for it.
bool create_memory() {
    const wrt::ImportInfo *mem = nullptr;
    for (const auto &im : wrt::module_info(g_module).imports)
        if (im.kind == wrt::ExternKind::memory) {
            mem = &im;
            break;
        }
    std::string err;
    bool ok = false;
    if (!mem) {
    } else if (!mem->memory.shared) {
        fputs("quarnhost: the module's memory must be shared (build with -pthread)\n", stderr);
    } else if (!mem->memory.has_max || mem->memory.max > kMemoryMaxPages) {
        fputs("quarnhost: the module asks for more than 1 GB of memory\n", stderr);
    } else if (!(g_memory = wrt::shared_memory_new(g_engine, mem->memory, &err))) {
        fail("shared memory", err.c_str());
    } else if (!wrt::linker_define_memory(g_linker, mem->module, mem->name, g_memory, &err)) {
        fail("define memory", err.c_str());
        return false;
    } else {
        ok = true;
    }
    if (!ok)
        fputs("quarnhost: the module doesn't import a shared memory\n", stderr);
    return ok;
}

// Calls an export of the main instance; a failure is reported with the export's name. An
// export of another type fails without running, as the engine's own check would.
bool call(const export_fn &f, const char *name, const Val *args, size_t nargs, Val *result) {
    std::string err = "function type mismatch";
    if (f.typed && wrt::func_call(f.fn, args, nargs, result, result ? 1 : 0, &err))
        return true;
    fail(name, err.c_str());
    return false;
}

// The export's full type, results included, against the i32 counts the host calls it with.
export_fn lookup(wrt::Instance *inst, const char *name, size_t nparams, size_t nresults) {
    export_fn f;
    if ((f.fn = wrt::instance_func(inst, name))) {
        wrt::FuncType t;
        t.params.assign(nparams, wrt::ValType::i32);
        t.results.assign(nresults, wrt::ValType::i32);
        f.typed = wrt::func_type(f.fn) == t;
    }
    return f;
}

bool link_imports() {
    std::string err;
    if (!wasi_define(g_linker, &err)) {
        fail("define wasi", err.c_str());
        return false;
    }
    for (int i = 0; i < k_host_import_count; i++) {
        const host_import &h = k_host_imports[i];
        if (!define_func(h.module, h.name, h.nparams, h.nresults, h.fn))
            return false;
    }
    return gpu_register(&g_gpu_host, define_func);
}

bool find_exports(wrt::Instance *inst) {
    struct {
        const char *name;
        export_fn *slot;
        size_t nparams, nresults;
    } required[] = {
        {"quarn_init", &g_ex.init, 0, 1},       {"quarn_alloc", &g_ex.alloc, 1, 1},
        {"quarn_free", &g_ex.free, 1, 0},       {"quarn_on_resize", &g_ex.on_resize, 2, 0},
        {"quarn_on_data", &g_ex.on_data, 2, 0}, {"quarn_update", &g_ex.update, 0, 0}};
    for (auto &r : required)
        if (!(*r.slot = lookup(inst, r.name, r.nparams, r.nresults)).fn) {
            fputs("quarnhost: the module is missing a quarn_* export (see quarn_api)\n", stderr);
            return false;
        }
    g_ex.on_input = lookup(inst, "quarn_on_input", 5, 0);
    g_ex.on_scale = lookup(inst, "quarn_on_scale", 1, 0);
    return true;
}

// The engine could not get memory to go on: one line, status 1 (nothing is allocated here).
[[noreturn]] void engine_out_of_memory(const char *where) {
    char what[256];
    snprintf(what, sizeof what, "out of memory (%s)", where);
    fail("engine", what);
    end_process(1);
}

// Each table may hold an equal share of the entries an instance may have.
uint32_t table_entries(const std::string &bytes) {
    wrt::ModuleInfo info;
    std::string err;
    uint64_t tables = 1;
    if (wrt::read_module_info(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &info,
                              &err))
        tables = std::max<uint64_t>(info.tables, 1);
    return uint32_t(std::max<uint64_t>(kTableEntriesMax / tables, 1));
}

// Steps from the frame file to quarn_init; ends the process on any failure.
void start_up(const options &o) {
    int e = frame_open(o.frame);
    if (e != 0) {
        fprintf(stderr, "quarnhost: can't open the frame buffer %s for '%s' (%s)\n", o.frame,
                o.engine ? o.engine : "", strerror(e));
        end_process(1);
    }
    signal(SIGPIPE, SIG_IGN);
    std::string bytes;
    if (!read_module(o.module, &bytes)) {
        fprintf(stderr, "quarnhost: can't read module %s\n", o.module);
        end_process(1);
    }
    event_init(&g_queue_event);
    g_start_ms = monotonic_ns() / 1000000u;
    std::string err;
    wrt::Config config;
    config.optimize_eagerly = true;
    config.max_table_entries = table_entries(bytes);
    config.out_of_memory = engine_out_of_memory;
    if (!(g_engine = wrt::engine_new(config, &err))) {
        fail("engine", err.c_str());
        end_process(1);
    }
    g_module = wrt::module_new(g_engine, reinterpret_cast<const uint8_t *>(bytes.data()),
                               bytes.size(), &err);
    std::string().swap(bytes);
    if (!g_module) {
        fail("compile", err.c_str());
        end_process(1);
    }
    g_linker = wrt::linker_new(g_engine);
    if (!link_imports() || !create_memory())
        end_process(1);
    wrt::Instance *inst =
        wrt::linker_instantiate(g_linker, wrt::engine_store(g_engine), g_module, &err);
    if (!inst) {
        fail("instantiate", err.c_str());
        end_process(1);
    }
    if ((g_ex.initialize = lookup(inst, "_initialize", 0, 0)).fn &&
        !call(g_ex.initialize, "_initialize", nullptr, 0, nullptr))
        end_process(1);
    if (!find_exports(inst))
        end_process(1);
    Val result;
    if (!call(g_ex.init, "quarn_init", nullptr, 0, &result) || result.i32 != 0) {
        fputs("quarnhost: quarn_init failed\n", stderr);
        end_process(1);
    }
}

void deliver_resize(const record_header &h) {
    if (g_ex.on_scale.fn && h.value != 0 && h.value != g_last_scale) {
        g_last_scale = h.value;
        Val scale = wrt::I32(h.value);
        call(g_ex.on_scale, "quarn_on_scale", &scale, 1, nullptr);
    }
    Val size[2] = {wrt::I32(h.x), wrt::I32(h.y)};
    call(g_ex.on_resize, "quarn_on_resize", size, 2, nullptr);
}

void deliver_data(const input_node *n) {
    Val len = wrt::I32(n->h.value), ptr;
    if (!call(g_ex.alloc, "quarn_alloc", &len, 1, &ptr) || ptr.i32 == 0)
        return;
    if (uint8_t *dst = wasm_ptr(uint32_t(ptr.i32), n->h.value)) {
        memcpy(dst, n->payload, n->h.value);
        Val args[2] = {ptr, len};
        call(g_ex.on_data, "quarn_on_data", args, 2, nullptr);
    }
    call(g_ex.free, "quarn_free", &ptr, 1, nullptr);
}

// Delivers one detached batch in order; returns whether it held a quit record.
bool deliver(input_node *n) {
    bool quit = false;
    while (n) {
        g_pending.fetch_sub(1);
        const record_header &h = n->h;
        if (h.kind == IN_QUIT) {
            quit = true;
        } else if (h.kind == IN_RESIZE) {
            deliver_resize(h);
        } else if (h.kind == IN_DATA) {
            deliver_data(n);
        } else if (g_ex.on_input.fn) {
            Val args[5] = {wrt::I32(h.kind), wrt::I32(h.aux), wrt::I32(h.value), wrt::I32(h.x),
                           wrt::I32(h.y)};
            call(g_ex.on_input, "quarn_on_input", args, 5, nullptr);
        }
        input_node *next = n->next;
        queue_node_free(n);
        n = next;
    }
    return quit;
}

// The end of input is read before the queue is taken: the input thread queues its last
// record before it sets the flag, so an empty batch after a set flag means nothing is left.
// (Reading the flag after taking the queue could miss a record queued in between.)
int main_loop() {
    for (;;) {
        wait_for_work();
        bool ended = g_eof.load();
        input_node *batch = queue_take();
        bool empty = batch == nullptr;
        if (deliver(batch))
            end_process(0);
        if (empty && ended)
            end_process(0);
        if (!call(g_ex.update, "quarn_update", nullptr, 0, nullptr))
            return 1;
    }
}

} // namespace

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void end_process(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

namespace {

// Length of the UTF-8 sequence at p (at most n bytes) when it is well formed and encodes a
// printable character (no C1 control); 0 otherwise.
size_t printable_utf8(const uint8_t *p, size_t n) {
    size_t len = p[0] >= 0xf0 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc0 ? 2 : 0;
    if (len == 0 || p[0] > 0xf4 || len > n)
        return 0;
    uint32_t c = p[0] & (0x7f >> len);
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        c = c << 6 | (p[i] & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0, 0xa0, 0x800, 0x10000}; // below: overlong or C1
    if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    return len;
}

// One standard-error line, gathered in a fixed buffer (nothing is allocated: the line may
// report that memory ran out) and written in as few writes as it fits in.
struct line_writer {
    char buf[1024];
    size_t used = 0;
    void put(const char *p, size_t n) {
        if (used + n > sizeof buf)
            flush();
        memcpy(buf + used, p, n);
        used += n;
    }
    void flush() {
        fwrite(buf, 1, used, stderr);
        used = 0;
    }
    // Text that may come from the module (names in the engine's messages): control bytes, C1
    // controls, malformed UTF-8 and the backslash are written as escapes, so the text can
    // neither start a line of its own nor reach the host's log as a terminal sequence.
    void put_escaped(const char *text) {
        const auto *p = reinterpret_cast<const uint8_t *>(text);
        size_t n = strlen(text);
        for (size_t i = 0; i < n;) {
            uint8_t b = p[i];
            size_t len = b >= 0x80 ? printable_utf8(p + i, n - i) : 1;
            if (b == '\\') {
                put("\\\\", 2);
            } else if (b < 0x20 || b == 0x7f || len == 0) {
                char esc[5];
                snprintf(esc, sizeof esc, "\\x%02x", b);
                put(esc, 4);
                len = 1;
            } else {
                put(reinterpret_cast<const char *>(p + i), len);
            }
            i += len;
        }
    }
};

} // namespace

void fail(const char *context, const char *message) {
    line_writer line;
    flockfile(stderr);
    line.put("quarnhost: ", 11);
    line.put_escaped(context);
    if (message && *message) {
        line.put(": ", 2);
        line.put_escaped(message);
    }
    line.put("\n", 1);
    line.flush();
    fflush(stderr);
    funlockfile(stderr);
}

bool define_func(const char *module, const char *name, int nparams, int nresults,
                 wrt::HostFunc fn) {
    wrt::FuncType t;
    t.params.assign(size_t(nparams), wrt::ValType::i32);
    t.results.assign(size_t(nresults), wrt::ValType::i32);
    std::string err;
    if (wrt::linker_define_func(g_linker, module, name, t, fn, nullptr, &err))
        return true;
    fail(name, err.c_str());
    return false;
}

int quarnhost_main(int argc, char **argv) {
    if (argc - 1 < 2) {
        fputs(kUsage, stderr);
        end_process(2);
    }
    options o = parse_args(argc, argv);
    if (!o.frame || !o.module) {
        fputs(kUsage, stderr);
        end_process(2);
    }
    start_up(o);
    pthread_t t;
    if (pthread_create(&t, nullptr, input_thread, nullptr) != 0) {
        fputs("quarnhost: can't start the input thread\n", stderr);
        end_process(1);
    }
    pthread_detach(t);
    // A failing quarn_update ends the process with status 1. Module threads may still run
    // inside the engine, so the process ends with _exit rather than through static destructors.
    end_process(main_loop());
}
