/*
 * Loads a plug-in library and runs one stream source through it. PluginModule::load settles on a
 * path, opens the library and keeps its two exported functions; SourceSession::open uses them to
 * create, configure and open a source, and close undoes that. A load must have succeeded before
 * open, which calls the create function without checking it. The session holds only a reference to
 * the module, so the module must outlive it: closing a source runs code inside the library.
 * Failures come back as false with a message, with statusName putting words to the plug-in's
 * codes.
 */
#include "plugin_source.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <vector>

namespace qwreceiver {

namespace {

// The plug-in's place relative to this program once installed, and its
// place in the build tree; both given by the build.
#ifndef QW_INSTALLED_PLUGIN_RELPATH
#define QW_INSTALLED_PLUGIN_RELPATH "../lib/qw_tcp_source/qw_tcp_source.so"
#endif
#ifndef QW_BUILD_PLUGIN_PATH
#define QW_BUILD_PLUGIN_PATH ""
#endif

std::string programDirectory() {
    char szPath[PATH_MAX];
#if defined(_WIN32)
    DWORD ulGot = ::GetModuleFileNameA(nullptr, szPath, sizeof szPath);
    // A result equal to the buffer size means the path was cut off, so it is treated as a failure
    // rather than used.
    ssize_t lLen = ulGot < sizeof szPath ? (ssize_t)ulGot : 0;
    for (ssize_t i = 0; i < lLen; ++i) {
        if (szPath[i] == '\\') szPath[i] = '/';
    }
#else
    // readlink does not end the text with a null byte, so the string below is built from the
    // returned length.
    ssize_t lLen = ::readlink("/proc/self/exe", szPath, sizeof szPath - 1);
#endif
    if (lLen <= 0) return std::string();
    std::string strPath(szPath, (size_t)lLen);
    // Drops the program's own name: "/opt/qw/bin/tool" becomes "/opt/qw/bin".
    return strPath.substr(0, strPath.rfind('/'));
}

// The order is the order of preference, as load takes the first readable entry. The installed
// place is left out when the program's directory is unknown.
std::vector<std::string> defaultPluginPaths() {
    std::vector<std::string> vecPaths;
    std::string strDir = programDirectory();
    if (!strDir.empty()) vecPaths.push_back(strDir + "/" + QW_INSTALLED_PLUGIN_RELPATH);
    if (QW_BUILD_PLUGIN_PATH[0] != '\0') vecPaths.push_back(QW_BUILD_PLUGIN_PATH);
    return vecPaths;
}

}  // namespace

const char* statusName(uint32_t ulStatus) {
    switch (ulStatus) {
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

PluginModule::~PluginModule() {
    // Unmaps the plug-in's code, so no source made by it may still exist here.
    if (m_pHandle != nullptr) dlclose(m_pHandle);
}

// The members are set only after both exports are found, so a failed load leaves the module as it
// was.
bool PluginModule::load(const std::string& strPath, std::string& strError) {
    std::string strChosen = strPath;
    if (strChosen.empty()) {
        std::vector<std::string> vecPaths = defaultPluginPaths();
        for (const std::string& strCandidate : vecPaths) {
            // This tests only that the file can be read. If the chosen one then fails to load, the
            // remaining candidates are not tried.
            if (::access(strCandidate.c_str(), R_OK) == 0) {
                strChosen = strCandidate;
                break;
            }
        }
        if (strChosen.empty()) {
            strError = "no plug-in found at";
            for (const std::string& strCandidate : vecPaths) strError += " " + strCandidate;
            strError += "; name one with --plugin PATH";
            return false;
        }
    }
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a stream;
    // RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded later.
    void* pHandle = dlopen(strChosen.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pHandle == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* pszWhy = dlerror();
        strError = "cannot load the plug-in " + strChosen + ": " + (pszWhy != nullptr ? pszWhy : "unknown");
        return false;
    }
    auto pfnCreate = reinterpret_cast<PFN_createSourceFilter>(dlsym(pHandle, "createSourceFilter"));
    auto pfnDelete = reinterpret_cast<PFN_deleteSourceFilter>(dlsym(pHandle, "deleteSourceFilter"));
    // Both are required: without the delete function a created source could not be given back.
    if (pfnCreate == nullptr || pfnDelete == nullptr) {
        strError = "cannot load the plug-in " + strChosen +
                   ": it does not export createSourceFilter and deleteSourceFilter";
        dlclose(pHandle);
        return false;
    }
    m_pHandle = pHandle;
    m_strPath = strChosen;
    m_pfnCreate = pfnCreate;
    m_pfnDelete = pfnDelete;
    return true;
}

bool SourceSession::open(const ReceiverOptions& stOptions, std::string& strError) {
    // Kept in a member because close deletes the source by port ID, not by pointer.
    m_ulPortId = stOptions.ulPortId;
    m_pSource = m_objModule.create()(m_ulPortId, "qw-stream-receiver");
    if (m_pSource == nullptr) {
        strError = "createSourceFilter returned no source for port ID " + std::to_string(m_ulPortId);
        return false;
    }
    uint32_t ulProtocol = stOptions.bServer ? PROTOCOL_TCP_SERVER : PROTOCOL_TCP_CLIENT;
    uint32_t ulResult = m_pSource->initSource(ulProtocol);
    if (ulResult != ERR_OK) {
        strError = "initSource failed with " + std::to_string(ulResult) + " (" + statusName(ulResult) + ")";
        // The source already exists, so it must be deleted. close also calls closeDestSource, here
        // on a source that was never opened.
        close();
        return false;
    }
    if (stOptions.bServer) {
        m_pSource->setLocalAddr(stOptions.stEndpoint.strIp, stOptions.stEndpoint.usPort);
        m_pSource->setRemoteAddr("", 0);  // accept any peer
    } else {
        m_pSource->setLocalAddr("0.0.0.0", stOptions.usLocalPort);
        m_pSource->setRemoteAddr(stOptions.stEndpoint.strIp, stOptions.stEndpoint.usPort);
    }
    // The NAT interface is optional: a source that does not implement it gives null and the NAT
    // options are passed over.
    CISourceNat* pNat = dynamic_cast<CISourceNat*>(m_pSource);
    if (pNat != nullptr) pNat->setNatInfo(stOptions.ulNatMode, stOptions.strNatCode);
    // Without the option no call is made, which leaves the source's own reconnect settings in
    // force.
    if (stOptions.bReconnect) {
        m_pSource->setReconnectParam(stOptions.ulRecvFailLimit, stOptions.ulConnectBudget);
    }
    ulResult = m_pSource->openDestSource();
    if (ulResult != ERR_OK) {
        strError = "openDestSource failed with " + std::to_string(ulResult) + " (" + statusName(ulResult) + ")";
        close();
        return false;
    }
    return true;
}

uint32_t SourceSession::bitRate() const {
    // A dynamic_cast of a null pointer gives null, so this returns 0 when no source is open as
    // well as when the interface is absent.
    CIGetSourceInfo* pInfo = dynamic_cast<CIGetSourceInfo*>(m_pSource);
    uint32_t ulBitRate = 0;
    if (pInfo == nullptr || pInfo->getBitRate(&ulBitRate) != ERR_OK) return 0;
    return ulBitRate;
}

void SourceSession::close() {
    if (m_pSource == nullptr) return;
    // The source is closed before it is deleted, and the pointer is cleared last, so the
    // destructor can follow an explicit close without deleting twice.
    m_pSource->closeDestSource();
    m_objModule.destroy()(m_ulPortId);
    m_pSource = nullptr;
}

}  // namespace qwreceiver
