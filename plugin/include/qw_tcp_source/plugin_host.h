// A small header-only wrapper for hosts of the plug-in: the loaded library
// and one source object as move-only RAII objects, with typed results.
//
// It only calls what filter_exports.h and source_filter.h declare, which stay
// the binding contract; filter(), info() and nat() hand out the raw
// interfaces for anything the wrapper does not cover.
//
//   qwhost::PluginLibrary objLib("/usr/lib/qw_tcp_source/qw_tcp_source.so");
//   if (!objLib.loaded()) { std::fprintf(stderr, "%s\n", objLib.error().c_str()); return 1; }
//   qwhost::Source objSrc = objLib.createSource(1, "my-host");
//   qwhost::SourceSettings stSet;
//   stSet.strRemoteIp = "127.0.0.1";
//   stSet.usRemotePort = 29554;
//   if (objSrc.configure(stSet) != qwhost::Status::Ok || objSrc.open() != qwhost::Status::Ok) return 1;
//   uint8_t acBuf[65536];
//   uint32_t ulLen = 0;
//   if (objSrc.read(acBuf, sizeof acBuf, ulLen) == qwhost::Status::Ok) { /* one packet */ }
//
// The library must outlive every source created from it. A port ID has one
// source object in the process: keep one Source per port ID. Calls other
// than valid(), portId(), reset() and the interface accessors need a valid
// Source.
#ifndef QW_TCP_SOURCE_PLUGIN_HOST_H
#define QW_TCP_SOURCE_PLUGIN_HOST_H

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#define QW_PLUGIN_HOST_LEAN_DEFINED
#endif
#ifndef NOMINMAX
#define NOMINMAX
#define QW_PLUGIN_HOST_NOMINMAX_DEFINED
#endif
#include <windows.h>
#ifdef QW_PLUGIN_HOST_LEAN_DEFINED
#undef WIN32_LEAN_AND_MEAN
#undef QW_PLUGIN_HOST_LEAN_DEFINED
#endif
#ifdef QW_PLUGIN_HOST_NOMINMAX_DEFINED
#undef NOMINMAX
#undef QW_PLUGIN_HOST_NOMINMAX_DEFINED
#endif
#else
#include <dlfcn.h>
#endif

#include "filter_exports.h"
#include "media_packet.h"
#include "source_filter.h"
#include "status_codes.h"

