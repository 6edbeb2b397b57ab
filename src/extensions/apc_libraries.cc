// The optional decoding libraries (libsndfile, libjxl, libjxl_threads) may come in a folder
// beside the core: "../lib/apc" next to the folder that holds the core's own file.
//
// Only those libraries are loaded from there, by the names the decoders ask for, together with
// the libraries of the folder that they name as needed (read from their dynamic sections), so
// that a folder copy of libjxl finds its folder copy of libhwy whatever the order. Nothing else
// placed in the folder is ever loaded. A folder or file that others may write to is refused, as
// is a library whose real path leaves the folder.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "extensions/extensions_internal.h"

namespace {

constexpr size_t FOLDER_SIZE = 4096;
constexpr int NEED_DEPTH_MAX = 8;
constexpr int NEEDED_MAX = 64;
constexpr size_t NEEDED_NAME_MAX = 128;

const char *const k_expected[] = {
    "libsndfile.so.1",        "libjxl.so.0.7",          "libjxl.so.0.8",
    "libjxl.so.0.9",          "libjxl.so.0.10",         "libjxl.so.0.11",
    "libjxl.so.0.12",         "libjxl_threads.so.0.7",  "libjxl_threads.so.0.8",
    "libjxl_threads.so.0.9",  "libjxl_threads.so.0.10", "libjxl_threads.so.0.11",
    "libjxl_threads.so.0.12",
};

pthread_once_t g_once = PTHREAD_ONCE_INIT;
char g_folder[FOLDER_SIZE]; // "%s/../lib/apc"; empty when off
char g_folder_real[PATH_MAX];
std::mutex g_load_mutex; // loads from any thread, one at a time

// Readable only by its owner's say: neither group nor others may write to it.
bool private_to_owner(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The path of the core's own file.
bool core_file(char *out, size_t size) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&quillex_set_apc_cache_dir), &info) == 0 ||
        info.dli_fname == nullptr)
        return false;
    const size_t n = strlen(info.dli_fname);
    if (n >= size || strchr(info.dli_fname, '/') == nullptr)
        return false;
    memcpy(out, info.dli_fname, n + 1);
    return true;
}

void settle_folder() {
    char file[FOLDER_SIZE];
    if (!core_file(file, sizeof file))
        return;
    *strrchr(file, '/') = '\0';
    char folder[FOLDER_SIZE];
    const int n = snprintf(folder, sizeof folder, "%s/../lib/apc", file);
    if (n < 0 || size_t(n) >= sizeof folder)
        return;
    struct stat st;
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode) ||
        realpath(folder, g_folder_real) == nullptr)
        return;
    if (!private_to_owner(st)) {
        ext_log(qx_log::WARNING, "library folder %s is writable by others; not used\n", folder);
        return;
    }
    memcpy(g_folder, folder, size_t(n) + 1);
}

bool expected_name(const char *name) {
    for (const char *e : k_expected)
        if (strcmp(name, e) == 0)
            return true;
    return false;
}

// The file `name` of the folder, when it is a regular file (links followed) that others cannot
// write and that really lies in the folder.
bool folder_file(const char *name, char *path, size_t size) {
    if (name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0)
        return false;
    const int n = snprintf(path, size, "%s/%s", g_folder, name);
    if (n < 0 || size_t(n) >= size)
        return false;
    struct stat st;
    char real[PATH_MAX];
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || realpath(path, real) == nullptr)
        return false;
    const size_t fl = strlen(g_folder_real);
    if (strncmp(real, g_folder_real, fl) != 0 || real[fl] != '/' ||
        strchr(real + fl + 1, '/') != nullptr)
        return false;
    if (!private_to_owner(st)) {
        ext_log(qx_log::WARNING, "%s is writable by others; not loaded\n", path);
        return false;
    }
    return true;
}

