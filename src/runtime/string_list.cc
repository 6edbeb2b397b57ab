// The strList family: NULL-terminated heap arrays of heap strings, and flat string blocks.
#include "quillexcore/string_list.h"
#include "quillexcore/runtime_strings.h"
#include "runtime/runtime_internal.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// A null list counts as 0 entries.
size_t count_of(const string_list list) {
    size_t n = 0;
    if (list)
        while (list[n])
            ++n;
    return n;
}

// Resolves -1 (the last entry); SIZE_MAX when there is no such entry.
size_t entry_index(const string_list list, size_t index) {
    size_t n = count_of(list);
    if (index == STR_LIST_LAST_INDEX)
        return n ? n - 1 : STR_LIST_LAST_INDEX;
    return index < n ? index : STR_LIST_LAST_INDEX;
}

// Stores str (already owned) after the last entry. The array grows to exactly count + 2 slots.
char *store_at_end(string_list *list, char *str) {
    size_t n = count_of(*list);
    // The array is reallocated on every call, and a null *list works as an empty one because
    // realloc of null allocates. On failure the list is unchanged and the caller still owns str.
    auto **grown = static_cast<char **>(realloc(*list, (n + 2) * sizeof(char *)));
    if (!grown)
        return nullptr;
    grown[n] = str;
    grown[n + 1] = nullptr;
    *list = grown;
    return str;
}

// Inserts str (already owned) before entry index (index == count appends).
char *store_before(string_list *list, char *str, size_t index) {
    size_t n = count_of(*list);
    if (index == STR_LIST_LAST_INDEX)
        index = n;
    if (index > n)
        return nullptr;
    auto **grown = static_cast<char **>(realloc(*list, (n + 2) * sizeof(char *)));
    if (!grown)
        return nullptr;
    // Entries index..n-1 move up one slot before the new one goes in. Inserting "x" at 1 into
    // ["a","b"] moves "b" to slot 2, stores "x" in slot 1 and NULL in slot 3.
    memmove(grown + index + 1, grown + index, (n - index) * sizeof(char *));
    grown[index] = str;
    grown[n + 1] = nullptr;
    *list = grown;
    return str;
}

char *vformat(const char *format, va_list ap) {
    char *text = nullptr;
    // vasprintf allocates the text, so it can go into the list without another copy.
    if (vasprintf(&text, format, ap) < 0)
        return nullptr;
    return text;
}

void sort_list(string_list list, int (*cmp)(const void *, const void *)) {
    size_t n = count_of(list);
    // qsort hands the comparator pointers to the char * slots, which is the form the
    // strListCompare functions take.
    if (n > 1)
        qsort(list, n, sizeof(char *), cmp);
}

// Deletes the entries for which drop() is true, keeping the order of the rest.
template <typename Pred> size_t compact(string_list list, Pred drop) {
    if (!list)
        return 0;
    size_t out = 0;
    for (size_t i = 0; list[i]; ++i) {
        if (drop(i, list[i]))
            free(list[i]);
        else
            list[out++] = list[i];
    }
    list[out] = nullptr;
    return out;
}

void shrink_to_count(string_list *list) {
    size_t n = count_of(*list);
    // A failed shrink keeps the larger block, which is still a valid list.
    auto **smaller = static_cast<char **>(realloc(*list, (n + 1) * sizeof(char *)));
    if (smaller)
        *list = smaller;
}

} // namespace

