#include "qwtcpsrc_settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace {

// A dotted IPv4 address for strName (a name is looked up); empty when none.
std::string ipv4Address(const std::string& strName) {
    if (strName.empty()) {
        return std::string();
    }
    in_addr stAddr{};
    if (inet_pton(AF_INET, strName.c_str(), &stAddr) == 1) {
        return strName;
    }
    addrinfo stHints{};
    stHints.ai_family = AF_INET;
    stHints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    if (getaddrinfo(strName.c_str(), nullptr, &stHints, &pResult) != 0 || pResult == nullptr) {
        return std::string();
    }
    char szText[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(pResult->ai_addr)->sin_addr, szText, sizeof szText);
    freeaddrinfo(pResult);
    return szText;
}

}  // namespace

QwSettingsFault qwPluginSettings(const QwOpenSettings& st, qwhost::SourceSettings& stOut) {
    const bool bServer = st.eMode == GST_QW_TCP_SRC_MODE_SERVER;
    const std::string strHostIP = ipv4Address(st.strHost);
    if (strHostIP.empty() && !bServer) {
        return QwSettingsFault::Host;
    }
    std::string strPeerIP;
    if (bServer && !st.strPeer.empty()) {
        strPeerIP = ipv4Address(st.strPeer);
        if (strPeerIP.empty()) {
            return QwSettingsFault::PeerAddress;
        }
    }
    stOut = qwhost::SourceSettings();
    stOut.eRole = bServer ? qwhost::Role::Server : qwhost::Role::Client;
    if (bServer) {
        stOut.strLocalIp = strHostIP.empty() ? "0.0.0.0" : strHostIP;
        stOut.usLocalPort = st.usPort;
        stOut.strRemoteIp = strPeerIP;
    } else {
        stOut.usLocalPort = st.usLocalPort;
        stOut.strRemoteIp = strHostIP;
        stOut.usRemotePort = st.usPort;
    }
    stOut.bNat = true;
    stOut.ulNatMode = st.ulNatMode;
    stOut.strNatCode = st.strNatCode;
    // Without reconnect-after the loss ends the stream with EOS.
    qwhost::setReconnectPolicy(stOut, st.ulReconnectAfter != 0, st.ulReconnectAfter, st.ulConnectAttempts);
    return QwSettingsFault::None;
}