// The DT_NEEDED names of a 64-bit little-endian ELF file; their count (at most max).
int needed_names(const char *path, char (*names)[NEEDED_NAME_MAX], int max) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < off_t(sizeof(Elf64_Ehdr))) {
        close(fd);
        return 0;
    }
    const size_t size = size_t(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return 0;
    const auto *base = static_cast<const uint8_t *>(map);
    auto inside = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
    int count = 0;
    Elf64_Ehdr eh;
    memcpy(&eh, base, sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
        eh.e_ident[EI_DATA] == ELFDATA2LSB && eh.e_phentsize == sizeof(Elf64_Phdr) &&
        inside(eh.e_phoff, uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr))) {
        Elf64_Phdr dyn{};
        bool have_dyn = false;
        for (unsigned i = 0; i < eh.e_phnum; ++i) {
            Elf64_Phdr ph;
            memcpy(&ph, base + eh.e_phoff + i * sizeof ph, sizeof ph);
            if (ph.p_type == PT_DYNAMIC) {
                dyn = ph;
                have_dyn = true;
            }
        }
        // The string table's file offset, from the load segment that holds its address.
        auto file_offset = [&](uint64_t vaddr, uint64_t *off) {
            for (unsigned i = 0; i < eh.e_phnum; ++i) {
                Elf64_Phdr ph;
                memcpy(&ph, base + eh.e_phoff + i * sizeof ph, sizeof ph);
                if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr &&
                    vaddr - ph.p_vaddr < ph.p_filesz) {
                    *off = vaddr - ph.p_vaddr + ph.p_offset;
                    return true;
                }
            }
            return false;
        };
        if (have_dyn && inside(dyn.p_offset, dyn.p_filesz)) {
            uint64_t strtab = 0, strsz = 0, needed[NEEDED_MAX];
            int n_needed = 0;
            for (uint64_t o = 0; o + sizeof(Elf64_Dyn) <= dyn.p_filesz; o += sizeof(Elf64_Dyn)) {
                Elf64_Dyn d;
                memcpy(&d, base + dyn.p_offset + o, sizeof d);
                if (d.d_tag == DT_NULL)
                    break;
                if (d.d_tag == DT_STRTAB)
                    strtab = d.d_un.d_ptr;
                else if (d.d_tag == DT_STRSZ)
                    strsz = d.d_un.d_val;
                else if (d.d_tag == DT_NEEDED && n_needed < NEEDED_MAX)
                    needed[n_needed++] = d.d_un.d_val;
            }
            uint64_t str_off = 0;
            if (strtab != 0 && file_offset(strtab, &str_off) && inside(str_off, strsz)) {
                for (int i = 0; i < n_needed && count < max; ++i) {
                    if (needed[i] >= strsz)
                        continue;
                    const char *s = reinterpret_cast<const char *>(base + str_off + needed[i]);
                    const size_t len = strnlen(s, size_t(strsz - needed[i]));
                    if (len == 0 || len >= NEEDED_NAME_MAX || needed[i] + len >= strsz)
                        continue;
                    memcpy(names[count], s, len + 1);
                    ++count;
                }
            }
        }
    }
    munmap(map, size);
    return count;
}

// Loads the folder's file `name`, after the folder's copies of the libraries it needs that are
// not loaded yet.
void *load_with_needs(const char *name, int depth) {
    char path[FOLDER_SIZE + NAME_MAX + 2];
    if (!folder_file(name, path, sizeof path))
        return nullptr;
    if (depth < NEED_DEPTH_MAX) {
        char needed[NEEDED_MAX][NEEDED_NAME_MAX];
        const int n = needed_names(path, needed, NEEDED_MAX);
        char dep[FOLDER_SIZE + NAME_MAX + 2];
        for (int i = 0; i < n; ++i) {
            void *loaded = dlopen(needed[i], RTLD_NOW | RTLD_NOLOAD);
            if (loaded != nullptr)
                continue; // already in the process (handles are never closed)
            if (folder_file(needed[i], dep, sizeof dep))
                load_with_needs(needed[i], depth + 1);
        }
    }
    return dlopen(path, RTLD_NOW);
}

} // namespace

void *apc_dlopen_bundled(const char *file_name) {
    pthread_once(&g_once, settle_folder);
    if (g_folder[0] == '\0' || file_name == nullptr || !expected_name(file_name))
        return nullptr;
    std::lock_guard<std::mutex> guard(g_load_mutex);
    return load_with_needs(file_name, 0);
}

// Whether the library folder (its path with "/.." resolved, whether or not it exists yet) lies
// at or below dir, a resolved absolute path without a trailing "/".
bool apc_library_folder_within(const char *dir) {
    char file[FOLDER_SIZE];
    if (!core_file(file, sizeof file))
        return false;
    *strrchr(file, '/') = '\0';
    char real[PATH_MAX];
    if (realpath(file, real) == nullptr)
        return false;
    // "<real>/../lib/apc" is "<parent of real>/lib/apc": real holds no link and no "..".
    char *slash = strrchr(real, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    char folder[PATH_MAX + 16];
    snprintf(folder, sizeof folder, "%s/lib/apc", real);
    const size_t n = strlen(dir);
    return strncmp(folder, dir, n) == 0 && (folder[n] == '\0' || folder[n] == '/' || n == 1);
}