extern "C" {

QX_EXPORT string_list strListInit(void) noexcept {
    // The single slot holds the terminator, giving an empty list that is distinct from a null one.
    auto **list = static_cast<char **>(malloc(sizeof(char *)));
    if (list)
        list[0] = nullptr;
    return list;
}

QX_EXPORT size_t strListCount(const string_list list) noexcept { return count_of(list); }

// A null list and an empty list both count as empty.
QX_EXPORT bool strListIsEmpty(const string_list list) noexcept { return !list || !list[0]; }

// Pointers are compared, not text, so this finds the very string that a call such as strListAppend
// returned.
QX_EXPORT int strListIndexOf(const string_list list, const char *str) noexcept {
    if (!list)
        return -1;
    for (size_t i = 0; list[i]; ++i)
        if (list[i] == str)
            return static_cast<int>(i);
    return -1;
}

// Text is compared, and the index of the first match is returned.
QX_EXPORT int strListFind(const string_list list, const char *str, bool case_sensitive) noexcept {
    if (!list || !str)
        return -1;
    for (size_t i = 0; list[i]; ++i)
        if ((case_sensitive ? strcmp(list[i], str) : strcasecmp(list[i], str)) == 0)
            return static_cast<int>(i);
    return -1;
}

// Callers pass -1 or the current count; any other index is taken as the end, so that a wrong
// index can never leave uninitialised slots in the array.
QX_EXPORT char *strListAppend(string_list *list, const char *str, size_t index) noexcept {
    (void)index;
    if (!list || !str)
        return nullptr;
    // The list keeps its own copy, so str stays the caller's. If the array cannot grow, the copy
    // is freed and the list is unchanged.
    char *copy = strdup(str);
    if (!copy)
        return nullptr;
    if (!store_at_end(list, copy)) {
        free(copy);
        return nullptr;
    }
    return copy;
}

// The pointer itself is stored, so the list takes ownership and strListFree will free() it. On
// failure null is returned and str stays with the caller.
QX_EXPORT char *strListAnnex(string_list *list, const char *str, size_t index) noexcept {
    (void)index;
    if (!list || !str)
        return nullptr;
    return store_at_end(list, const_cast<char *>(str));
}

// Stops at the first failed copy. The result is the list's total count, not the number added.
QX_EXPORT size_t strListAppendList(string_list *list, const string_list add) noexcept {
    if (list && add)
        for (size_t i = 0; add[i]; ++i)
            if (!strListAppend(list, add[i], STR_LIST_LAST_INDEX))
                break;
    return list ? count_of(*list) : 0;
}

QX_EXPORT char *strListAppendFormat(string_list *list, const char *format, ...) noexcept {
    if (!list)
        return nullptr;
    va_list ap;
    va_start(ap, format);
    char *text = vformat(format, ap);
    va_end(ap);
    if (!text)
        return nullptr;
    // The vasprintf buffer is stored as it is, and freed here only if the array cannot grow.
    if (!store_at_end(list, text)) {
        free(text);
        return nullptr;
    }
    return text;
}

QX_EXPORT char *strListInsert(string_list *list, const char *str, size_t index) noexcept {
    if (!list || !str)
        return nullptr;
    bool created = false;
    // A null list is created here and freed again if the insert fails, so *list ends up null as
    // before.
    if (!*list) {
        if (!(*list = strListInit()))
            return nullptr;
        created = true;
    }
    char *copy = strdup(str);
    // store_before refuses an index beyond the count, so only -1 or 0..count can succeed.
    if (copy && store_before(list, copy, index))
        return copy;
    free(copy);
    if (created)
        strListFree(list);
    return nullptr;
}

QX_EXPORT char *strListInsertFormat(string_list *list, size_t index, const char *format,
                                    ...) noexcept {
    if (!list)
        return nullptr;
    // Unlike strListInsert, a list created here stays, empty, if formatting or inserting fails.
    if (!*list && !(*list = strListInit()))
        return nullptr;
    va_list ap;
    va_start(ap, format);
    char *text = vformat(format, ap);
    va_end(ap);
    if (!text)
        return nullptr;
    if (!store_before(list, text, index)) {
        free(text);
        return nullptr;
    }
    return text;
}

QX_EXPORT size_t strListInsertList(string_list *list, const string_list add,
                                   size_t index) noexcept {
    if (!list || !add)
        return 0;
    if (index == STR_LIST_LAST_INDEX)
        index = count_of(*list);
    size_t done = 0;
    // Each string goes in at index + done, so the added strings keep their order. Adding ["x","y"]
    // at 1 to ["a","b"] gives ["a","x","y","b"]; the result is how many went in.
    for (; add[done]; ++done)
        if (!strListInsert(list, add[done], index + done))
            break;
    return done;
}

QX_EXPORT size_t strListMerge(string_list *list, string_list add) noexcept {
    if (!list || !add)
        return 0;
    size_t done = 0;
    for (; add[done]; ++done)
        if (!store_at_end(list, add[done]))
            break;
    return done;
}

QX_EXPORT char *strListReplace(const string_list list, size_t index, const char *str) noexcept {
    if (!str)
        return nullptr;
    size_t i = entry_index(list, index);
    if (i == STR_LIST_LAST_INDEX)
        return nullptr;
    // The entry is reallocated in place, so earlier pointers to it may no longer be valid. On
    // failure the old entry stays.
    auto *buf = static_cast<char *>(realloc(list[i], strlen(str) + 1));
    if (!buf)
        return nullptr;
    strcpy(buf, str);
    list[i] = buf;
    return buf;
}

QX_EXPORT char *strListRemove(string_list *list, size_t index) noexcept {
    if (!list)
        return nullptr;
    // Index -1 removes the last entry.
    size_t i = entry_index(*list, index);
    if (i == STR_LIST_LAST_INDEX)
        return nullptr;
    size_t n = count_of(*list);
    char *removed = (*list)[i];
    // With 3 entries and i = 0, this moves "b", "c" and the NULL.
    memmove(*list + i, *list + i + 1, (n - i) * sizeof(char *)); // the NULL moves down too
    // The caller owns the returned string and must free it. A failed shrink leaves a larger array
    // that is still valid.
    shrink_to_count(list);
    return removed;
}

QX_EXPORT bool strListDelete(string_list *list, size_t index) noexcept {
    char *s = strListRemove(list, index);
    // free(nullptr) does nothing, so a missing index frees nothing and returns false.
    free(s);
    return s != nullptr;
}

// Neither reallocates the array nor frees the strings. Index -1 means the last entry (0 on an
// empty list), and a count of 0 is accepted.
QX_EXPORT bool strListFastRemove(string_list list, size_t index, size_t count) noexcept {
    size_t n = count_of(list);
    if (index == STR_LIST_LAST_INDEX)
        index = n ? n - 1 : 0;
    if (index > n || count > n - index)
        return false;
    // The +1 carries the terminator. With 5 entries, index 1 and count 2, entries 3, 4 and the
    // NULL move to slots 1 to 3.
    memmove(list + index, list + index + count, (n - index - count + 1) * sizeof(char *));
    return true;
}

QX_EXPORT bool strListFastDelete(string_list list, size_t index, size_t count) noexcept {
    size_t n = count_of(list);
    if (index == STR_LIST_LAST_INDEX)
        index = n ? n - 1 : 0;
    if (index > n || count > n - index)
        return false;
    // The strings are freed before their slots are overwritten by the move.
    for (size_t i = 0; i < count; ++i)
        free(list[index + i]);
    return strListFastRemove(list, index, count);
}

// The array remains with every slot null, so it reads as empty and still has to be freed.
QX_EXPORT void strListFastDeleteAll(string_list list) noexcept { strListFreeStrings(list); }

QX_EXPORT bool strListSwap(const string_list list, size_t index1, size_t index2) noexcept {
    size_t a = entry_index(list, index1), b = entry_index(list, index2);
    // A missing index, or swapping an entry with itself, returns false.
    if (a == STR_LIST_LAST_INDEX || b == STR_LIST_LAST_INDEX || a == b)
        return false;
    char *t = list[a];
    list[a] = list[b];
    list[b] = t;
    return true;
}

QX_EXPORT size_t strListModifyEach(const string_list list,
                                   char *(*modify)(size_t index, char *str, void *data),
                                   void *data) noexcept {
    if (!list || !modify)
        return 0;
    size_t i = 0;
    for (; list[i]; ++i) {
        // Returning null or the same pointer keeps the entry. Any other pointer is copied with
        // strdup, so the callback may return a buffer it owns. The result is the index reached:
        // the count when all are done, or where a copy failed.
        char *result = modify(i, list[i], data);
        if (!result || result == list[i])
            continue;
        char *copy = strdup(result);
        if (!copy)
            break;
        free(list[i]);
        list[i] = copy;
    }
    return i;
}

// Frees every string and the array, then nulls *list, so a second call on the same variable does
// nothing.
QX_EXPORT void strListFree(string_list *list) noexcept {
    if (!list || !*list)
        return;
    strListFreeStrings(*list);
    free(*list);
    *list = nullptr;
}

QX_EXPORT void strListFreeStrings(string_list list) noexcept {
    if (!list)
        return;
    for (size_t i = 0; list[i]; ++i) {
        // Each slot is nulled too, so the list reads as empty afterwards.
        free(list[i]);
        list[i] = nullptr;
    }
}

// text is changed in place, with delimiters replaced by NULs. Runs of delimiters give no empty
// items, so "a,,b" split on "," gives ["a","b"]. Items are appended to an existing list; with a
// null list pointer, the caller owns the returned list.
QX_EXPORT string_list strListSplit(string_list *list, char *text, const char *delimiters) noexcept {
    string_list local = nullptr;
    string_list *target = list ? list : &local;
    if (!*target && !(*target = strListInit()))
        return nullptr;
    if (!text || !delimiters)
        return *target;
    char *save = nullptr;
    for (char *tok = strtok_r(text, delimiters, &save); tok;
         tok = strtok_r(nullptr, delimiters, &save))
        if (!strListAppend(target, tok, STR_LIST_LAST_INDEX))
            break;
    return *target;
}

QX_EXPORT string_list strListSplitCopy(string_list *list, const char *text,
                                       const char *delimiters) noexcept {
    // The copy leaves text untouched. If it cannot be made, the existing list is returned
    // unchanged.
    char *copy = text ? strdup(text) : nullptr;
    if (text && !copy)
        return list ? *list : nullptr;
    string_list result = strListSplit(list, copy, delimiters);
    free(copy);
    return result;
}

QX_EXPORT string_list strListSplitNew(string_list *list, char *text,
                                      const char *delimiters) noexcept {
    // Only the strings are freed; the old array is reused, so the split starts from an empty list.
    if (list)
        strListFreeStrings(*list);
    return strListSplit(list, text, delimiters);
}

// Unlike strListSplit, every delimiter ends an item, so empty items stay: "a,,b" gives
// ["a","","b"] and ",a" gives ["","a"]. A final delimiter adds nothing, so "a," gives ["a"], and
// empty text adds no items.
QX_EXPORT string_list strListDivide(string_list *list, char *text,
                                    const char *delimiters) noexcept {
    string_list local = nullptr;
    string_list *target = list ? list : &local;
    if (!*target && !(*target = strListInit()))
        return nullptr;
    if (!text || !delimiters)
        return *target;
    char *item = text;
    while (*item) {
        size_t len = strcspn(item, delimiters);
        bool last = item[len] == '\0';
        item[len] = '\0';
        if (!strListAppend(target, item, STR_LIST_LAST_INDEX))
            break;
        if (last)
            break;
        item += len + 1;
    }
    return *target;
}

QX_EXPORT char *strListCombine(const string_list list, char *buffer, size_t size,
                               const char *separator) noexcept {
    if (size == 0)
        return nullptr;
    // A buffer allocated here must be freed by the caller. Clearing it means the result is
    // terminated even when no entry is written.
    if (!buffer && !(buffer = static_cast<char *>(malloc(size))))
        return nullptr;
    memset(buffer, 0, size);
    if (!separator)
        separator = "";
    size_t used = 0;
    // Entries are added until used reaches size - 1 or safe_snprintf reports nothing written; the
    // separator defaults to none.
    for (size_t i = 0; list && list[i] && used < size - 1; ++i) {
        int n = safe_snprintf(buffer + used, size - used, "%s%s", i ? separator : "", list[i]);
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
    }
    return buffer;
}

// The default separator is ", ". An entry that does not fit whole is left out along with all later
// ones. With size 8, ["ab","cd","ef"] gives "ab, cd", because adding ", ef" would need 11 bytes.
QX_EXPORT char *strListJoin(const string_list list, char *buffer, size_t size,
                            const char *separator) noexcept {
    if (!buffer || size == 0)
        return nullptr;
    if (!separator)
        separator = ", ";
    buffer[0] = '\0';
    size_t used = 0, seplen = strlen(separator);
    for (size_t i = 0; list && list[i]; ++i) {
        size_t add = (i ? seplen : 0) + strlen(list[i]);
        if (used + add + 1 > size)
            break;
        if (i) {
            memcpy(buffer + used, separator, seplen);
            used += seplen;
        }
        strcpy(buffer + used, list[i]);
        used += strlen(list[i]);
    }
    return buffer;
}

// Alpha ignores case and AlphaCase respects it; the Reverse forms swap the arguments. Each takes
// pointers to list slots, as qsort passes them.
QX_EXPORT int strListCompareAlpha(const void *a, const void *b) noexcept {
    return strcasecmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}
QX_EXPORT int strListCompareAlphaReverse(const void *a, const void *b) noexcept {
    return strcasecmp(*static_cast<char *const *>(b), *static_cast<char *const *>(a));
}
QX_EXPORT int strListCompareAlphaCase(const void *a, const void *b) noexcept {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}
QX_EXPORT int strListCompareAlphaCaseReverse(const void *a, const void *b) noexcept {
    return strcmp(*static_cast<char *const *>(b), *static_cast<char *const *>(a));
}

QX_EXPORT void strListSortAlpha(string_list list) noexcept { sort_list(list, strListCompareAlpha); }
QX_EXPORT void strListSortAlphaReverse(string_list list) noexcept {
    sort_list(list, strListCompareAlphaReverse);
}
QX_EXPORT void strListSortAlphaCase(string_list list) noexcept {
    sort_list(list, strListCompareAlphaCase);
}
QX_EXPORT void strListSortAlphaCaseReverse(string_list list) noexcept {
    sort_list(list, strListCompareAlphaCaseReverse);
}

// Makes a deep copy. Any failed copy frees what was built and returns null, and a null list also
// gives null.
QX_EXPORT string_list strListDup(const string_list list) noexcept {
    if (!list)
        return nullptr;
    string_list copy = strListInit();
    if (!copy)
        return nullptr;
    for (size_t i = 0; list[i]; ++i) {
        if (!strListAppend(&copy, list[i], i)) {
            strListFree(&copy);
            return nullptr;
        }
    }
    return copy;
}

// A NULL list compares as an empty one.
QX_EXPORT int strListCmp(const string_list list1, const string_list list2) noexcept {
    // Both sides are copied and sorted case-sensitively, so entry order does not matter and
    // ["b","a"] equals ["a","b"]. The callers' lists are not changed.
    string_list a = list1 ? strListDup(list1) : strListInit();
    string_list b = list2 ? strListDup(list2) : strListInit();
    int result = 0;
    if (!a || !b) {
        result = a ? 1 : -1;
    } else {
        strListSortAlphaCase(a);
        strListSortAlphaCase(b);
        size_t i = 0;
        for (; a[i] && b[i]; ++i)
            if ((result = strcmp(a[i], b[i])) != 0)
                break;
        // When one list is a prefix of the other, the longer one sorts after: ["a"] against
        // ["a","b"] gives -1.
        if (result == 0 && (a[i] || b[i]))
            result = a[i] ? 1 : -1;
    }
    strListFree(&a);
    strListFree(&b);
    return result;
}

QX_EXPORT string_list strListReadFile(FILE *stream, string_list *list,
                                      size_t max_line_len) noexcept {
    // A max_line_len of 0 means 2048, and the +1 is for the NUL that fgets adds. Sizes beyond
    // INT32_MAX are refused because fgets takes an int. Each entry keeps its line ending, and a
    // longer line is split over several entries.
    size_t bufsize = (max_line_len ? max_line_len : 2048) + 1;
    if (!stream || bufsize > static_cast<size_t>(INT32_MAX))
        return nullptr;
    string_list local = nullptr;
    string_list *target = list ? list : &local;
    if (!*target && !(*target = strListInit()))
        return nullptr;
    auto *buf = static_cast<char *>(malloc(bufsize));
    bool complete = buf != nullptr;
    while (complete) {
        if (!fgets(buf, static_cast<int>(bufsize), stream)) {
            complete = !ferror(stream);
            break;
        }
        if (!strListAppend(target, buf, STR_LIST_LAST_INDEX))
            complete = false;
    }
    free(buf);
    // On a read error or a failed copy, a list made here is freed. Lines already added to a
    // caller's list stay there, even though null is returned.
    if (!complete) {
        if (!list)
            strListFree(&local);
        return nullptr;
    }
    return *target;
}

QX_EXPORT size_t strListInsertFile(FILE *stream, string_list *list, size_t index,
                                   size_t max_line_len) noexcept {
    // The file is read into a temporary list whose strings are copied in at index. The result is
    // the number inserted, or 0 when reading failed.
    string_list read = strListReadFile(stream, nullptr, max_line_len);
    if (!read)
        return 0;
    size_t n = strListInsertList(list, read, index);
    strListFree(&read);
    return n;
}

QX_EXPORT size_t strListWriteFile(FILE *stream, const string_list list,
                                  const char *separator) noexcept {
    size_t written = 0;
    if (!stream || !list)
        return 0;
    // The separator follows every entry, the last one included; a null separator writes entries
    // back to back. The count stops at the first failure and leaves out an entry whose separator
    // failed.
    for (; list[written]; ++written) {
        if (fputs(list[written], stream) == EOF)
            break;
        if (separator && fputs(separator, stream) == EOF)
            break;
    }
    return written;
}

// A block is a run of NUL-terminated strings ended by an empty one, and the length counts the
// final NUL, so "ab\0c\0\0" gives 6. An empty block gives 2, matching what strListAppendBlock
// makes, and null gives 0.
QX_EXPORT size_t strListBlockLength(const char *block) noexcept {
    if (!block)
        return 0;
    size_t len = 0;
    while (block[len]) // each string with its NUL, until an empty one
        len += strlen(block + len) + 1;
    return len == 0 ? 2 : len + 1;
}

QX_EXPORT char *strListCopyBlock(const char *block) noexcept {
    size_t len = strListBlockLength(block);
    // A null block gives null.
    if (len == 0)
        return nullptr;
    auto *copy = static_cast<char *>(malloc(len));
    if (copy)
        memcpy(copy, block, len);
    return copy;
}

// The block is reallocated, so the old pointer must not be used afterwards, and on failure it is
// freed and null is returned. Appending ["c"] to "ab\0\0" makes 6 bytes: "ab\0c\0\0".
QX_EXPORT char *strListAppendBlock(char *block, const string_list list) noexcept {
    // Length of the strings already in the block, without the final NUL(s).
    size_t used = 0;
    if (block)
        while (block[used])
            used += strlen(block + used) + 1;
    size_t add = 0;
    for (size_t i = 0; list && list[i]; ++i)
        if (list[i][0])
            add += strlen(list[i]) + 1;
    size_t total = used + add;
    // An empty result still gets 2 bytes, to hold the two NULs set below.
    auto *grown = static_cast<char *>(realloc(block, (total ? total + 1 : 2)));
    if (!grown) {
        free(block);
        return nullptr;
    }
    for (size_t i = 0; list && list[i]; ++i) {
        if (!list[i][0])
            continue; // an empty string would end the block
        size_t n = strlen(list[i]) + 1;
        memcpy(grown + used, list[i], n);
        used += n;
    }
    grown[used] = '\0';
    // An empty block is written as two NULs.
    if (used == 0)
        grown[1] = '\0';
    return grown;
}

QX_EXPORT char *strListCreateBlock(const string_list list) noexcept {
    return strListAppendBlock(nullptr, list);
}

QX_EXPORT void strListFreeBlock(char *block) noexcept { free(block); }

// These truncation helpers return the number of entries they went through.
QX_EXPORT size_t strListTruncateTrailingWhitespaces(string_list list) noexcept {
    size_t i = 0;
    for (; list && list[i]; ++i)
        truncsp(list[i]);
    return i;
}

QX_EXPORT size_t strListTruncateTrailingLineEndings(string_list list) noexcept {
    size_t i = 0;
    for (; list && list[i]; ++i)
        truncnl(list[i]);
    return i;
}

// Each string is cut at its first character from set, so "key=value" with "=" becomes "key". A
// null set changes nothing, but the count is still returned.
QX_EXPORT size_t strListTruncateStrings(string_list list, const char *set) noexcept {
    size_t i = 0;
    for (; list && list[i]; ++i)
        if (set)
            list[i][strcspn(list[i], set)] = '\0';
    return i;
}

// Every character from set is removed in place, so "a-b-c" with "-" becomes "abc".
QX_EXPORT size_t strListStripStrings(string_list list, const char *set) noexcept {
    size_t i = 0;
    for (; list && list[i]; ++i) {
        if (!set)
            continue;
        char *out = list[i];
        for (const char *in = list[i]; *in; ++in)
            if (!strchr(set, *in))
                *out++ = *in;
        *out = '\0';
    }
    return i;
}

// The first of each group of equal strings stays and later ones are freed. Without case
// sensitivity, ["a","A","b","a"] becomes ["a","b"]; each removal moves the rest of the list down.
QX_EXPORT size_t strListDedupe(string_list *list, bool case_sensitive) noexcept {
    if (!list || !*list)
        return 0;
    string_list l = *list;
    for (size_t i = 0; l[i]; ++i) {
        for (size_t j = i + 1; l[j];) {
            bool same = case_sensitive ? strcmp(l[i], l[j]) == 0 : strcasecmp(l[i], l[j]) == 0;
            if (same) {
                free(l[j]);
                memmove(l + j, l + j + 1, (count_of(l + j + 1) + 1) * sizeof(char *));
            } else {
                ++j;
            }
        }
    }
    shrink_to_count(list);
    return count_of(*list);
}

QX_EXPORT size_t strListDeleteBlanks(string_list *list) noexcept {
    if (!list || !*list)
        return 0;
    // The result is the number of entries left after the array is shrunk.
    size_t n = compact(*list, [](size_t, const char *s) { return s[0] == '\0'; });
    shrink_to_count(list);
    return n;
}

QX_EXPORT size_t strListFastDeleteBlanks(string_list list) noexcept {
    // The array keeps its size; only the blank strings are freed.
    return compact(list, [](size_t, const char *s) { return s[0] == '\0'; });
}

} // extern "C"
