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
#include <cstdlib>
#include <cstring>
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

// The receive-failure limit and attempt budget a host gives its source.
// Without reconnect the source still needs a receive-failure limit: with
// none, a closed connection shows as time-outs for ever. With 1 it begins to
// reconnect after two failed receives, and the record that says so
// (RecordKind::ReconnectBegun) tells the host that the sender has gone, so
// that it can end the stream. A host that reconnects gives its own limit
// (0: the plug-in's, none). ulConnectAttempts is the budget of connect or
// accept attempts from open to close (0: no limit).
inline void setReconnectPolicy(SourceSettings& stSettings, bool bReconnect, uint32_t ulRecvFailLimit,
                               uint32_t ulConnectAttempts) {
    stSettings.bReconnect = true;
    stSettings.ulMaxRecvFailTimes = bReconnect ? ulRecvFailLimit : 1;
    stSettings.ulMaxConnectTimes = ulConnectAttempts;
}

// What one log record of the plug-in tells a host. The plug-in reports the
// state of its connection only in its log: these kinds are what a host can
// act on; every other record is Other. A host takes the records through the
// logging library's sink and hands each to classifyRecord. The client role
// writes no record when its connect succeeds: ReceiveIdle or FirstData is
// the first sign of the connection there; the server role writes Accepted.
enum class RecordKind : uint32_t {
    Other = 0,
    Accepted,         // server role: a peer was accepted (a notice: level 4, code 0)
    PeerRejected,     // server role: a peer other than the remote address was turned away
    FirstData,        // the first bytes of the open arrived (no packet need be complete yet)
    ReceiveIdle,      // connected, nothing arrived within one receive poll
    ReceiveFailed,    // a receive found the connection closed or broken
    ReconnectBegun,   // the receive-failure limit was passed: the source connects again
    ConnectTimedOut,  // client role: a connect attempt had no answer within its poll
    ConnectFailed,    // client role: a connect attempt failed (systemError)
    AcceptTimedOut,   // server role: no peer waited within the accept poll
    AcceptFailed,     // server role: polling or accepting failed (systemError)
    AttemptFailed,    // a connect or accept attempt failed: the read returns ERR_READ_FAIL
    AttemptsUsedUp,   // no connect or accept attempt is left of the budget
    FrameTooLarge,    // a frame did not fit the read's capacity and was dropped
    StreamError,      // bytes no framing places, or an impossible length: resynchronised
    SendFailed,       // sendDataPacket could not send
    SetupFailed,      // openDestSource could not set up its socket (systemError when given)
};

// The kind's name as written here ("ReconnectBegun").
inline const char* recordKindName(RecordKind eKind) {
    switch (eKind) {
        case RecordKind::Other: return "Other";
        case RecordKind::Accepted: return "Accepted";
        case RecordKind::PeerRejected: return "PeerRejected";
        case RecordKind::FirstData: return "FirstData";
        case RecordKind::ReceiveIdle: return "ReceiveIdle";
        case RecordKind::ReceiveFailed: return "ReceiveFailed";
        case RecordKind::ReconnectBegun: return "ReconnectBegun";
        case RecordKind::ConnectTimedOut: return "ConnectTimedOut";
        case RecordKind::ConnectFailed: return "ConnectFailed";
        case RecordKind::AcceptTimedOut: return "AcceptTimedOut";
        case RecordKind::AcceptFailed: return "AcceptFailed";
        case RecordKind::AttemptFailed: return "AttemptFailed";
        case RecordKind::AttemptsUsedUp: return "AttemptsUsedUp";
        case RecordKind::FrameTooLarge: return "FrameTooLarge";
        case RecordKind::StreamError: return "StreamError";
        case RecordKind::SendFailed: return "SendFailed";
        case RecordKind::SetupFailed: return "SetupFailed";
    }
    return "unknown kind";
}

