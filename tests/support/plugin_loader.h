// Loads the built plug-in with dlopen, the way a host does, and resolves its
// two exports.
#ifndef QW_TEST_PLUGIN_LOADER_H
#define QW_TEST_PLUGIN_LOADER_H

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "qw_tcp_source/filter_exports.h"

namespace qwtest {

// Turns the library's two exports into calls that create and delete a source by port ID. The
// constructor resolves both pointers or throws, so create and destroy use them unchecked. A
// source's code lives in the library, so delete it before its loader ends.
class PluginLoader {
public:
    explicit PluginLoader(const std::string& strPath = QW_PLUGIN_PATH) {
        // RTLD_NOW makes an unresolved symbol fail here, not at a later call; RTLD_LOCAL keeps the
        // plug-in's symbols from libraries loaded afterwards.
        m_pHandle = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_pHandle == nullptr) {
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        }
        m_pfnCreate = reinterpret_cast<PFN_createSourceFilter>(dlsym(m_pHandle, "createSourceFilter"));
        m_pfnDelete = reinterpret_cast<PFN_deleteSourceFilter>(dlsym(m_pHandle, "deleteSourceFilter"));
        if (m_pfnCreate == nullptr || m_pfnDelete == nullptr) {
            throw std::runtime_error("plug-in lacks its exports");
        }
    }
    ~PluginLoader() {
        if (m_pHandle != nullptr) dlclose(m_pHandle);
    }
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    CISourceFilter* create(uint32_t ulPortID, const std::string& strName = "test") const {
        return m_pfnCreate(ulPortID, strName);
    }
    uint32_t destroy(uint32_t ulPortID) const { return m_pfnDelete(ulPortID); }

    // The plug-in is loaded once per test process and stays loaded.
    static const PluginLoader& shared() {
        // Held by pointer and not deleted, so no dlclose runs at exit; if the constructor throws,
        // the next call tries again.
        static PluginLoader* pLoader = new PluginLoader();
        return *pLoader;
    }

private:
    void* m_pHandle = nullptr;
    PFN_createSourceFilter m_pfnCreate = nullptr;
    PFN_deleteSourceFilter m_pfnDelete = nullptr;
};

// Null when p is null or its object lacks the interface.
inline CIGetSourceInfo* asInfo(CISourceFilter* p) { return dynamic_cast<CIGetSourceInfo*>(p); }
inline CISourceNat* asNat(CISourceFilter* p) { return dynamic_cast<CISourceNat*>(p); }

}  // namespace qwtest

#endif
