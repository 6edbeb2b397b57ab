// wasm_rt_v8.cc - the runtime interface on V8: one isolate per store, one store per thread.
// Compiled code is shared by every isolate; the shared memory is one backing store that each
// isolate wraps in a WebAssembly.Memory of its own. V8 is built without RTTI, so this file is
// compiled with -fno-rtti.
#include <libplatform/libplatform.h>
#include <pthread.h>
#include <v8.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "wasm_rt.h"

namespace wrt {

struct Engine {
    std::unique_ptr<v8::Platform> platform;
    std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
    Store *main = nullptr; // the creating thread's store; modules are compiled in it
};
struct Module {
    ModuleInfo info;
    std::optional<v8::CompiledWasmModule> compiled;
};
struct Memory {
    Store *owner; // the store whose isolate created the WebAssembly.Memory
    std::shared_ptr<v8::BackingStore> backing;
    v8::Global<v8::Object> object; // the memory object in the owner's isolate
    std::vector<uint8_t> wire;     // the memory object serialised, for other isolates
};
struct HostDef {
    FuncType type;
    HostFunc fn;
    void *env;
};
struct Def {
    ExternKind kind;
    HostDef func;
    Memory *memory;
};
struct Linker {
    Engine *engine;
    std::map<std::pair<std::string, std::string>, Def> defs;
};
struct Func {
    Store *store;
    v8::Global<v8::Function> fn;
    FuncType type;
};
struct Instance {
    Store *store;
    Module *module;
    v8::Global<v8::Object> exports;
};
struct Store {
    Engine *engine;
    v8::Isolate *isolate;
    v8::Global<v8::Context> context;
    std::map<const Def *, v8::Global<v8::Function>> host_funcs; // made once per store
    std::vector<std::unique_ptr<Instance>> instances;
    std::vector<std::unique_ptr<Func>> funcs;
};

namespace {

constexpr size_t kMaxArgs = 16;
// Module code may use at most this much of a thread's stack (a module thread's whole stack; the
// main thread's may be far larger when its limit is raised), and leaves the reserve below it to
// host functions and to the engine's own work when it raises a stack overflow. On a small stack
// the reserve is half of it.
constexpr size_t kStackMax = 8u << 20;
constexpr size_t kStackReserve = 256u << 10;

void (*g_out_of_memory)(const char *where);

void on_out_of_memory(const char *where, bool) {
    if (g_out_of_memory)
        g_out_of_memory(where ? where : "");
    abort();
}

// The trap of a host function that is ending the module call running on this thread.
thread_local bool t_trapped;
thread_local std::string t_trap;

// After a call into module code: a host trap decides its outcome, and the termination it
// requested is cancelled so that it cannot reach the next call.
bool take_trap(v8::Isolate *iso, std::string *err) {
    if (!t_trapped)
        return false;
    *err = t_trap;
    t_trapped = false;
    iso->CancelTerminateExecution();
    return true;
}

// The lowest stack address module code may reach on this thread; 0 when the thread's stack is
// unknown (the engine's default limit stays).
uintptr_t stack_limit() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 0;
    void *low = nullptr;
    size_t size = 0;
    int e = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (e != 0 || !low || size == 0)
        return 0;
    uintptr_t high = uintptr_t(low) + size;
    size = std::min(size, kStackMax);
    return high - size + std::min(kStackReserve, size / 2);
}

// Scope of every entry into a store: handles, context, and the exception of a failed step.
struct Enter {
    v8::HandleScope handles;
    v8::Local<v8::Context> ctx;
    v8::Context::Scope context_scope;
    v8::TryCatch caught;
    explicit Enter(Store *s)
        : handles(s->isolate), ctx(s->context.Get(s->isolate)), context_scope(ctx),
          caught(s->isolate) {}
    std::string error(v8::Isolate *iso) {
        if (!caught.HasCaught())
            return "execution terminated";
        v8::String::Utf8Value text(iso, caught.Exception()); // host traps are plain strings
        return *text ? std::string(*text, size_t(text.length())) : "unknown error";
    }
};

v8::Local<v8::String> str(v8::Isolate *iso, const std::string &s) {
    return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal, int(s.size()))
        .ToLocalChecked();
}

