// The few dlopen calls of the test support, on LoadLibrary, for the Windows
// build of the tests until they load the plug-in through plugin_host.h.
#ifndef QW_TEST_WIN32_DLFCN_H
#define QW_TEST_WIN32_DLFCN_H

#include <windows.h>

#include <cstdio>

#define RTLD_NOW 0x2
#define RTLD_LOCAL 0
#define RTLD_NOLOAD 0x4

inline const char*& qwDlLastError() {
    static thread_local const char* s_psz = nullptr;
    return s_psz;
}

inline void* dlopen(const char* pszPath, int iFlags) {
    HMODULE hModule = nullptr;
    if (iFlags & RTLD_NOLOAD) {
        // A module already loaded, with a reference of its own, so that the
        // dlclose that follows leaves the module as it found it.
        if (!::GetModuleHandleExA(0, pszPath, &hModule)) hModule = nullptr;
    } else {
        hModule = ::LoadLibraryA(pszPath);
    }
    if (hModule == nullptr) {
        static thread_local char s_szText[64];
        std::snprintf(s_szText, sizeof s_szText, "error %lu", (unsigned long)::GetLastError());
        qwDlLastError() = s_szText;
    }
    return reinterpret_cast<void*>(hModule);
}

inline void* dlsym(void* pHandle, const char* pszName) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(pHandle), pszName));
}

inline int dlclose(void* pHandle) { return ::FreeLibrary(static_cast<HMODULE>(pHandle)) ? 0 : 1; }

inline const char* dlerror() {
    const char* psz = qwDlLastError();
    qwDlLastError() = nullptr;
    return psz != nullptr ? psz : "no error";
}

#endif