namespace qwhost {

// The status codes of status_codes.h as a type. A value outside the list
// (from a newer plug-in) is kept as it came.
enum class Status : uint32_t {
    Ok = ERR_OK,
    Fail = ERR_FAIL,
    InvalidParam = ERR_INVALID_PARAM,
    NoMemory = ERR_NO_MEMORY,
    OpenSourceFail = ERR_OPEN_SOURCE_FAIL,
    InvalidProtocol = ERR_INVALID_PROTOCOL,
    ReadFail = ERR_READ_FAIL,
    SendFail = ERR_SEND_FAIL,
    Timeout = ERR_TIMEOUT,            // nothing yet: call again
    TcpConnected = ERR_TCP_CONNECTED, // never reaches a host
};

inline uint32_t code(Status eStatus) { return static_cast<uint32_t>(eStatus); }

// The code's name as status_codes.h spells it ("ERR_TIMEOUT"), or
// "unknown status".
inline const char* statusName(Status eStatus) {
    switch (code(eStatus)) {
        case ERR_OK: return "ERR_OK";
        case ERR_FAIL: return "ERR_FAIL";
        case ERR_INVALID_PARAM: return "ERR_INVALID_PARAM";
        case ERR_NO_MEMORY: return "ERR_NO_MEMORY";
        case ERR_EXCEPTION_CAUGHT: return "ERR_EXCEPTION_CAUGHT";
        case ERR_OPEN_SOURCE_FAIL: return "ERR_OPEN_SOURCE_FAIL";
        case ERR_INVALID_PROTOCOL: return "ERR_INVALID_PROTOCOL";
        case ERR_READ_FAIL: return "ERR_READ_FAIL";
        case ERR_SEND_FAIL: return "ERR_SEND_FAIL";
        case ERR_TIMEOUT: return "ERR_TIMEOUT";
        case ERR_RECV_FAIL: return "ERR_RECV_FAIL";
        case ERR_TCP_CONNECTED: return "ERR_TCP_CONNECTED";
        default: return "unknown status";
    }
}

// "ERR_TIMEOUT (14316)".
inline std::ostream& operator<<(std::ostream& os, Status eStatus) {
    return os << statusName(eStatus) << " (" << code(eStatus) << ")";
}

// The protocol type given to initSource.
enum class Role : uint32_t {
    Client = PROTOCOL_TCP_CLIENT,  // connects to the remote address
    Server = PROTOCOL_TCP_SERVER,  // listens on the local port, accepts one peer
};

// Everything a host sets before openDestSource, applied by
// Source::configure in the host's calling order.
struct SourceSettings {
    Role eRole = Role::Client;
    std::string strLocalIp = "0.0.0.0";
    uint16_t usLocalPort = 0;    // server: the port to listen on; client: 0 for any
    std::string strRemoteIp;     // client: the peer; server: empty accepts any peer
    uint16_t usRemotePort = 0;
    bool bNat = false;           // call setNatInfo
    uint32_t ulNatMode = 0;      // 1: send the NAT probe each time the connection comes up
    std::string strNatCode;
    bool bReconnect = false;     // call setReconnectParam; false: the two numbers below are ignored
    uint32_t ulMaxRecvFailTimes = 0;
    uint32_t ulMaxConnectTimes = 0;
};

// One source object of the plug-in, deleted through deleteSourceFilter when
// the Source ends. Empty when default-built, moved from, or when
// createSourceFilter gave null.
class Source {
public:
    Source() = default;
    Source(CISourceFilter* pFilter, uint32_t ulPortID, PFN_deleteSourceFilter pfnDelete)
        : m_pFilter(pFilter), m_ulPortID(ulPortID), m_pfnDelete(pFilter != nullptr ? pfnDelete : nullptr) {}
    ~Source() { reset(); }
    Source(Source&& objOther) noexcept { swap(objOther); }
    Source& operator=(Source&& objOther) noexcept {
        if (this != &objOther) {
            reset();
            swap(objOther);
        }
        return *this;
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    bool valid() const { return m_pFilter != nullptr; }
    explicit operator bool() const { return valid(); }
    uint32_t portId() const { return m_ulPortID; }

    // The raw interfaces of the object (null when empty, or when the object
    // lacks that part).
    CISourceFilter* filter() const { return m_pFilter; }
    CIGetSourceInfo* info() const { return dynamic_cast<CIGetSourceInfo*>(m_pFilter); }
    CISourceNat* nat() const { return dynamic_cast<CISourceNat*>(m_pFilter); }
    CISourceFilter* operator->() const { return m_pFilter; }

    Status init(Role eRole) { return init(static_cast<uint32_t>(eRole)); }
    Status init(uint32_t ulProtocolType) { return Status(m_pFilter->initSource(ulProtocolType)); }
    void setLocalAddr(const std::string& strIp, uint16_t usPort) { m_pFilter->setLocalAddr(strIp, usPort); }
    void setRemoteAddr(const std::string& strIp, uint16_t usPort) { m_pFilter->setRemoteAddr(strIp, usPort); }
    // Fail when the object has no CISourceNat part.
    Status setNat(uint32_t ulNatMode, const std::string& strNatCode) {
        CISourceNat* pNat = nat();
        if (pNat == nullptr) return Status::Fail;
        pNat->setNatInfo(ulNatMode, strNatCode);
        return Status::Ok;
    }
    void setReconnect(uint32_t ulMaxRecvFailTimes, uint32_t ulMaxConnectTimes) {
        m_pFilter->setReconnectParam(ulMaxRecvFailTimes, ulMaxConnectTimes);
    }
    // initSource, setLocalAddr, setRemoteAddr, then setNatInfo and
    // setReconnectParam where asked; the first failure, or Ok.
    Status configure(const SourceSettings& stSettings) {
        Status eResult = init(stSettings.eRole);
        if (eResult != Status::Ok) return eResult;
        setLocalAddr(stSettings.strLocalIp, stSettings.usLocalPort);
        setRemoteAddr(stSettings.strRemoteIp, stSettings.usRemotePort);
        if (stSettings.bNat) {
            eResult = setNat(stSettings.ulNatMode, stSettings.strNatCode);
            if (eResult != Status::Ok) return eResult;
        }
        if (stSettings.bReconnect) setReconnect(stSettings.ulMaxRecvFailTimes, stSettings.ulMaxConnectTimes);
        return Status::Ok;
    }

    Status open() { return Status(m_pFilter->openDestSource()); }
    void close() { m_pFilter->closeDestSource(); }

    // One readDataPacket. The packet's data length is the capacity on entry
    // and the packet's length after Ok.
    Status read(CMediaPacket& objPacket) { return Status(m_pFilter->readDataPacket(&objPacket)); }
    // One readDataPacket into the caller's buffer; ulLen is the packet's
    // length after Ok, else 0.
    Status read(uint8_t* pcBuf, uint32_t ulCapacity, uint32_t& ulLen) {
        CMediaPacket objPacket(pcBuf, ulCapacity);
        Status eResult = read(objPacket);
        ulLen = eResult == Status::Ok ? objPacket.getDataLen() : 0;
        return eResult;
    }
    Status send(const uint8_t* pcData, uint32_t ulLen, int32_t lParam = 0) {
        return Status(m_pFilter->sendDataPacket(pcData, ulLen, lParam));
    }
    // getBitRate in bits per second; Fail when the object has no
    // CIGetSourceInfo part.
    Status bitRate(uint32_t& ulBitRate) const {
        CIGetSourceInfo* pInfo = info();
        if (pInfo == nullptr) return Status::Fail;
        return Status(pInfo->getBitRate(&ulBitRate));
    }
    std::string name() const { return m_pFilter->getFilterName(); }

    // deleteSourceFilter now; the Source is then empty.
    void reset() {
        if (m_pFilter != nullptr && m_pfnDelete != nullptr) m_pfnDelete(m_ulPortID);
        m_pFilter = nullptr;
        m_pfnDelete = nullptr;
    }

private:
    void swap(Source& objOther) noexcept {
        std::swap(m_pFilter, objOther.m_pFilter);
        std::swap(m_ulPortID, objOther.m_ulPortID);
        std::swap(m_pfnDelete, objOther.m_pfnDelete);
    }

    CISourceFilter* m_pFilter = nullptr;
    uint32_t m_ulPortID = 0;
    PFN_deleteSourceFilter m_pfnDelete = nullptr;
};

// The plug-in loaded with dlopen (LoadLibrary under Windows) and its two
// exports resolved. Unloaded when it ends, unless keepLoaded() was called.
class PluginLibrary {
public:
    PluginLibrary() = default;
    // Loads the file; loaded() tells whether it did, error() why not.
    explicit PluginLibrary(const std::string& strPath) { load(strPath); }
    ~PluginLibrary() { unload(); }
    PluginLibrary(PluginLibrary&& objOther) noexcept { swap(objOther); }
    PluginLibrary& operator=(PluginLibrary&& objOther) noexcept {
        if (this != &objOther) {
            unload();
            swap(objOther);
        }
        return *this;
    }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads strPath in place of what this object held. False with error()
    // set ("cannot load PATH: REASON" or "PATH does not export NAME").
    bool load(const std::string& strPath) {
        unload();
        m_strPath = strPath;
        m_strError.clear();
        void* pHandle = openModule(strPath, m_strError);
        if (pHandle == nullptr) {
            m_strError = "cannot load " + strPath + ": " + m_strError;
            return false;
        }
        auto pfnCreate = reinterpret_cast<PFN_createSourceFilter>(findSymbol(pHandle, "createSourceFilter"));
        auto pfnDelete = reinterpret_cast<PFN_deleteSourceFilter>(findSymbol(pHandle, "deleteSourceFilter"));
        if (pfnCreate == nullptr || pfnDelete == nullptr) {
            m_strError = strPath + " does not export " +
                         (pfnCreate == nullptr ? "createSourceFilter" : "deleteSourceFilter");
            closeModule(pHandle);
            return false;
        }
        m_pHandle = pHandle;
        m_pfnCreate = pfnCreate;
        m_pfnDelete = pfnDelete;
        return true;
    }