v8::MaybeLocal<v8::Value> get(v8::Local<v8::Context> ctx, v8::Local<v8::Value> obj,
                              const char *key) {
    if (!obj->IsObject())
        return {};
    return obj.As<v8::Object>()->Get(ctx, str(ctx->GetIsolate(), key));
}

// WebAssembly.<name> of a store's global object.
v8::MaybeLocal<v8::Function> wasm_ctor(v8::Local<v8::Context> ctx, const char *name) {
    v8::Local<v8::Value> wa, fn;
    if (!get(ctx, ctx->Global(), "WebAssembly").ToLocal(&wa) || !get(ctx, wa, name).ToLocal(&fn) ||
        !fn->IsFunction())
        return {};
    return fn.As<v8::Function>();
}

bool from_js(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, ValType t, Val *out) {
    out->kind = t;
    switch (t) {
    case ValType::i32:
        out->i32 = v->IsInt32() ? v.As<v8::Int32>()->Value() : v->Int32Value(ctx).FromMaybe(0);
        return true;
    case ValType::i64:
        if (!v->IsBigInt())
            return false;
        out->i64 = v.As<v8::BigInt>()->Int64Value();
        return true;
    case ValType::f32: out->f32 = float(v->NumberValue(ctx).FromMaybe(0)); return true;
    case ValType::f64: out->f64 = v->NumberValue(ctx).FromMaybe(0); return true;
    default: return false; // v128 and references do not cross this interface
    }
}

v8::Local<v8::Value> to_js(v8::Isolate *iso, const Val &v) {
    switch (v.kind) {
    case ValType::i32: return v8::Integer::New(iso, v.i32);
    case ValType::i64: return v8::BigInt::New(iso, v.i64);
    case ValType::f32: return v8::Number::New(iso, double(v.f32));
    default: return v8::Number::New(iso, v.f64);
    }
}

// Every host import enters here; its definition rides along as the function's data.
void call_host(const v8::FunctionCallbackInfo<v8::Value> &info) {
    auto *d = static_cast<const HostDef *>(info.Data().As<v8::External>()->Value());
    v8::Isolate *iso = info.GetIsolate();
    if (t_trapped) { // the module caught a trap: nothing more runs for this call
        iso->ThrowException(str(iso, t_trap));
        return;
    }
    Val args[kMaxArgs], result;
    for (size_t i = 0; i < d->type.params.size(); i++) {
        v8::Local<v8::Value> v = info[int(i)];
        if (d->type.params[i] == ValType::i32 &&
            v->IsInt32()) { // the common case, without a context
            args[i].kind = ValType::i32;
            args[i].i32 = v.As<v8::Int32>()->Value();
        } else if (!from_js(iso->GetCurrentContext(), v, d->type.params[i], &args[i])) {
            iso->ThrowException(str(iso, "host call with a value of another type"));
            return;
        }
    }
    if (!d->type.results.empty())
        result.kind = d->type.results[0];
    if (const char *trap = d->fn(d->env, args, &result)) {
        // An exception alone could be caught by the module's own handlers; a termination
        // cannot. The exception unwinds at once; the termination ends the call at the engine's
        // next check (a call or a loop), whatever the module's handlers do meanwhile.
        t_trap = trap;
        t_trapped = true;
        iso->TerminateExecution();
        iso->ThrowException(str(iso, trap));
        return;
    }
    if (d->type.results.empty())
        return;
    if (result.kind == ValType::i32)
        info.GetReturnValue().Set(result.i32);
    else
        info.GetReturnValue().Set(to_js(iso, result));
}

// Moves a shared memory object between isolates: its buffer travels as the backing store.
struct ShareOut : v8::ValueSerializer::Delegate {
    v8::Isolate *iso;
    explicit ShareOut(v8::Isolate *i) : iso(i) {}
    void ThrowDataCloneError(v8::Local<v8::String> m) override { iso->ThrowException(m); }
    v8::Maybe<uint32_t> GetSharedArrayBufferId(v8::Isolate *,
                                               v8::Local<v8::SharedArrayBuffer>) override {
        return v8::Just<uint32_t>(0);
    }
};
struct ShareIn : v8::ValueDeserializer::Delegate {
    std::shared_ptr<v8::BackingStore> backing;
    v8::MaybeLocal<v8::SharedArrayBuffer> GetSharedArrayBufferFromId(v8::Isolate *iso,
                                                                     uint32_t) override {
        return v8::SharedArrayBuffer::New(iso, backing);
    }
};

