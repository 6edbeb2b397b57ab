/* string_list: a NULL-terminated heap array of heap strings, handed around as the address of its
 * first slot. Operations that may move the array take the address of the caller's pointer.
 * Index -1 means the last entry (reading, replacing, removing, swapping) or the place after it
 * (appending). A NULL list reads as empty. */
#ifndef QUILLEXCORE_STRING_LIST_H
#define QUILLEXCORE_STRING_LIST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include "quillexcore/qx_export.h"

QX_EXTERN_C_BEGIN

typedef char **string_list;

/* This is the index -1 of the header's opening comment, written as a size_t; with a 64-bit size_t
   it equals 18446744073709551615. */
#define STR_LIST_LAST_INDEX ((size_t)-1)

QX_EXPORT string_list strListInit(void) QX_NOEXCEPT;
/* Under the header's rule that a NULL list reads as empty, a NULL list gives a count of 0. */
QX_EXPORT size_t strListCount(const string_list list) QX_NOEXCEPT;
QX_EXPORT bool strListIsEmpty(const string_list list) QX_NOEXCEPT;
QX_EXPORT int strListIndexOf(const string_list list, const char *str) QX_NOEXCEPT;
QX_EXPORT int strListFind(const string_list list, const char *str, bool case_sensitive) QX_NOEXCEPT;

/* The list is passed by address because the array may move; with index STR_LIST_LAST_INDEX the new
   string goes after the last entry, so appending to {"a", "b"} gives {"a", "b", new}. */
QX_EXPORT char *strListAppend(string_list *list, const char *str, size_t index) QX_NOEXCEPT;
QX_EXPORT char *strListAnnex(string_list *list, const char *str, size_t index) QX_NOEXCEPT;
QX_EXPORT size_t strListAppendList(string_list *list, const string_list add) QX_NOEXCEPT;
/* The format attribute lets the compiler check the variable arguments against the printf-style
   format in parameter 2. */
QX_EXPORT char *strListAppendFormat(string_list *list, const char *format, ...) QX_NOEXCEPT
    __attribute__((format(printf, 2, 3)));
QX_EXPORT char *strListInsert(string_list *list, const char *str, size_t index) QX_NOEXCEPT;
/* Here the format is parameter 3 and its arguments start at parameter 4, because the index comes
   before the format. */
QX_EXPORT char *strListInsertFormat(string_list *list, size_t index, const char *format,
                                    ...) QX_NOEXCEPT __attribute__((format(printf, 3, 4)));
QX_EXPORT size_t strListInsertList(string_list *list, const string_list add,
                                   size_t index) QX_NOEXCEPT;
QX_EXPORT size_t strListMerge(string_list *list, string_list add) QX_NOEXCEPT;
/* The list is passed by value, so the array never moves; index -1 replaces the last entry. */
QX_EXPORT char *strListReplace(const string_list list, size_t index, const char *str) QX_NOEXCEPT;
QX_EXPORT char *strListRemove(string_list *list, size_t index) QX_NOEXCEPT;
QX_EXPORT bool strListDelete(string_list *list, size_t index) QX_NOEXCEPT;
/* The Fast variants take the list by value, so they never move the array; count is the number of
   entries starting at index. */
QX_EXPORT bool strListFastRemove(string_list list, size_t index, size_t count) QX_NOEXCEPT;
QX_EXPORT bool strListFastDelete(string_list list, size_t index, size_t count) QX_NOEXCEPT;
QX_EXPORT void strListFastDeleteAll(string_list list) QX_NOEXCEPT;
QX_EXPORT bool strListSwap(const string_list list, size_t index1, size_t index2) QX_NOEXCEPT;
/* The callback receives each entry's index and string, together with the caller's data pointer,
   and returns a char pointer. */
QX_EXPORT size_t strListModifyEach(const string_list list,
                                   char *(*modify)(size_t index, char *str, void *data),
                                   void *data) QX_NOEXCEPT;
QX_EXPORT void strListFree(string_list *list) QX_NOEXCEPT;
QX_EXPORT void strListFreeStrings(string_list list) QX_NOEXCEPT;

