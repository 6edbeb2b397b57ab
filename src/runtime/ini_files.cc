// ini files: the host-specific file name, opening, reading with "!include" expansion, writing
// (in place on a caller's stream, or replacing a named file whole), the sorted section index and
// the encryption stand-ins.
#include "quillexcore/files.h"
#include "quillexcore/ini_files.h"
#include "quillexcore/runtime_base.h"
#include "quillexcore/runtime_strings.h"
#include "runtime/ini_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qx_ini;

namespace {

// Caps how many files one read opens through include lines, counted across the whole expansion, so
// a file that includes itself stops after this many opens instead of looping forever.
constexpr unsigned max_includes = 10000;
constexpr size_t path_max = 4096;
// The trailing space is part of the match, and the match starts at the line's first byte in any
// letter case, so "!INCLUDE x" counts but "  !include x" does not.
const char include_directive[] = "!include ";
const char encrypted_mark[] = "; Encrypted INI File, Algorithm: ";

// Owned C strings (malloc'd), freed unless released.
struct line_vector {
    // Each entry is owned and freed by the destructor; a null entry is allowed because free
    // ignores it, which lets a walker take a line out by nulling its slot.
    std::vector<char *> v;
    line_vector() = default;
    line_vector(const line_vector &) = delete;
    line_vector(line_vector &&o) noexcept : v(std::move(o.v)) {}
    ~line_vector() {
        for (char *p : v)
            free(p);
    }
    // Copies len bytes and appends a NUL, so the stored line may be shorter than the source but is
    // always terminated; false only when malloc fails.
    bool add(const char *text, size_t len) {
        char *copy = static_cast<char *>(malloc(len + 1));
        if (!copy)
            return false;
        memcpy(copy, text, len);
        copy[len] = '\0';
        v.push_back(copy);
        return true;
    }
    bool add(const std::string &s) { return add(s.data(), s.size()); }
};

// Reads the stream from its current position into lines. A line is everything up to '\n',
// however long, so that rewriting the text gives back the same physical lines; trailing CR
// and LF are cut. False on a read error or when memory runs out.
bool read_lines(FILE *stream, line_vector *out) {
    // Holds the start of a line whose newline has not yet come, across 64 KiB chunk boundaries.
    std::string pending;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, stream)) > 0) {
        const char *p = chunk, *end = chunk + n;
        while (p < end) {
            const char *nl =
                static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl) {
                pending.append(p, static_cast<size_t>(end - p));
                break;
            }
            const char *text = p;
            size_t len = static_cast<size_t>(nl - p);
            if (!pending.empty()) {
                pending.append(p, len);
                text = pending.data();
                len = pending.size();
            }
            len = strnlen(text, len); // a NUL ends the line's text, as for any C string
            // Only CR needs cutting here because memchr already stopped before the LF, so
            // "a\r\r\n" is stored as "a".
            while (len > 0 && text[len - 1] == '\r')
                --len;
            if (!out->add(text, len))
                return false;
            pending.clear();
            p = nl + 1;
        }
    }
    if (ferror(stream))
        return false;
    // A last line without a final newline still becomes a line, while "a\nb\n" and "a\nb" both
    // give the two lines "a" and "b".
    if (!pending.empty()) {
        size_t len = strnlen(pending.data(), pending.size());
        while (len > 0 && (pending[len - 1] == '\r' || pending[len - 1] == '\n'))
            --len;
        if (!out->add(pending.data(), len))
            return false;
    }
    return true;
}

