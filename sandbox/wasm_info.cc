// wasm_info.cc - reads the types, imports and exports of a module from its bytes.
// The engine validates the module; this reader only needs to be safe on any bytes: every
// length is checked against the bytes left, and every loop consumes input or stops.
#include <algorithm>

#include "wasm_rt.h"

namespace wrt {
namespace {

// Cursor over [p, end) whose ok flag is sticky: once a read runs past end or meets a bad value it
// turns false and reads return 0, so callers check ok after a batch.
struct Reader {
    const uint8_t *p;
    const uint8_t *end;
    bool ok = true;

    uint8_t byte() {
        if (p >= end) {
            ok = false;
            return 0;
        }
        return *p++;
    }
    // Unsigned LEB128, 7 bits per byte, low group first, high bit meaning more: E5 8E 26 gives 101
    // + 14·128 + 38·16384 = 624485. More than ten bytes fails.
    uint64_t leb() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t b = byte();
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80))
                return v;
        }
        ok = false;
        return 0;
    }
    std::string name() {
        uint64_t n = leb();
        // The length is checked against the bytes left, so a huge prefix fails instead of reading
        // past end.
        if (!ok || n > uint64_t(end - p)) {
            ok = false;
            return {};
        }
        std::string s(reinterpret_cast<const char *>(p), size_t(n));
        p += n;
        return s;
    }
    bool valtype(ValType *t) {
        switch (byte()) {
        case 0x7f: *t = ValType::i32; return ok;
        case 0x7e: *t = ValType::i64; return ok;
        case 0x7d: *t = ValType::f32; return ok;
        case 0x7c: *t = ValType::f64; return ok;
        case 0x7b: *t = ValType::v128; return ok;
        case 0x70: *t = ValType::funcref; return ok;
        case 0x6f: *t = ValType::externref; return ok;
        default: return ok = false; // typed references are not supported by this engine
        }
    }
    void limits(MemoryType *m) {
        // Flag bits: 1 has a maximum, 2 shared, 4 64-bit; min and max follow as LEB values.
        uint8_t flags = byte();
        m->has_max = flags & 1;
        m->shared = flags & 2;
        m->is64 = flags & 4;
        m->min = leb();
        if (m->has_max)
            m->max = leb();
    }
};

enum Section : uint8_t { kType = 1, kImport = 2, kFunction = 3, kTable = 4, kExport = 7 };

bool read_type(Reader &s, std::vector<FuncType> &types) {
    FuncType t;
    // A function type is the byte 0x60, then counted parameter types and counted result types.
    if (s.byte() != 0x60)
        return s.ok = false;
    uint64_t n = s.leb();
    for (uint64_t j = 0; j < n && s.ok; j++)
        s.valtype(&t.params.emplace_back());
    n = s.leb();
    for (uint64_t j = 0; j < n && s.ok; j++)
        s.valtype(&t.results.emplace_back());
    types.push_back(std::move(t));
    return s.ok;
}

bool read_import(Reader &s, std::vector<uint32_t> &func_types, ModuleInfo *out) {
    ImportInfo im;
    im.module = s.name();
    im.name = s.name();
    uint8_t kind = s.byte();
    ValType vt;
    MemoryType lim;
    switch (kind) {
    // Import kinds 0 to 4 are function, table, memory, global and tag; only function type indices,
    // table counts and memory limits are kept, the rest is read and dropped.
    case 0: func_types.push_back(uint32_t(s.leb())); break;
    case 1:
        s.valtype(&vt);
        s.limits(&lim);
        out->tables++;
        break;
    case 2: s.limits(&im.memory); break;
    case 3:
        s.valtype(&vt);
        s.byte();
        break;
    case 4:
        s.byte();
        s.leb();
        break;
    default: return s.ok = false;
    }
    im.kind = ExternKind(kind);
    out->imports.push_back(std::move(im));
    return s.ok;
}

} // namespace

bool read_module_info(const uint8_t *bytes, size_t len, ModuleInfo *out, std::string *err) {
    *out = {};
    if (len < 8 || bytes[0] != 0 || bytes[1] != 'a' || bytes[2] != 's' || bytes[3] != 'm') {
        *err = "not a WebAssembly module";
        return false;
    }
    // Skips the four magic bytes and the four-byte version word.
    Reader r{bytes + 8, bytes + len};
    std::vector<FuncType> types;
    std::vector<uint32_t> func_types; // type index of each function, imported ones first
    std::vector<std::pair<size_t, uint64_t>> func_exports; // export slot, function index
    while (r.ok && r.p < r.end) {
        uint8_t id = r.byte();
        uint64_t size = r.leb();
        if (!r.ok || size > uint64_t(r.end - r.p)) {
            r.ok = false;
            break;
        }
        // Each section gets its own reader bounded by its size, so bad contents cannot run into
        // the next section; other section ids, custom ones included, are skipped whole.
        Reader s{r.p, r.p + size};
        r.p += size;
        if (id != kType && id != kImport && id != kFunction && id != kTable && id != kExport)
            continue;
        uint64_t count = s.leb();
        if (id == kTable) { // only the number of tables is needed
            // The count is clamped to 2^32 so a bogus LEB cannot add more than that.
            out->tables += s.ok ? std::min<uint64_t>(count, uint64_t(1) << 32) : 0;
            continue;
        }
        for (uint64_t i = 0; i < count && s.ok; i++) {
            if (id == kType) {
                read_type(s, types);
            } else if (id == kImport) {
                read_import(s, func_types, out);
            } else if (id == kFunction) {
                // Defined functions follow imported ones in func_types, matching the function
                // index space that exports refer to.
                func_types.push_back(uint32_t(s.leb()));
            } else {
                ExportInfo ex;
                ex.name = s.name();
                ex.kind = ExternKind(s.byte());
                uint64_t index = s.leb();
                if (ex.kind == ExternKind::func)
                    func_exports.emplace_back(out->exports.size(), index);
                out->exports.push_back(std::move(ex));
            }
        }
        // A failed section fails the whole module.
        if (!s.ok)
            r.ok = false;
    }
    // Types are resolved at the end: the sections may be read in any order here.
    size_t f = 0;
    // f counts only function imports, since func_types holds their type indices in import order.
    for (auto &im : out->imports) {
        if (!r.ok || im.kind != ExternKind::func)
            continue;
        if (f >= func_types.size() || func_types[f] >= types.size())
            r.ok = false;
        else
            im.func = types[func_types[f]];
        f++;
    }
    for (auto &[slot, index] : func_exports) {
        if (!r.ok)
            break;
        // An index past the known functions, or a type index past the type table, marks the module
        // malformed.
        if (index >= func_types.size() || func_types[index] >= types.size())
            r.ok = false;
        else
            out->exports[slot].func = types[func_types[index]];
    }
    if (!r.ok)
        *err = "malformed module sections";
    return r.ok;
}

} // namespace wrt