std::string import_name(const ImportInfo &im) { return "`" + im.module + "::" + im.name + "`"; }

// The value a definition gives an import in store s.
bool import_value(Store *s, Enter &in, const Def &d, v8::Local<v8::Value> *value,
                  std::string *err) {
    v8::Isolate *iso = s->isolate;
    if (d.kind == ExternKind::func) {
        auto &fn = s->host_funcs[&d];
        if (fn.IsEmpty()) {
            auto data = v8::External::New(iso, const_cast<HostDef *>(&d.func));
            v8::Local<v8::Function> f;
            if (!v8::Function::New(in.ctx, call_host, data, int(d.func.type.params.size()))
                     .ToLocal(&f)) {
                *err = in.error(iso);
                return false;
            }
            fn.Reset(iso, f);
        }
        *value = fn.Get(iso);
        return true;
    }
    if (d.memory->owner == s) {
        *value = d.memory->object.Get(iso);
        return true;
    }
    ShareIn share;
    share.backing = d.memory->backing;
    v8::ValueDeserializer des(iso, d.memory->wire.data(), d.memory->wire.size(), &share);
    if (!des.ReadHeader(in.ctx).FromMaybe(false) || !des.ReadValue(in.ctx).ToLocal(value)) {
        *err = in.error(iso);
        return false;
    }
    return true;
}

} // namespace

Engine *engine_new(const Config &c, std::string *err) {
    // Relaxed SIMD stays off: this V8 knows only a pre-standard encoding of it.
    std::string flags = "--experimental-wasm-eh --experimental-wasm-return-call";
    if (c.optimize_eagerly)
        flags += " --no-liftoff --no-wasm-dynamic-tiering";
    // Tables live on the engine's heap, one per instance and thread: their size is bounded.
    flags += " --wasm-max-table-size=" + std::to_string(std::max<uint32_t>(c.max_table_entries, 1));
    v8::V8::SetFlagsFromString(flags.c_str());
    g_out_of_memory = c.out_of_memory;
    v8::V8::SetFatalMemoryErrorCallback(on_out_of_memory);
    auto *e = new Engine;
    e->platform = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(e->platform.get());
    v8::V8::EnableWebAssemblyTrapHandler(true); // guard pages instead of explicit bounds checks
    if (!v8::V8::Initialize()) {
        *err = "the engine did not initialise";
        return nullptr;
    }
    e->allocator.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
    e->main = store_new(e, err);
    return e->main ? e : nullptr;
}

Store *engine_store(Engine *e) { return e->main; }

Store *store_new(Engine *e, std::string *err) {
    v8::Isolate::CreateParams p;
    p.array_buffer_allocator = e->allocator.get();
    p.oom_error_callback = on_out_of_memory;
    v8::Isolate *iso = v8::Isolate::New(p);
    if (!iso) {
        *err = "cannot create an isolate";
        return nullptr;
    }
    iso->Enter(); // stays entered on this thread until store_delete
    // The engine's default limit assumes a stack of about 1 MiB below this point; the thread's
    // real stack may be smaller (a low resource limit) or larger.
    if (uintptr_t limit = stack_limit())
        iso->SetStackLimit(limit);
    auto *s = new Store{e, iso, {}, {}, {}, {}};
    v8::HandleScope handles(iso);
    s->context.Reset(iso, v8::Context::New(iso));
    return s;
}

void store_delete(Store *s) {
    s->funcs.clear();
    s->instances.clear();
    s->host_funcs.clear();
    s->context.Reset();
    s->isolate->Exit();
    s->isolate->Dispose();
    delete s;
}

void store_run_pending_tasks(Store *s) {
    while (v8::platform::PumpMessageLoop(s->engine->platform.get(), s->isolate)) {
    }
}