std::string format_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts anything beyond the buffer, so a very long path yields a shortened comment rather
// than an error.
std::string format_line(const char *format, ...) {
    char buf[path_max + 256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// The lines that stand for one match of an include pattern.
bool include_block(const char *path, unsigned *included, line_vector *block) {
    // Once the cap is hit, each further match becomes one comment line in place of its content,
    // and reading goes on.
    if (*included >= max_includes)
        return block->add(format_line("; %s - MAXIMUM INCLUDES REACHED: %u", path, max_includes));
    FILE *f = fopen(path, "r");
    // A file that cannot be opened is not fatal: it becomes a comment carrying the error text, and
    // the counter is not raised.
    if (!f) {
        char err[256];
        safe_strerror(errno, err, sizeof err);
        return block->add(format_line("; %s - FAILURE: %s", path, err));
    }
    ++*included;
    // The block is a comment naming the file, then its raw lines; nested include lines stay
    // unexpanded here until the block's frame is walked.
    bool ok = block->add(format_line("; %s", path)) && read_lines(f, block);
    fclose(f);
    return ok;
}

// Expands include lines in reading order. Each include line becomes a comment naming it and
// the number of matches, followed by the matched files in reverse glob order (the last match
// first), each walked in turn so that nested includes expand where they stand. An explicit
// stack keeps deep self-inclusion off the call stack.
bool expand_includes(line_vector top, line_vector *out) {
    struct frame {
        line_vector lines;
        size_t pos = 0;
    };
    std::vector<frame> stack;
    stack.push_back({std::move(top), 0});
    unsigned included = 0;
    while (!stack.empty()) {
        // The reference is used before any push, since pushing may move the stack's storage.
        frame &f = stack.back();
        if (f.pos == f.lines.v.size()) {
            stack.pop_back();
            continue;
        }
        char *line = f.lines.v[f.pos];
        // Ownership moves out of the frame here; the line ends up either in out or freed below,
        // never freed twice.
        f.lines.v[f.pos++] = nullptr;
        if (strncasecmp(line, include_directive, sizeof include_directive - 1) != 0) {
            out->v.push_back(line);
            continue;
        }
        std::string pattern(trim(line + sizeof include_directive - 1));
        glob_t g{};
        // GLOB_MARK puts a '/' after directory matches, which the loop then drops; a nonzero rc,
        // such as no match, leaves the file list empty.
        int rc = glob(pattern.c_str(), GLOB_MARK, nullptr, &g);
        std::vector<const char *> files;
        for (size_t i = 0; rc == 0 && i < g.gl_pathc; ++i)
            if (*lastchar(g.gl_pathv[i]) != '/')
                files.push_back(g.gl_pathv[i]);
        // The comment keeps the whole include line, for example "; !include *.ini - 2 matches
        // found", which is the form iniHasInclude looks for.
        bool ok = out->add(format_line("; %s - %lu matches found", line,
                                       static_cast<unsigned long>(files.size())));
        free(line);
        // Every match is read in full before any of them is walked, so each file's content
        // reflects the disk at this point.
        std::vector<frame> blocks(files.size());
        for (size_t i = 0; ok && i < files.size(); ++i)
            ok = include_block(files[i], &included, &blocks[i].lines);
        globfree(&g);
        // On failure the frames still on the stack free their remaining lines in their
        // destructors.
        if (!ok)
            return false;
        // Pushed in glob order, so the last match is walked (and appears) first.
        for (frame &b : blocks)
            stack.push_back(std::move(b));
    }
    return true;
}

// Gives the strings to a NULL-terminated array and empties the vector so the destructor frees
// nothing; if malloc fails, the strings stay with lines and are freed there.
string_list to_string_list(line_vector *lines) {
    auto **list = static_cast<char **>(malloc((lines->v.size() + 1) * sizeof(char *)));
    if (!list)
        return nullptr;
    std::copy(lines->v.begin(), lines->v.end(), list);
    list[lines->v.size()] = nullptr;
    lines->v.clear();
    return list;
}

bool has_include(const line_vector &lines) {
    for (const char *l : lines.v)
        if (strncasecmp(l, include_directive, sizeof include_directive - 1) == 0)
            return true;
    return false;
}

// ---- replacing a named file ---------------------------------------------------------------

bool write_all(int fd, const char *data, size_t len) {
    // write may store fewer bytes than asked, so the loop resumes from where it stopped; EINTR is
    // retried, and a zero return counts as failure so the loop cannot spin.
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A new name beside the target that no one else uses.
int create_temporary(const std::string &target, std::string *tmp) {
    // The pid separates processes and the atomic counter separates threads, for example
    // "/etc/app.ini" in process 42 becomes "/etc/.app.ini.tmp42.0"; staying in the target's
    // directory keeps the later rename on one filesystem.
    static std::atomic<unsigned> counter{0};
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tmp = dir + "." + base + ".tmp" + std::to_string(getpid()) + "." +
               std::to_string(counter.fetch_add(1));
        // O_EXCL refuses an existing name and O_NOFOLLOW refuses a link there; only EEXIST moves
        // on to the next name, and any other error returns -1 at once.
        int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void sync_directory(const std::string &target) {
    size_t slash = target.rfind('/');
    // "/etc/app.ini" gives "/etc", "/app.ini" gives "/", and "app.ini" gives ".".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // Syncing the directory makes the rename itself durable; errors here are ignored because
        // the file is already in place.
        fsync(fd);
        close(fd);
    }
}

} // namespace

namespace qx_ini {

bool replace_file(const char *path, const char *data, size_t len) {
    if (!path || !*path)
        return false;
    // A symbolic link stays a link: the file it points to is the one replaced.
    std::string target = path;
    struct stat st;
    // When realpath fails, as for a link to a missing file, the target stays the link's own path.
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char *real = realpath(path, nullptr);
        if (real) {
            target = real;
            free(real);
        }
    }
    // st is reused below for the permission bits and owner of the file being replaced.
    bool existed = stat(target.c_str(), &st) == 0;
    std::string tmp;
    int fd = create_temporary(target, &tmp);
    if (fd < 0)
        return false;
    bool ok = true;
    if (existed) {
        // 07777 also copies the setuid, setgid and sticky bits; a chmod failure abandons the
        // write.
        ok = fchmod(fd, st.st_mode & 07777) == 0;
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Only a privileged writer can keep another owner; the file then becomes its own.
        }
    }
    // The data reaches the disk before the name points at it, so a crash leaves either the old
    // file or the whole new one.
    ok = ok && write_all(fd, data, len) && fsync(fd) == 0;
    // errno is kept from the failing step so that unlink below cannot overwrite it for the caller.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // rename swaps the name in one step, so readers see either the old text or the new, never a
    // mix.
    if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    // On any failure only the temporary is removed, and the original file is left as it was.
    if (!ok) {
        unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    sync_directory(target);
    return true;
}

// Every line, including the last, gets a '\n', so {"[a]","x=1"} becomes "[a]\nx=1\n"; a null list
// writes an empty file.
bool replace_file(const char *path, const string_list list) {
    std::string text;
    for (size_t i = 0; list && list[i]; ++i) {
        text += list[i];
        text += '\n';
    }
    return replace_file(path, text.data(), text.size());
}

} // namespace qx_ini

extern "C" {

QX_EXPORT char *iniFileName(char *dest, size_t maxlen, const char *indir,
                            const char *infname) noexcept {
    // A null buffer or zero size is handed back unchanged, with nothing written.
    if (!dest || maxlen == 0)
        return dest;
    char dir[path_max + 2];
    safe_snprintf(dir, path_max, "%s", indir ? indir : "");
    backslash(dir);
    const char *name = infname ? infname : "";
    const char *ext = getfext(name);
    std::string base(name, ext ? static_cast<size_t>(ext - name) : strlen(name));
    if (!ext)
        ext = "";
    char path[path_max + 1];
    char host[256];
    std::vector<std::string> tags;
    // The last byte is forced to NUL because a truncated hostname need not be terminated; an empty
    // hostname adds no tags.
    if (gethostname(host, sizeof host) == 0 && (host[sizeof host - 1] = '\0', host[0])) {
        tags.emplace_back(host);
        if (char *dot = strchr(host, '.'))
            tags.emplace_back(host, static_cast<size_t>(dot - host));
    }
    // With host "box.lan" the tags tried are "box.lan", then "box", then "Linux", each placed
    // between the base name and the extension.
    tags.emplace_back("Linux");
    for (const std::string &tag : tags) {
        safe_snprintf(path, sizeof path, "%s%s.%s%s", dir, base.c_str(), tag.c_str(), ext);
        if (fexistcase(path)) {
            safe_snprintf(dest, maxlen, "%s", path);
            return dest;
        }
    }
    // When no tagged name exists, the plain name is given back, whether or not fexistcase finds
    // it.
    safe_snprintf(path, sizeof path, "%s%s%s", dir, base.c_str(), ext);
    fexistcase(path);
    safe_snprintf(dest, maxlen, "%s", path);
    return dest;
}

QX_EXPORT FILE *iniOpenFile(const char *fname, bool for_modify) noexcept {
    if (!fname)
        return nullptr;
    struct stat st;
    const char *mode = "r";
    // An existing file opens as "r+" so its text survives until written; "w+" is used only when
    // stat fails, to create it.
    if (for_modify)
        mode = stat(fname, &st) == 0 ? "r+" : "w+";
    return fopen(fname, mode);
}

QX_EXPORT bool iniCloseFile(FILE *stream) noexcept { return stream && fclose(stream) == 0; }

QX_EXPORT string_list iniReadFile(FILE *stream) noexcept {
    if (!stream)
        return nullptr;
    return no_throw<string_list>(nullptr, [&]() -> string_list {
        // Rewinds so the whole file is read whatever the stream's position.
        rewind(stream);
        line_vector lines;
        if (!read_lines(stream, &lines))
            return nullptr;
        // Without include lines the plain lines are handed back as read.
        if (!has_include(lines))
            return to_string_list(&lines);
        line_vector out;
        if (!expand_includes(std::move(lines), &out))
            return nullptr;
        return to_string_list(&out);
    });
}

// Matches the comment lines that include expansion writes, so true means the list came from an
// expanded read.
QX_EXPORT bool iniHasInclude(const string_list list) noexcept {
    for (size_t i = 0; list && list[i]; ++i)
        if (strncasecmp(list[i], "; !include ", 11) == 0)
            return true;
    return false;
}

QX_EXPORT bool iniWriteFile(FILE *stream, const string_list list) noexcept {
    if (!stream)
        return false;
    // Writing from the start and truncating afterwards means a shorter text leaves no tail of the
    // old one.
    rewind(stream);
    size_t written = 0, count = line_count(list);
    for (; written < count; ++written)
        if (fputs(list[written], stream) == EOF || fputc('\n', stream) == EOF)
            break;
    // A full disk shows only when the buffer is flushed: that is a failed write too.
    bool flushed = fflush(stream) == 0;
    // The position after the flush is the end of the new text and is where the file is cut.
    long pos = ftell(stream);
    bool truncated = pos >= 0 && ftruncate(fileno(stream), pos) == 0;
    // Leaves the stream at the end, after the text just written.
    fseek(stream, 0, SEEK_END);
    return flushed && truncated && written == count;
}

// Only algorithm 0 has a name; any other number gives null.
QX_EXPORT const char *iniCryptGetAlgoName(int algorithm) noexcept {
    return algorithm == 0 ? "NONE" : nullptr;
}

// Every name, including null, maps to algorithm 0.
QX_EXPORT int iniCryptGetAlgoFromName(const char *name) noexcept {
    (void)name;
    return 0;
}

QX_EXPORT string_list iniReadEncryptedFile(FILE *stream) noexcept {
    if (!stream)
        return nullptr;
    rewind(stream);
    char first[sizeof encrypted_mark];
    // fgets reads at most the mark's length, enough to compare it; a file starting with the mark
    // gives null, since it cannot be decrypted, and the plain read rewinds again.
    if (fgets(first, sizeof first, stream) &&
        strncmp(first, encrypted_mark, sizeof encrypted_mark - 1) == 0)
        return nullptr;
    return iniReadFile(stream);
}

// Writes the text unencrypted.
QX_EXPORT bool iniWriteEncryptedFile(FILE *stream, const string_list list) noexcept {
    return iniWriteFile(stream, list);
}

} // extern "C"

// ---- the sorted section index --------------------------------------------------------------

struct ini_fast_index {
    // Names in text order, ended by {nullptr, 0}, kept for every header, including duplicates that
    // dedupe later drops; null unless an ordered parse was asked for.
    ini_lv_string *ordered;
    size_t first; // usable records: first..last
    size_t last;
    // The records follow this header in the same block.
    size_t count;
};

namespace {

constexpr size_t first_block = 4096;

// Records start right after the header, so the header and the records are freed as one block.
ini_fp_section *records(ini_fast_index *x) { return reinterpret_cast<ini_fp_section *>(x + 1); }

size_t capacity(size_t block) { return (block - sizeof(ini_fast_index)) / sizeof(ini_fp_section); }

// Sort order: the root first, then names without letter case over the shorter length, a name
// before a longer one that begins with it.
int compare_names(const char *a, size_t alen, const char *b, size_t blen) {
    // Only the root has a null name, so it sorts before every named section; two nulls are equal.
    if (!a || !b)
        return a ? 1 : b ? -1 : 0;
    int r = strncasecmp(a, b, std::min(alen, blen));
    if (r)
        return r;
    // Equal over the shorter length means the shorter sorts first, for example "ab" before "ABC".
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// Frees each record's pointer array but not the strings, which still belong to the caller's list.
void free_index(ini_fast_index *x) {
    for (size_t i = 0; i < x->count; ++i)
        free(records(x)[i].lines);
    free(x->ordered);
    free(x);
}

// Bisection over the usable range; the record index, or npos.
size_t find_record(ini_fast_index *x, const char *name, size_t len) {
    if (!x || x->count == 0)
        return npos;
    // The whole window is searched; a taken record inside it can still be found and is then
    // refused by take_record.
    size_t lo = x->first, hi = x->last + 1;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const ini_fp_section &r = records(x)[mid];
        int c = compare_names(r.name, r.name_len, name, len);
        if (c == 0)
            return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return npos;
}

string_list take_record(ini_fast_index *x, size_t i, bool cut) {
    // Only records inside the window that are not yet taken are handed back; without cut, the same
    // record can be fetched again and again.
    if (i == npos || i < x->first || i > x->last)
        return nullptr;
    ini_fp_section &r = records(x)[i];
    if (r.taken)
        return nullptr;
    if (cut) {
        r.taken = true;
        // The window shrinks from both ends past taken records, for example with records 0 and 1
        // taken, first moves to 2; first stops at the last record and last stops at first, so the
        // window never becomes empty.
        while (x->first <= x->last && records(x)[x->first].taken && x->first < x->count - 1)
            ++x->first;
        while (x->last > x->first && records(x)[x->last].taken)
            --x->last;
    }
    // The array still belongs to the index and is freed with it.
    return r.lines;
}

ini_fast_index *fast_parse(const string_list list, bool ordered) {
    size_t block = first_block;
    auto *x = static_cast<ini_fast_index *>(calloc(1, block));
    if (!x)
        return nullptr;
    // One bucket per record, where bucket 0 collects the lines before the first header.
    std::vector<std::vector<char *>> lines(1);
    std::vector<ini_lv_string> order;
    x->count = 1; // the root: no name, position 0
    bool ok = true;
    for (size_t i = 0; ok && list && list[i]; ++i) {
        // Blank lines and ';' comments are dropped; other lines are stored as the caller's own
        // untrimmed pointers, so the list must outlive the index.
        std::string_view v = trim_left(list[i]);
        if (v.empty() || v[0] == ';')
            continue;
        if (v[0] != '[') {
            lines.back().push_back(list[i]);
            continue;
        }
        std::string_view t = trim_right(v);
        // A line starting with '[' but not ending with ']' after trimming, such as "[a", belongs
        // to no section and is dropped.
        if (t.size() < 2 || t.back() != ']')
            continue;
        // Doubling the block moves it, so x and any record references are taken again only after
        // this point.
        if (x->count == capacity(block)) {
            auto *grown = static_cast<ini_fast_index *>(realloc(x, block * 2));
            if (!grown) {
                ok = false;
                break;
            }
            x = grown;
            block *= 2;
        }
        ini_fp_section &r = records(x)[x->count];
        // The name points into the caller's line just after '[', with its length excluding both
        // brackets; the position is the header's place in the text.
        r = ini_fp_section{t.data() + 1, t.size() - 2, nullptr, 0, x->count, false};
        if (ordered)
            order.push_back({r.name, r.name_len});
        ++x->count;
        lines.emplace_back();
    }
    for (size_t i = 0; ok && i < x->count; ++i) {
        ini_fp_section &r = records(x)[i];
        r.line_count = lines[i].size();
        r.lines = static_cast<char **>(malloc((lines[i].size() + 1) * sizeof(char *)));
        if (!r.lines) {
            ok = false;
            break;
        }
        std::copy(lines[i].begin(), lines[i].end(), r.lines);
        r.lines[lines[i].size()] = nullptr;
    }
    if (ok && ordered) {
        x->ordered =
            static_cast<ini_lv_string *>(malloc((order.size() + 1) * sizeof(ini_lv_string)));
        ok = x->ordered != nullptr;
        if (ok) {
            std::copy(order.begin(), order.end(), x->ordered);
            x->ordered[order.size()] = ini_lv_string{nullptr, 0};
        }
    }
    if (!ok) {
        free_index(x);
        return nullptr;
    }
    ini_fp_section *r = records(x);
    // Index 0 is left out so the root stays first; because std::sort is not stable, ties are
    // broken by position to keep duplicates in text order.
    std::sort(r + 1, r + x->count, [](const ini_fp_section &a, const ini_fp_section &b) {
        int c = compare_names(a.name, a.name_len, b.name, b.name_len);
        return c ? c < 0 : a.position < b.position;
    });
    // Of equal names only the first in the text stays.
    size_t kept = 1;
    for (size_t i = 1; i < x->count; ++i) {
        // kept > 1 keeps the root out of the comparison; a later duplicate such as "[A]" after
        // "[a]" loses its lines here.
        if (kept > 1 &&
            compare_names(r[kept - 1].name, r[kept - 1].name_len, r[i].name, r[i].name_len) == 0) {
            free(r[i].lines);
            continue;
        }
        r[kept++] = r[i];
    }
    x->count = kept;
    x->first = 0;
    x->last = kept - 1;
    return x;
}

} // namespace

extern "C" {

QX_EXPORT ini_fast_index *iniFastParseSections(const string_list list, bool ordered) noexcept {
    return no_throw<ini_fast_index *>(nullptr, [&] { return fast_parse(list, ordered); });
}

QX_EXPORT string_list iniGetFastParsedSectionLV(ini_fast_index *index, const char *name,
                                                size_t name_len, bool cut) noexcept {
    if (!index)
        return nullptr;
    // A null name searches with length 0, which compares equal only to the root's null name.
    return take_record(index, find_record(index, name, name ? name_len : 0), cut);
}

QX_EXPORT string_list iniGetFastParsedSection(ini_fast_index *index, const char *name,
                                              bool cut) noexcept {
    return iniGetFastParsedSectionLV(index, name, name ? strlen(name) : 0, cut);
}

QX_EXPORT ini_fp_section **iniGetFastParsedSectionList(ini_fast_index *index, const char *prefix,
                                                       unsigned *count) noexcept {
    if (count)
        *count = 0;
    if (!index)
        return nullptr;
    std::string_view want = prefix ? prefix : "";
    std::vector<ini_fp_section *> found;
    // Only the window is scanned, so records cut from its ends are not listed.
    for (size_t i = index->first; i <= index->last && i < index->count; ++i) {
        ini_fp_section &r = records(index)[i];
        // The root has no name and is skipped; matches come out in sorted order.
        if (r.name && !r.taken && prefix_nocase(std::string_view(r.name, r.name_len), want))
            found.push_back(&r);
    }
    // The array holds pointers into the index and must not be used after iniFreeFastParse; it is
    // freed with iniFastParsedSectionListFree.
    auto **out =
        static_cast<ini_fp_section **>(malloc((found.size() + 1) * sizeof(ini_fp_section *)));
    if (!out)
        return nullptr;
    std::copy(found.begin(), found.end(), out);
    out[found.size()] = nullptr;
    if (count)
        *count = static_cast<unsigned>(found.size());
    return out;
}

QX_EXPORT ini_lv_string *iniGetFastParsedSectionOrderedList(ini_fast_index *index) noexcept {
    // The array belongs to the index and is freed with it.
    return index ? index->ordered : nullptr;
}

QX_EXPORT void iniFastParsedSectionListFree(ini_fp_section **list) noexcept { free(list); }

QX_EXPORT void iniFreeFastParse(ini_fast_index *index) noexcept {
    if (index)
        free_index(index);
}

} // extern "C"
