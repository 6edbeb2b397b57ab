// wasm_rt.h - the small WebAssembly runtime interface quarnhost codes against.
// wasm_rt_v8.cc maps it onto V8 (the only file that knows the engine); wasm_info.cc reads a
// module's import and export types from its bytes and is engine-neutral.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wrt {

enum class ValType : uint8_t { i32, i64, f32, f64, v128, funcref, externref };
enum class ExternKind : uint8_t { func = 0, table = 1, memory = 2, global = 3, tag = 4 };

struct FuncType {
    std::vector<ValType> params, results;
    bool operator==(const FuncType &o) const { return params == o.params && results == o.results; }
};
struct MemoryType {
    uint64_t min = 0, max = 0;
    bool has_max = false, shared = false, is64 = false;
};

struct ImportInfo {
    std::string module, name;
    ExternKind kind = ExternKind::func;
    FuncType func;     // kind func
    MemoryType memory; // kind memory
};
struct ExportInfo {
    std::string name;
    ExternKind kind = ExternKind::func;
    FuncType func; // kind func
};
struct ModuleInfo {
    std::vector<ImportInfo> imports; // in declared order
    std::vector<ExportInfo> exports;
    uint64_t tables = 0; // tables the module defines or imports
};

// Reads the type, import, function and export sections of a module's bytes. Returns false with
// a message for bytes it cannot read (it does not validate code: the engine does that).
bool read_module_info(const uint8_t *bytes, size_t len, ModuleInfo *out, std::string *err);

struct Val {
    ValType kind = ValType::i32;
    union {
        int32_t i32;
        int64_t i64;
        float f32;
        double f64;
    };
    Val() : i64(0) {}
};
inline Val I32(int32_t v) {
    Val x;
    x.kind = ValType::i32;
    x.i32 = v;
    return x;
}
inline Val I64(int64_t v) {
    Val x;
    x.kind = ValType::i64;
    x.i64 = v;
    return x;
}

// A host function writes its results and returns nullptr, or returns the text of a trap that
// ends the running module call. The text is copied at once, so a literal or a thread-local
// buffer will do. It may run on any thread that has a store. The trap cannot be caught by the
// module's own exception handlers: the call ends, and until it has ended every further host
// function it reaches fails with the same trap without running.
using HostFunc = const char *(*)(void *env, const Val *args, Val *results);

// Threads, shared memory, SIMD, exception handling and tail calls are always on.
struct Config {
    bool optimize_eagerly = true;         // optimising compiler for every function before it runs
    uint32_t max_table_entries = 1000000; // per table: initial size and growth
    // Called when the engine cannot get memory it needs to go on; the process ends after it.
    void (*out_of_memory)(const char *where) = nullptr;
};

struct Engine;
struct Module;
struct Memory;
struct Linker;
struct Store;
struct Instance;
struct Func;

// Once per process, on the main thread; makes the main thread's store too.
Engine *engine_new(const Config &, std::string *err);
Store *engine_store(Engine *); // the main thread's store

// Validates and compiles (on the main thread).
Module *module_new(Engine *, const uint8_t *bytes, size_t len, std::string *err);
const ModuleInfo &module_info(const Module *);

// A shared memory with the given limits (on the main thread). Its data never moves; its size
// only grows, possibly while host functions run on other threads.
Memory *shared_memory_new(Engine *, const MemoryType &, std::string *err);
uint8_t *memory_data(const Memory *);
uint64_t memory_size(const Memory *); // current size in bytes

Linker *linker_new(Engine *);
bool linker_define_func(Linker *, const std::string &module, const std::string &name,
                        const FuncType &, HostFunc, void *env, std::string *err);
bool linker_define_memory(Linker *, const std::string &module, const std::string &name, Memory *,
                          std::string *err);

// A store belongs to the thread that creates it; every call on it comes from that thread.
// Module code running in it may use the thread's own stack down to a reserve kept for host
// functions and the engine's error handling: deeper recursion traps.
Store *store_new(Engine *, std::string *err);
void store_delete(Store *);
void store_run_pending_tasks(Store *); // lets the engine do deferred work; call when idle

// Missing or mistyped imports fail with "unknown import: `m::n` has not been defined" or
// "incompatible import type for `m::n`"; a trap in the start function fails too.
Instance *linker_instantiate(Linker *, Store *, Module *, std::string *err);
Func *instance_func(Instance *, const char *name); // nullptr unless an exported function
const FuncType &func_type(const Func *);
// Fails with "function type mismatch" when the arguments, or the result count and the kinds
// of the result slots, differ from the function's type; otherwise with the engine's error or
// trap text.
bool func_call(Func *, const Val *args, size_t nargs, Val *results, size_t nresults,
               std::string *err);

} // namespace wrt
