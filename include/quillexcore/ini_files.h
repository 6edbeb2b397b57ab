/* ini files: the host-specific file name; opening, reading (with "!include" expansion) and
 * writing ini files; a sorted section index; stand-ins for encrypted files. */
#ifndef QUILLEXCORE_INI_FILES_H
#define QUILLEXCORE_INI_FILES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "quillexcore/ini_reader.h"
#include "quillexcore/qx_export.h"
#include "quillexcore/string_list.h"

QX_EXTERN_C_BEGIN

/* directory + name, preferring "base.<host>.ext", "base.<short host>.ext", "base.Linux.ext". */
QX_EXPORT char *iniFileName(char *dest, size_t maxlen, const char *indir,
                            const char *infname) QX_NOEXCEPT;
QX_EXPORT FILE *iniOpenFile(const char *fname, bool for_modify) QX_NOEXCEPT;
QX_EXPORT bool iniCloseFile(FILE *stream) QX_NOEXCEPT;
/* The whole text with "!include <glob>" lines expanded; NULL when reading failed. */
QX_EXPORT string_list iniReadFile(FILE *stream) QX_NOEXCEPT;
QX_EXPORT bool iniHasInclude(const string_list list) QX_NOEXCEPT;
/* Rewrites the stream in place and truncates it. A caller that owns the file's name should
 * rather replace the file as a whole, so that a failed write cannot cost the old text. */
QX_EXPORT bool iniWriteFile(FILE *stream, const string_list list) QX_NOEXCEPT;

/* Sorted section index: lookups by bisection; a name written twice keeps its first section. */
typedef struct ini_lv_string {
    const char *str; /* NULL ends an array */
    size_t len;
} ini_lv_string;

typedef struct ini_fp_section {
    const char *name; /* into the source line; NULL for the lines before the first header */
    size_t name_len;
    char **lines; /* into the source lines, NULL-terminated */
    size_t line_count;
    size_t position; /* text order, 0 for the root */
    bool taken;
} ini_fp_section;

typedef struct ini_fast_index ini_fast_index;

QX_EXPORT ini_fast_index *iniFastParseSections(const string_list list, bool ordered) QX_NOEXCEPT;
QX_EXPORT string_list iniGetFastParsedSection(ini_fast_index *index, const char *name,
                                              bool cut) QX_NOEXCEPT;
QX_EXPORT string_list iniGetFastParsedSectionLV(ini_fast_index *index, const char *name,
                                                size_t name_len, bool cut) QX_NOEXCEPT;
QX_EXPORT ini_fp_section **iniGetFastParsedSectionList(ini_fast_index *index, const char *prefix,
                                                       unsigned *count) QX_NOEXCEPT;
QX_EXPORT ini_lv_string *iniGetFastParsedSectionOrderedList(ini_fast_index *index) QX_NOEXCEPT;
QX_EXPORT void iniFastParsedSectionListFree(ini_fp_section **list) QX_NOEXCEPT;
QX_EXPORT void iniFreeFastParse(ini_fast_index *index) QX_NOEXCEPT;

/* No encryption is built in: algorithm 0 is "NONE" and files are written plain. */
QX_EXPORT const char *iniCryptGetAlgoName(int algorithm) QX_NOEXCEPT;
QX_EXPORT int iniCryptGetAlgoFromName(const char *name) QX_NOEXCEPT;
QX_EXPORT string_list iniReadEncryptedFile(FILE *stream) QX_NOEXCEPT;
QX_EXPORT bool iniWriteEncryptedFile(FILE *stream, const string_list list) QX_NOEXCEPT;

QX_EXTERN_C_END

#endif