/* text is non-const for strListSplit, strListSplitNew and strListDivide, and const only for
   strListSplitCopy. */
QX_EXPORT string_list strListSplit(string_list *list, char *text,
                                   const char *delimiters) QX_NOEXCEPT;
QX_EXPORT string_list strListSplitCopy(string_list *list, const char *text,
                                       const char *delimiters) QX_NOEXCEPT;
QX_EXPORT string_list strListSplitNew(string_list *list, char *text,
                                      const char *delimiters) QX_NOEXCEPT;
QX_EXPORT string_list strListDivide(string_list *list, char *text,
                                    const char *delimiters) QX_NOEXCEPT;
QX_EXPORT char *strListCombine(const string_list list, char *buffer, size_t size,
                               const char *separator) QX_NOEXCEPT;
QX_EXPORT char *strListJoin(const string_list list, char *buffer, size_t size,
                            const char *separator) QX_NOEXCEPT;

QX_EXPORT void strListSortAlpha(string_list list) QX_NOEXCEPT;
QX_EXPORT void strListSortAlphaReverse(string_list list) QX_NOEXCEPT;
QX_EXPORT void strListSortAlphaCase(string_list list) QX_NOEXCEPT;
QX_EXPORT void strListSortAlphaCaseReverse(string_list list) QX_NOEXCEPT;
/* These four comparators have the signature that qsort expects for its comparison function. */
QX_EXPORT int strListCompareAlpha(const void *a, const void *b) QX_NOEXCEPT;
QX_EXPORT int strListCompareAlphaReverse(const void *a, const void *b) QX_NOEXCEPT;
QX_EXPORT int strListCompareAlphaCase(const void *a, const void *b) QX_NOEXCEPT;
QX_EXPORT int strListCompareAlphaCaseReverse(const void *a, const void *b) QX_NOEXCEPT;

QX_EXPORT string_list strListDup(const string_list list) QX_NOEXCEPT;
QX_EXPORT int strListCmp(const string_list list1, const string_list list2) QX_NOEXCEPT;

QX_EXPORT string_list strListReadFile(FILE *stream, string_list *list,
                                      size_t max_line_len) QX_NOEXCEPT;
QX_EXPORT size_t strListInsertFile(FILE *stream, string_list *list, size_t index,
                                   size_t max_line_len) QX_NOEXCEPT;
QX_EXPORT size_t strListWriteFile(FILE *stream, const string_list list,
                                  const char *separator) QX_NOEXCEPT;

/* String blocks: the strings one after another with their NULs, then one more NUL. */
QX_EXPORT size_t strListBlockLength(const char *block) QX_NOEXCEPT;
/* A block built from {"ab", "c"} is the bytes a, b, NUL, c, NUL, NUL; the final extra NUL ends the
   block. */
QX_EXPORT char *strListCopyBlock(const char *block) QX_NOEXCEPT;
QX_EXPORT char *strListAppendBlock(char *block, const string_list list) QX_NOEXCEPT;
QX_EXPORT char *strListCreateBlock(const string_list list) QX_NOEXCEPT;
QX_EXPORT void strListFreeBlock(char *block) QX_NOEXCEPT;

QX_EXPORT size_t strListTruncateTrailingWhitespaces(string_list list) QX_NOEXCEPT;
QX_EXPORT size_t strListTruncateTrailingLineEndings(string_list list) QX_NOEXCEPT;
QX_EXPORT size_t strListTruncateStrings(string_list list, const char *set) QX_NOEXCEPT;
QX_EXPORT size_t strListStripStrings(string_list list, const char *set) QX_NOEXCEPT;
/* strListDedupe and strListDeleteBlanks take the list by address because removing entries may move
   the array, whereas strListFastDeleteBlanks takes it by value and leaves the array where it is. */
QX_EXPORT size_t strListDedupe(string_list *list, bool case_sensitive) QX_NOEXCEPT;
QX_EXPORT size_t strListDeleteBlanks(string_list *list) QX_NOEXCEPT;
QX_EXPORT size_t strListFastDeleteBlanks(string_list list) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
