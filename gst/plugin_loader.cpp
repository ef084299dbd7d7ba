// Locates the plug-in relative to this library (installed layout) or in the
// build tree, and loads it with dlopen as any host does.
#include "plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace {

bool fileExists(const std::string& strPath) { return ::access(strPath.c_str(), R_OK) == 0; }

std::string ownDirectory() {
    Dl_info stInfo{};
    if (dladdr(reinterpret_cast<void*>(&qwDefaultPluginPath), &stInfo) == 0 ||
        stInfo.dli_fname == nullptr) {
        return std::string();
    }
    std::string strFile = stInfo.dli_fname;
    size_t ulSlash = strFile.rfind('/');
    return ulSlash == std::string::npos ? std::string(".") : strFile.substr(0, ulSlash);
}

}  // namespace

std::string qwDefaultPluginPath() {
    std::string strDir = ownDirectory();
    if (!strDir.empty()) {
        // From the GStreamer plugin directory to <libdir>/qw_tcp_source/qw_tcp_source.so.
        std::string strInstalled = strDir + "/" + QW_INSTALLED_PLUGIN_RELATIVE;
        if (fileExists(strInstalled)) {
            return strInstalled;
        }
    }
    return QW_BUILD_TREE_PLUGIN_PATH;
}

bool qwLoadPlugin(const std::string& strPath, QwPluginEntry* pstEntry, std::string* strError) {
    // One handle per path for the process: dlopen counts references, and a
    // module is never closed while a source of it may be alive.
    static std::mutex s_objLock;
    static std::map<std::string, QwPluginEntry> s_mapLoaded;

    const std::string strFile = strPath.empty() ? qwDefaultPluginPath() : strPath;
    std::lock_guard<std::mutex> objGuard(s_objLock);
    auto it = s_mapLoaded.find(strFile);
    if (it != s_mapLoaded.end()) {
        *pstEntry = it->second;
        return true;
    }
    void* pModule = dlopen(strFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pModule == nullptr) {
        const char* pszError = dlerror();
        *strError = "cannot load " + strFile + ": " + (pszError != nullptr ? pszError : "unknown error");
        return false;
    }
    QwPluginEntry stEntry;
    stEntry.pfnCreate = reinterpret_cast<PFN_createSourceFilter>(dlsym(pModule, "createSourceFilter"));
    stEntry.pfnDelete = reinterpret_cast<PFN_deleteSourceFilter>(dlsym(pModule, "deleteSourceFilter"));
    if (stEntry.pfnCreate == nullptr || stEntry.pfnDelete == nullptr) {
        dlclose(pModule);
        *strError = strFile + " does not export createSourceFilter and deleteSourceFilter";
        return false;
    }
    s_mapLoaded.emplace(strFile, stEntry);
    *pstEntry = stEntry;
    return true;
}
