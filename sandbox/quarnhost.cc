// quarnhost.cc - start-up, module checks, linking and the main loop of quarnhost.
// quarnhost runs one module: the command line names the frame file and the module, standard
// input brings records for it, standard output takes its records, standard error gets one
// line per failure, and the exit status tells how it ended.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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
const char kUsage[] = "usage: quarnhost -frame <file> [-engine <name>] -module <file.wasm>\n";

// The main instance's exports (main thread only).
struct exports {
    wrt::Func *initialize, *init, *alloc, *free, *on_resize, *on_data, *update, *on_input,
        *on_scale;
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
            g_store_path = v;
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

// Calls an export of the main instance; a failure is reported with the export's name.
bool call(wrt::Func *f, const char *name, const Val *args, size_t nargs, Val *result) {
    std::string err;
    if (wrt::func_call(f, args, nargs, result, result ? 1 : 0, &err))
        return true;
    fail(name, err.c_str());
    return false;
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
        wrt::Func **slot;
    } required[] = {{"quarn_init", &g_ex.init},       {"quarn_alloc", &g_ex.alloc},
                    {"quarn_free", &g_ex.free},       {"quarn_on_resize", &g_ex.on_resize},
                    {"quarn_on_data", &g_ex.on_data}, {"quarn_update", &g_ex.update}};
    for (auto &r : required)
        if (!(*r.slot = wrt::instance_func(inst, r.name))) {
            fputs("quarnhost: the module is missing a quarn_* export (see quarn_api)\n", stderr);
            return false;
        }
    g_ex.on_input = wrt::instance_func(inst, "quarn_on_input");
    g_ex.on_scale = wrt::instance_func(inst, "quarn_on_scale");
    return true;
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
    if ((g_ex.initialize = wrt::instance_func(inst, "_initialize")) &&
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
    if (g_ex.on_scale && h.value != 0 && h.value != g_last_scale) {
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
        } else if (g_ex.on_input) {
            Val args[5] = {wrt::I32(h.kind), wrt::I32(h.aux), wrt::I32(h.value), wrt::I32(h.x),
                           wrt::I32(h.y)};
            call(g_ex.on_input, "quarn_on_input", args, 5, nullptr);
        }
        input_node *next = n->next;
        free(n->payload);
        free(n);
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

void fail(const char *context, const char *message) {
    if (message && *message)
        fprintf(stderr, "quarnhost: %s: %s\n", context, message);
    else
        fprintf(stderr, "quarnhost: %s\n", context);
    fflush(stderr);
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