    bool loaded() const { return m_pHandle != nullptr; }
    const std::string& error() const { return m_strError; }
    const std::string& path() const { return m_strPath; }
    PFN_createSourceFilter createFunction() const { return m_pfnCreate; }
    PFN_deleteSourceFilter deleteFunction() const { return m_pfnDelete; }

    // createSourceFilter for the port ID; an empty Source when it gives null
    // or the library is not loaded.
    Source createSource(uint32_t ulPortID, const std::string& strName) const {
        if (m_pfnCreate == nullptr) return Source();
        return Source(m_pfnCreate(ulPortID, strName), ulPortID, m_pfnDelete);
    }

    // Never unload the module: for hosts whose sources may outlive this
    // object (the module's reference is then kept for the process).
    void keepLoaded() { m_bKeep = true; }

private:
    // The loader's calls, and its error text, per platform.
#ifdef _WIN32
    static void* openModule(const std::string& strPath, std::string& strWhy) {
        HMODULE hModule = ::LoadLibraryA(strPath.c_str());
        if (hModule == nullptr) strWhy = lastErrorText();
        return reinterpret_cast<void*>(hModule);
    }
    typedef void (*PFN_any)();
    static PFN_any findSymbol(void* pHandle, const char* pszName) {
        return reinterpret_cast<PFN_any>(::GetProcAddress(static_cast<HMODULE>(pHandle), pszName));
    }
    static void closeModule(void* pHandle) { ::FreeLibrary(static_cast<HMODULE>(pHandle)); }
    static std::string lastErrorText() {
        DWORD ulError = ::GetLastError();
        char szText[512] = {0};
        DWORD ulLen = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                       ulError, 0, szText, sizeof szText, nullptr);
        while (ulLen > 0 && (szText[ulLen - 1] == '\n' || szText[ulLen - 1] == '\r' || szText[ulLen - 1] == ' ')) {
            szText[--ulLen] = '\0';
        }
        std::string strText = ulLen > 0 ? std::string(szText, ulLen) : std::string("unknown error");
        return strText + " (error " + std::to_string(static_cast<unsigned long>(ulError)) + ")";
    }
#else
    static void* openModule(const std::string& strPath, std::string& strWhy) {
        void* pHandle = ::dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (pHandle == nullptr) {
            const char* pszWhy = ::dlerror();
            strWhy = pszWhy != nullptr ? pszWhy : "unknown error";
        }
        return pHandle;
    }
    static void* findSymbol(void* pHandle, const char* pszName) { return ::dlsym(pHandle, pszName); }
    static void closeModule(void* pHandle) { ::dlclose(pHandle); }
#endif

    void unload() {
        if (m_pHandle != nullptr && !m_bKeep) closeModule(m_pHandle);
        m_pHandle = nullptr;
        m_pfnCreate = nullptr;
        m_pfnDelete = nullptr;
        m_bKeep = false;
    }
    void swap(PluginLibrary& objOther) noexcept {
        std::swap(m_pHandle, objOther.m_pHandle);
        std::swap(m_pfnCreate, objOther.m_pfnCreate);
        std::swap(m_pfnDelete, objOther.m_pfnDelete);
        std::swap(m_bKeep, objOther.m_bKeep);
        std::swap(m_strPath, objOther.m_strPath);
        std::swap(m_strError, objOther.m_strError);
    }

    void* m_pHandle = nullptr;
    PFN_createSourceFilter m_pfnCreate = nullptr;
    PFN_deleteSourceFilter m_pfnDelete = nullptr;
    bool m_bKeep = false;
    std::string m_strPath;
    std::string m_strError;
};

}  // namespace qwhost

#endif