// One record as classifyRecord read it.
struct RecordInfo {
    RecordKind eKind = RecordKind::Other;
    bool bHasPortId = false;
    uint32_t ulPortId = 0;          // from "[PortID: N]"
    bool bNotice = false;           // level 4 with code 0: something went right
    bool bHasSystemError = false;
    int32_t lSystemError = 0;       // "system error is N" (the platform's numbering)
    uint64_t ullRepeats = 0;        // a fold count: the record stands for N earlier ones
    uint32_t ulCapacity = 0;        // FrameTooLarge: the read's capacity
    uint32_t ulFrameLength = 0;     // FrameTooLarge: the frame's length

    // A record of something that happened just now. A fold count ("...
    // [repeated 8 times]") is written when its window ends, possibly after
    // later records: it tells of ullRepeats records of its kind not written,
    // which a host that counts events takes (late), and one that follows the
    // newest state of the connection passes over, since their place among
    // the later records is unknown.
    bool fresh() const { return ullRepeats == 0; }
};

namespace detail {

#ifdef _WIN32
// The system's message for an error code, without its line end (and its
// final full stop when bNoStop), or empty.
inline std::string systemMessage(DWORD ulError, bool bNoStop) {
    char szText[512] = {0};
    DWORD ulLen = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ulError, 0,
                                   szText, sizeof szText, nullptr);
    while (ulLen > 0 && (szText[ulLen - 1] == '\n' || szText[ulLen - 1] == '\r' || szText[ulLen - 1] == ' ' ||
                         (bNoStop && szText[ulLen - 1] == '.'))) {
        --ulLen;
    }
    return std::string(szText, ulLen);
}
#endif

inline bool recordHas(const char* pszText, const char* pszPart) { return std::strstr(pszText, pszPart) != nullptr; }

// The unsigned number right after pszMarker in pszText; false when absent.
inline bool numberAfter(const char* pszText, const char* pszMarker, char chEnd, uint64_t& ullValue) {
    const char* pszAt = std::strstr(pszText, pszMarker);
    if (pszAt == nullptr) return false;
    pszAt += std::strlen(pszMarker);
    if (*pszAt < '0' || *pszAt > '9') return false;
    char* pszEnd = nullptr;
    unsigned long long ullRead = std::strtoull(pszAt, &pszEnd, 10);
    if (pszEnd == nullptr || (chEnd != '\0' && *pszEnd != chEnd)) return false;
    ullValue = ullRead;
    return true;
}

// The signed number after "system error is " (or after the send failure's
// "for "); false when the text has none.
inline bool systemErrorOf(const char* pszText, int32_t& lError) {
    const char* pszMarker = recordHas(pszText, "system error is ") ? "system error is " : "tcp data packet for ";
    const char* pszAt = std::strstr(pszText, pszMarker);
    if (pszAt == nullptr) return false;
    pszAt += std::strlen(pszMarker);
    char* pszEnd = nullptr;
    long lRead = std::strtol(pszAt, &pszEnd, 10);
    if (pszEnd == pszAt) return false;
    lError = static_cast<int32_t>(lRead);
    return true;
}

}  // namespace detail

// The system's text of an error number a record gives (lSystemError), with
// the number: "Connection refused (system error 111)". The numbers are the
// system's own: errno values on POSIX systems, Winsock codes on Windows.
inline std::string systemErrorText(int32_t lError) {
#ifdef _WIN32
    std::string strText = detail::systemMessage(static_cast<DWORD>(lError), true);
#else
    std::string strText = std::strerror(lError);
#endif
    if (strText.empty()) strText = "unknown error";
    return strText + " (system error " + std::to_string(lError) + ")";
}

