#include "receiver_source.h"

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
    // GetModuleFileNameA returns the full buffer size when the path was cut short, so only a
    // smaller count is a whole path; anything else becomes 0 and ends in the empty result below.
    long lLen = ulGot < sizeof szPath ? (long)ulGot : 0;
    for (long i = 0; i < lLen; ++i) {
        if (szPath[i] == '\\') szPath[i] = '/';
    }
#else
    // readlink adds no terminating zero, which is why the string below is built from the returned
    // length.
    ssize_t lLen = ::readlink("/proc/self/exe", szPath, sizeof szPath - 1);
#endif
    if (lLen <= 0) return std::string();
    std::string strPath(szPath, (size_t)lLen);
    // "/opt/qw/bin/tool" gives "/opt/qw/bin", without the slash; the caller adds it back.
    return strPath.substr(0, strPath.rfind('/'));
}

std::vector<std::string> defaultPluginPaths() {
    std::vector<std::string> vecPaths;
    std::string strDir = programDirectory();
    // Built on the program's own directory, so the working directory of the caller does not
    // matter.
    if (!strDir.empty()) vecPaths.push_back(strDir + "/" + QW_INSTALLED_PLUGIN_RELPATH);
    if (QW_BUILD_PLUGIN_PATH[0] != '\0') vecPaths.push_back(QW_BUILD_PLUGIN_PATH);
    return vecPaths;
}

std::string statusText(const char* pszCall, qwhost::Status eStatus) {
    return std::string(pszCall) + " failed with " + std::to_string(qwhost::code(eStatus)) + " (" +
           qwhost::statusName(eStatus) + ")";
}

}  // namespace

std::string choosePluginPath(const std::string& strGiven, std::string& strError) {
    // A given path is not tested here, so a mistyped one is not silently replaced by a default
    // plug-in.
    if (!strGiven.empty()) return strGiven;
    std::vector<std::string> vecPaths = defaultPluginPaths();
    for (const std::string& strCandidate : vecPaths) {
        // This shows only that the file can be read; loading it may still fail.
        if (::access(strCandidate.c_str(), R_OK) == 0) return strCandidate;
    }
    strError = "no plug-in found at";
    for (const std::string& strCandidate : vecPaths) strError += " " + strCandidate;
    strError += "; name one with --plugin PATH";
    return std::string();
}

qwhost::Source openSource(const qwhost::PluginLibrary& objLibrary, const ReceiverOptions& stOptions,
                          std::string& strError) {
    qwhost::Source objSource = objLibrary.createSource(stOptions.ulPortId, "qw-stream-receiver");
    if (!objSource) {
        strError = "createSourceFilter returned no source for port ID " + std::to_string(stOptions.ulPortId);
        return objSource;
    }
    qwhost::SourceSettings stSettings;
    if (stOptions.bServer) {
        stSettings.eRole = qwhost::Role::Server;
        stSettings.strLocalIp = stOptions.stEndpoint.strIp;
        stSettings.usLocalPort = stOptions.stEndpoint.usPort;
        stSettings.strRemoteIp = stOptions.strPeerIp;  // empty: any peer
    } else {
        stSettings.usLocalPort = stOptions.usLocalPort;
        stSettings.strRemoteIp = stOptions.stEndpoint.strIp;
        stSettings.usRemotePort = stOptions.stEndpoint.usPort;
    }
    stSettings.bNat = objSource.nat() != nullptr;  // always called, as a host does
    stSettings.ulNatMode = stOptions.ulNatMode;
    stSettings.strNatCode = stOptions.strNatCode;
    // Without --reconnect the receiver ends the run at the reconnect that
    // shows the sender's close.
    qwhost::setReconnectPolicy(stSettings, stOptions.bReconnect, stOptions.ulRecvFailLimit,
                               stOptions.bReconnect ? stOptions.ulConnectBudget : kPluginConnectBudget);
    qwhost::Status eResult = objSource.configure(stSettings);
    if (eResult != qwhost::Status::Ok) {
        strError = statusText("initSource", eResult);
        objSource.reset();
        return objSource;
    }
    eResult = objSource.open();
    if (eResult != qwhost::Status::Ok) {
        strError = statusText("openDestSource", eResult);
        objSource.close();
        objSource.reset();
    }
    return objSource;
}

uint32_t bitRateOf(const qwhost::Source& objSource) {
    uint32_t ulBitRate = 0;
    // A result of 0 can also be a real rate of zero; the caller cannot tell it from a failed call.
    return objSource.bitRate(ulBitRate) == qwhost::Status::Ok ? ulBitRate : 0;
}

}  // namespace qwreceiver
