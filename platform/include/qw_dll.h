/* Export and import marks of the two platform libraries' functions. On
 * Windows a DLL exports what it marks and its users import it; elsewhere
 * every function of a shared library is visible and the marks are empty.
 * CMake defines <target>_EXPORTS while it builds a shared library. */
#ifndef QW_DLL_H
#define QW_DLL_H

#if defined(_WIN32)
#define QW_DLL_EXPORT __declspec(dllexport)
#define QW_DLL_IMPORT __declspec(dllimport)
#else
#define QW_DLL_EXPORT
#define QW_DLL_IMPORT
#endif

#if defined(qwlog_EXPORTS)
#define QWLOG_API QW_DLL_EXPORT
#else
#define QWLOG_API QW_DLL_IMPORT
#endif

#if defined(qelm_EXPORTS)
#define QELM_API QW_DLL_EXPORT
#else
#define QELM_API QW_DLL_IMPORT
#endif

#endif