// Reads one record the plug-in wrote, as a logging sink receives it: its
// level (1 to 4), its code and its formatted text. This is the one place
// that knows the plug-in's texts; a host acts on the kind.
inline RecordInfo classifyRecord(int iLevel, unsigned long ulCode, const char* pszText) {
    using detail::recordHas;
    RecordInfo stInfo;
    if (pszText == nullptr) return stInfo;
    uint64_t ullValue = 0;
    if (detail::numberAfter(pszText, "[PortID: ", ']', ullValue) && ullValue <= 0xFFFFFFFFull) {
        stInfo.bHasPortId = true;
        stInfo.ulPortId = static_cast<uint32_t>(ullValue);
    }
    const char* pszFold = std::strstr(pszText, " [repeated ");
    if (pszFold != nullptr && detail::numberAfter(pszFold, " [repeated ", ' ', ullValue)) stInfo.ullRepeats = ullValue;
    stInfo.bNotice = iLevel == 4 && ulCode == 0;
    stInfo.bHasSystemError = detail::systemErrorOf(pszText, stInfo.lSystemError);

    RecordKind& eKind = stInfo.eKind;
    if (recordHas(pszText, "Success to establish Tcp connect.")) {
        eKind = RecordKind::Accepted;
    } else if (recordHas(pszText, "rejected tcp client ")) {
        eKind = RecordKind::PeerRejected;
    } else if (recordHas(pszText, "already receive one packet.")) {
        eKind = RecordKind::FirstData;
    } else if (recordHas(pszText, "[CTcpConnectObj::recvDataPkt]") && recordHas(pszText, "poll time out.")) {
        eKind = RecordKind::ReceiveIdle;
    } else if (recordHas(pszText, "failed to receive packet.")) {
        eKind = RecordKind::ReceiveFailed;
    } else if (recordHas(pszText, "Begin to reconnect TCP")) {
        eKind = RecordKind::ReconnectBegun;
    } else if (recordHas(pszText, "failed to connect tcp server for timeout.")) {
        eKind = RecordKind::ConnectTimedOut;
    } else if (recordHas(pszText, "failed to connect tcp server.")) {
        eKind = RecordKind::ConnectFailed;
    } else if (recordHas(pszText, "failed to accept client request for timeout.")) {
        eKind = RecordKind::AcceptTimedOut;
    } else if (recordHas(pszText, "failed to accept client request.") ||
               recordHas(pszText, "failed to accept client.")) {
        eKind = RecordKind::AcceptFailed;
    } else if (recordHas(pszText, "failed to create tcp connect.")) {
        // The budget's own record; the read path's follows every failed attempt.
        eKind = recordHas(pszText, "[CTcpConnectObj::createTcpConnect]") ? RecordKind::AttemptsUsedUp
                                                                          : RecordKind::AttemptFailed;
    } else if (recordHas(pszText, "the read packet memory too small to save one media packet unit.")) {
        eKind = RecordKind::FrameTooLarge;
        // "... unit.[CAPACITY < LENGTH]"
        uint64_t ullCapacity = 0;
        uint64_t ullFrame = 0;
        if (detail::numberAfter(pszText, "unit.[", ' ', ullCapacity) &&
            detail::numberAfter(pszText, " < ", ']', ullFrame) && ullCapacity <= 0xFFFFFFFFull &&
            ullFrame <= 0xFFFFFFFFull) {
            stInfo.ulCapacity = static_cast<uint32_t>(ullCapacity);
            stInfo.ulFrameLength = static_cast<uint32_t>(ullFrame);
        }
    } else if (recordHas(pszText, "Stream may have sth wrong with it") ||
               recordHas(pszText, "The length of media stream packet is error") ||
               recordHas(pszText, "receive error stream packet.") ||
               recordHas(pszText, "parse buffer full of bytes no framing can place")) {
        eKind = RecordKind::StreamError;
    } else if (recordHas(pszText, "failed to sent tcp data packet") ||
               recordHas(pszText, "Failed to send data to tcp socket")) {
        eKind = RecordKind::SendFailed;
    } else if (recordHas(pszText, "failed to bind the local address") ||
               recordHas(pszText, "failed to open listen server") ||
               recordHas(pszText, "failed to create a tcp socket!") ||
               recordHas(pszText, "failed to set non-blocking mode of socket!") ||
               recordHas(pszText, "invalid remote address [")) {
        eKind = RecordKind::SetupFailed;
    }
    return stInfo;
}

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
        std::string strText = detail::systemMessage(ulError, false);
        if (strText.empty()) strText = "unknown error";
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