Module *module_new(Engine *e, const uint8_t *bytes, size_t len, std::string *err) {
    Store *s = e->main;
    Enter in(s);
    v8::Local<v8::WasmModuleObject> obj;
    if (!v8::WasmModuleObject::Compile(s->isolate, {bytes, len}).ToLocal(&obj)) {
        *err = in.error(s->isolate);
        return nullptr;
    }
    auto *m = new Module;
    if (!read_module_info(bytes, len, &m->info, err)) {
        delete m;
        return nullptr;
    }
    m->compiled.emplace(obj->GetCompiledModule());
    return m;
}

const ModuleInfo &module_info(const Module *m) { return m->info; }

Memory *shared_memory_new(Engine *e, const MemoryType &t, std::string *err) {
    if (!t.has_max || !t.shared || t.is64) {
        *err = "a shared 32-bit memory with a maximum is required";
        return nullptr;
    }
    Store *s = e->main;
    v8::Isolate *iso = s->isolate;
    Enter in(s);
    auto desc = v8::Object::New(iso);
    desc->Set(in.ctx, str(iso, "initial"), v8::Number::New(iso, double(t.min))).Check();
    desc->Set(in.ctx, str(iso, "maximum"), v8::Number::New(iso, double(t.max))).Check();
    desc->Set(in.ctx, str(iso, "shared"), v8::True(iso)).Check();
    v8::Local<v8::Value> arg = desc;
    v8::Local<v8::Function> ctor;
    v8::Local<v8::Object> mem;
    v8::Local<v8::Value> buffer;
    if (!wasm_ctor(in.ctx, "Memory").ToLocal(&ctor) ||
        !ctor->NewInstance(in.ctx, 1, &arg).ToLocal(&mem) ||
        !get(in.ctx, mem, "buffer").ToLocal(&buffer) || !buffer->IsSharedArrayBuffer()) {
        *err = in.error(iso);
        return nullptr;
    }
    auto *m = new Memory{s, buffer.As<v8::SharedArrayBuffer>()->GetBackingStore(), {}, {}};
    m->object.Reset(iso, mem);
    ShareOut out(iso);
    v8::ValueSerializer ser(iso, &out);
    ser.WriteHeader();
    if (!ser.WriteValue(in.ctx, mem).FromMaybe(false)) {
        *err = in.error(iso);
        delete m;
        return nullptr;
    }
    std::pair<uint8_t *, size_t> wire = ser.Release();
    m->wire.assign(wire.first, wire.first + wire.second);
    free(wire.first);
    return m;
}

uint8_t *memory_data(const Memory *m) { return static_cast<uint8_t *>(m->backing->Data()); }
uint64_t memory_size(const Memory *m) { return m->backing->ByteLength(); }

Linker *linker_new(Engine *e) { return new Linker{e, {}}; }

bool linker_define_func(Linker *l, const std::string &module, const std::string &name,
                        const FuncType &t, HostFunc fn, void *env, std::string *err) {
    if (t.params.size() > kMaxArgs || t.results.size() > 1) {
        *err = "unsupported host function type";
        return false;
    }
    Def d{ExternKind::func, {t, fn, env}, nullptr};
    if (!l->defs.emplace(std::make_pair(module, name), d).second) {
        *err = "import defined twice";
        return false;
    }
    return true;
}

bool linker_define_memory(Linker *l, const std::string &module, const std::string &name, Memory *m,
                          std::string *err) {
    Def d{ExternKind::memory, {}, m};
    if (!l->defs.emplace(std::make_pair(module, name), d).second) {
        *err = "import defined twice";
        return false;
    }
    return true;
}

