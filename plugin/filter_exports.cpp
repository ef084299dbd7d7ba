// The plug-in's two exports and the registry they share. The registry is the
// last static object of the library, so it exists before either export can be
// called; when the library unloads it releases its map but destroys no source
// still registered.
#include "qw_tcp_source/filter_exports.h"

#include <new>

#include "export.h"
#include "qw_tcp_source.h"
#include "tcp_source_mgr.h"

namespace {

// Built in place and never destroyed by the compiler: unloading releases the
// map's nodes only, leaving registered sources alone.
struct RegistryHolder {
    RegistryHolder() { new (&storage) CTcpSourceMgr(); }
    ~RegistryHolder() { get().~CTcpSourceMgr(); }
    CTcpSourceMgr& get() { return *std::launder(reinterpret_cast<CTcpSourceMgr*>(&storage)); }
    alignas(CTcpSourceMgr) unsigned char storage[sizeof(CTcpSourceMgr)];
};

RegistryHolder g_objTcpSourceMgr;

}  // namespace

extern "C" {

QW_PLUGIN_EXPORT CISourceFilter* createSourceFilter(uint32_t ulPortID, const std::string& strName) {
    return g_objTcpSourceMgr.get().createSource(ulPortID, strName);
}

QW_PLUGIN_EXPORT uint32_t deleteSourceFilter(uint32_t ulPortID) {
    g_objTcpSourceMgr.get().deleteSource(ulPortID);
    return ERR_OK;
}

}  // extern "C"
