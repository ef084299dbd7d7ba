// Locates the plug-in relative to this library (installed layout) or in the
// build tree, and keeps one loaded library per path for the process.
#include "plugin_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

namespace {

bool fileExists(const std::string& strPath) { return ::access(strPath.c_str(), R_OK) == 0; }

// Passes dladdr the address of a function in this library to learn which file it was loaded from;
// an empty result makes the caller skip the installed layout.
std::string ownDirectory() {
    Dl_info stInfo{};
    if (dladdr(reinterpret_cast<void*>(&qwDefaultPluginPath), &stInfo) == 0 ||
        stInfo.dli_fname == nullptr) {
        return std::string();
    }
    std::string strFile = stInfo.dli_fname;
    size_t ulSlash = strFile.rfind('/');
    // "/a/b/x.so" gives "/a/b"; a bare "x.so" gives ".", so the joined path stays relative to the
    // working directory.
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
    // Returned without an existence check, so a missing file only shows up when qwSharedPlugin
    // tries to load it.
    return QW_BUILD_TREE_PLUGIN_PATH;
}

const qwhost::PluginLibrary* qwSharedPlugin(const std::string& strPath, std::string* strError) {
    static std::mutex s_objLock;
    static std::map<std::string, std::unique_ptr<qwhost::PluginLibrary>> s_mapLoaded;

    const std::string strFile = strPath.empty() ? qwDefaultPluginPath() : strPath;
    // Held across the load too, so two threads asking for the same path cannot both load it.
    std::lock_guard<std::mutex> objGuard(s_objLock);
    auto it = s_mapLoaded.find(strFile);
    if (it != s_mapLoaded.end()) {
        return it->second.get();
    }
    std::unique_ptr<qwhost::PluginLibrary> pLibrary(new qwhost::PluginLibrary(strFile));
    // Failures are not stored, so a later call with the same path tries again.
    if (!pLibrary->loaded()) {
        *strError = pLibrary->error();
        return nullptr;
    }
    pLibrary->keepLoaded();
    // The map keeps ownership and no entry is erased, so callers may hold the pointer but must not
    // delete it.
    return s_mapLoaded.emplace(strFile, std::move(pLibrary)).first->second.get();
}