Instance *linker_instantiate(Linker *l, Store *s, Module *m, std::string *err) {
    v8::Isolate *iso = s->isolate;
    Enter in(s);
    auto imports = v8::Object::New(iso);
    for (const ImportInfo &im : m->info.imports) {
        auto it = l->defs.find({im.module, im.name});
        if (it == l->defs.end()) {
            *err = "unknown import: " + import_name(im) + " has not been defined";
            return nullptr;
        }
        const Def &d = it->second;
        if (d.kind != im.kind || (d.kind == ExternKind::func && !(d.func.type == im.func)) ||
            (d.kind == ExternKind::memory && !im.memory.shared)) {
            *err = "incompatible import type for " + import_name(im);
            return nullptr;
        }
        v8::Local<v8::Value> value, ns;
        if (!import_value(s, in, d, &value, err))
            return nullptr;
        if (!imports->Get(in.ctx, str(iso, im.module)).ToLocal(&ns) || !ns->IsObject()) {
            ns = v8::Object::New(iso);
            imports->Set(in.ctx, str(iso, im.module), ns).Check();
        }
        ns.As<v8::Object>()->Set(in.ctx, str(iso, im.name), value).Check();
    }
    v8::Local<v8::WasmModuleObject> mod;
    v8::Local<v8::Function> ctor;
    v8::Local<v8::Object> inst;
    v8::Local<v8::Value> exports;
    if (!v8::WasmModuleObject::FromCompiledModule(iso, *m->compiled).ToLocal(&mod) ||
        !wasm_ctor(in.ctx, "Instance").ToLocal(&ctor)) {
        *err = in.error(iso);
        return nullptr;
    }
    v8::Local<v8::Value> argv[2] = {mod, imports};
    // A trap in the start function can leave the constructor's result set and its exception
    // caught: the exception decides.
    bool made = ctor->NewInstance(in.ctx, 2, argv).ToLocal(&inst) && !in.caught.HasCaught();
    if (take_trap(iso, err))
        return nullptr;
    if (!made || !get(in.ctx, inst, "exports").ToLocal(&exports) || !exports->IsObject()) {
        *err = in.error(iso);
        return nullptr;
    }
    auto *i = new Instance{s, m, {}};
    i->exports.Reset(iso, exports.As<v8::Object>());
    s->instances.emplace_back(i);
    return i;
}

Func *instance_func(Instance *i, const char *name) {
    const ExportInfo *ex = nullptr;
    for (auto &e : i->module->info.exports)
        if (e.name == name && e.kind == ExternKind::func)
            ex = &e;
    if (!ex)
        return nullptr;
    Store *s = i->store;
    Enter in(s);
    v8::Local<v8::Value> fn;
    if (!get(in.ctx, i->exports.Get(s->isolate), name).ToLocal(&fn) || !fn->IsFunction())
        return nullptr;
    auto *f = new Func{s, v8::Global<v8::Function>(s->isolate, fn.As<v8::Function>()), ex->func};
    s->funcs.emplace_back(f);
    return f;
}

const FuncType &func_type(const Func *f) { return f->type; }

bool func_call(Func *f, const Val *args, size_t nargs, Val *results, size_t nresults,
               std::string *err) {
    const FuncType &t = f->type;
    // JavaScript calls are untyped: V8 would fill missing arguments with 0 and drop extra ones.
    bool same = nargs == t.params.size() && nresults == t.results.size() && nargs <= kMaxArgs;
    for (size_t i = 0; same && i < nargs; i++)
        same = args[i].kind == t.params[i];
    for (size_t i = 0; same && i < nresults; i++) // the result slots say what the caller takes
        same = results[i].kind == t.results[i];
    if (!same) {
        *err = "function type mismatch";
        return false;
    }
    v8::Isolate *iso = f->store->isolate;
    Enter in(f->store);
    v8::Local<v8::Value> argv[kMaxArgs];
    for (size_t i = 0; i < nargs; i++)
        argv[i] = to_js(iso, args[i]);
    v8::Local<v8::Value> r;
    bool done = f->fn.Get(iso)->Call(in.ctx, v8::Undefined(iso), int(nargs), argv).ToLocal(&r);
    if (take_trap(iso, err))
        return false;
    if (!done) {
        *err = in.error(iso);
        return false;
    }
    if (nresults == 1)
        return from_js(in.ctx, r, t.results[0], &results[0]) || (*err = "bad result", false);
    for (size_t i = 0; i < nresults; i++) { // several results come back as an array
        v8::Local<v8::Value> v;
        if (!r->IsArray() || !r.As<v8::Array>()->Get(in.ctx, uint32_t(i)).ToLocal(&v) ||
            !from_js(in.ctx, v, t.results[i], &results[i])) {
            *err = "bad result";
            return false;
        }
    }
    return true;
}

} // namespace wrt
