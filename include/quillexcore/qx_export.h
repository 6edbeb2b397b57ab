/* Marks the names a host may call; everything else in the library is hidden. */
#ifndef QUILLEXCORE_QX_EXPORT_H
#define QUILLEXCORE_QX_EXPORT_H

#if defined(QX_BUILDING_CORE)
#define QX_EXPORT __attribute__((visibility("default")))
#else
#define QX_EXPORT
#endif

/* Every exported function is declared with QX_NOEXCEPT: no C++ exception ever leaves the library
 * through a C caller's frame. */
#ifdef __cplusplus
#define QX_EXTERN_C_BEGIN extern "C" {
#define QX_EXTERN_C_END }
#define QX_NOEXCEPT noexcept
#else
#define QX_EXTERN_C_BEGIN
#define QX_EXTERN_C_END
#define QX_NOEXCEPT
#endif

#endif
